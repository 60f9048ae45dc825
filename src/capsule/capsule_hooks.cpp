// The birth hooks and the three functions the v3 bring-up installs in them.
#include "capsule_hooks.h"

#include "capsule_loader.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/crypto/xxh64.h"
#include "forth/vm.h"
#include "word_source/fleet/capsule_words.h"

namespace {

constinit CapsuleHooks hooks = {nullptr, nullptr, nullptr};

}  // namespace

void capsule_set_hooks(CapsuleExecPayloadFn exec_payload, CapsuleDictHashFn dict_hash,
                       CapsuleChildVmNewFn child_vm_new) {
  hooks.exec_payload = exec_payload;
  hooks.dict_hash = dict_hash;
  hooks.child_vm_new = child_vm_new;
}

void capsule_hooks_install() {
  capsule_set_hooks(capsule_exec_payload, capsule_dict_hash, capsule_child_vm_new);
  capsule_vm_set_teardown(capsule_child_vm_free);
}

const CapsuleHooks* capsule_hooks() { return &hooks; }

int32_t capsule_exec_payload(VM* vm, const uint8_t* payload, uint64_t length) {
  return exec_block(vm, payload, length);
}

uint64_t capsule_dict_hash(VM* vm) {
  if (!vm) return 0;
  Xxh64State state;
  xxh64_reset(&state, 0);
  for (const DictEntry* e = vm->latest; e; e = e->link) {
    xxh64_update(&state, dict_entry_name(e), e->name_len);
    uint64_t heat = static_cast<uint64_t>(e->execution_heat);
    uint8_t bytes[8];
    for (uint32_t i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(heat >> (8 * i));
    xxh64_update(&state, bytes, sizeof bytes);
  }
  return xxh64_digest(&state);
}

VM* capsule_child_vm_new() {
  auto* vm = static_cast<VM*>(vm_obj_alloc(sizeof(VM)));
  if (!vm) return nullptr;
  if (vm_init(vm, hal_ops_default()) != 0 || vm->error) {
    capsule_child_vm_free(vm);
    return nullptr;
  }
  vm_mark_bootstrap_complete(vm);
  register_capsule_child_words(vm);
  return vm;
}

void capsule_child_vm_free(VM* vm) {
  if (!vm) return;
  vm_destroy(vm);
  vm_obj_free(vm);
}
