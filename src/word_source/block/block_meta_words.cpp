// The block words beyond FORTH-79: BLK-CONFIRM-FORMAT RELOCATE-BLOCK, the
// block metadata words BLK-ACL-ALLOW@ BLK-ACL-ALLOW! BLK-ACL-TTL@ BLK-ACL-TTL!
// BLK-OWNER@, and BLK-ATTACH.
//
// Each word checks the depth before it pops anything; LBNs from the stack are
// checked before they reach the block layer. The metadata words act through
// the block layer's relocation table; on RAM and raw-device LBNs the getters
// read 0 and the setters store nothing. BLK-ATTACH takes a host address, and
// only the address of a block-device record that the block-device interface
// opened is used: any other number gets flag 0 and is never dereferenced.
#include "block_words.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_reloc.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/block/blockdev.h"
#include "forth/vm.h"

namespace {

// An LBN for the block layer's own range checks: 0..0xFFFFFFFF.
bool lbn_in_space(Cell n) { return n >= 0 && n <= 0xFFFFFFFFll; }

// Pops a usable LBN for a getter ( n -- x ); false (error set) otherwise.
bool pop_usable(VM* vm, Cell* n) {
  if (vm->dsp < 0) {
    vm_set_error(vm);
    return false;
  }
  *n = vm_pop(vm);
  if (block_words_lbn_usable(*n)) return true;
  vm_set_error(vm);
  return false;
}

// Pops ( x n -- ) for a setter; false (error set) when too shallow or n unusable.
bool pop_value_and_usable(VM* vm, Cell* x, Cell* n) {
  if (vm->dsp < 1) {
    vm_set_error(vm);
    return false;
  }
  *n = vm_pop(vm);
  *x = vm_pop(vm);
  if (block_words_lbn_usable(*n)) return true;
  vm_set_error(vm);
  return false;
}

uint64_t lbn(Cell n) { return static_cast<uint64_t>(n); }

}  // namespace

void block_word_confirm_format(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (!lbn_in_space(n) || blk_format_at(lbn(n)) != 0) vm_set_error(vm);
}

void block_word_relocate(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  Cell to = vm_pop(vm);
  Cell from = vm_pop(vm);
  if (!lbn_in_space(from) || !lbn_in_space(to) || blk_relocate(lbn(from), lbn(to)) != 0) vm_set_error(vm);
}

void block_word_acl_allow_fetch(VM* vm) {
  Cell n;
  if (!pop_usable(vm, &n)) return;
  uint8_t allow = 0;
  if (blk_meta_get_acl_allow(lbn(n), &allow) != 0) return vm_set_error(vm);
  vm_push(vm, allow);
}

void block_word_acl_allow_store(VM* vm) {
  Cell flag, n;
  if (!pop_value_and_usable(vm, &flag, &n)) return;
  if (blk_meta_set_acl_allow(lbn(n), flag ? 1 : 0) != 0) vm_set_error(vm);
}

void block_word_acl_ttl_fetch(VM* vm) {
  Cell n;
  if (!pop_usable(vm, &n)) return;
  uint32_t ttl = 0;
  if (blk_meta_get_acl_ttl(lbn(n), &ttl) != 0) return vm_set_error(vm);
  vm_push(vm, static_cast<Cell>(ttl));
}

void block_word_acl_ttl_store(VM* vm) {
  Cell u, n;
  if (!pop_value_and_usable(vm, &u, &n)) return;
  if (blk_meta_set_acl_ttl(lbn(n), static_cast<uint32_t>(static_cast<UCell>(u))) != 0) vm_set_error(vm);
}

void block_word_owner_fetch(VM* vm) {
  Cell n;
  if (!pop_usable(vm, &n)) return;
  uint8_t tag[8] = {};
  if (blk_meta_get_owner(lbn(n), tag) != 0) return vm_set_error(vm);
  UCell x = 0;
  for (int32_t i = 7; i >= 0; i--) x = (x << 8) | tag[i];
  vm_push(vm, static_cast<Cell>(x));
}

void block_word_attach(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  BlockDevice* dev = blkdev_open_record(static_cast<uint64_t>(vm_pop(vm)));
  vm_push(vm, dev && blk_subsys_attach_device(dev) == 0 ? 1 : 0);
}
