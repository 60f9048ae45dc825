// The attach-message word set: BLK-ATTACH-ACK KH-BLK-ATTACH-SEND.
//
// These two words close the storage attach handshake. Artemis, asked by Hera
// to attach a USB drive, runs BLK-ATTACH and replies with KH-BLK-ATTACH-SEND,
// which sends Hera a kernel-Zedaru message of type 9; Hera interprets it and
// runs BLK-ATTACH-ACK, which completes the attach in the USB drive service.
//
// Rules: KH-BLK-ATTACH-SEND runs only in the registry's "Artemis" and always
// makes the reply text itself from the two numbers, so Artemis cannot make
// Hera run anything else through it; BLK-ATTACH-ACK runs only in Hera and acts
// only on a pending drive record of the drive service.
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/identity/drive_service.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "hera/hera_boot.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint32_t KH_MSG_BLK_ATTACH = 9;

bool running_is_artemis(VM* vm, VmRecord* rec) {
  return capsule_vm_lookup_name("Artemis", rec) == 0 && rec->vm == vm;
}

void w_kh_blk_attach_send(VM* vm) {
  if (vm->dsp < 1) {
    console_println("KH-BLK-ATTACH-SEND: expects dev-addr ok? -- nothing on the stack");
    return vm_set_error(vm);
  }
  Cell ok = vm_pop(vm);
  Cell dev = vm_pop(vm);
  VmRecord artemis;
  if (!running_is_artemis(vm, &artemis)) {
    console_println("KH-BLK-ATTACH-SEND: refused -- only Artemis replies to a storage attach");
    return vm_set_error(vm);
  }
  char text[80];
  int32_t n = rt::snprintf(text, sizeof text, "%llu %u BLK-ATTACH-ACK", static_cast<uint64_t>(dev), ok ? 1u : 0u);
  if (n < 1 || n > 79) {
    console_println("KH-BLK-ATTACH-SEND: FAILED -- reply does not fit");
    return vm_push(vm, 0);
  }
  if (kh_send(artemis.id, vm_id_mama(), KH_MSG_BLK_ATTACH, 0, text, static_cast<uint64_t>(n) + 1) != 0) {
    log_message(LOG_ERROR, "KH-BLK-ATTACH-SEND: kernel-Zedaru refused the send");
    return vm_push(vm, 0);
  }
  vm_push(vm, 1);
}

void print_attach_ledger() {
  uint64_t held = 0, pulled = 0, returned = 0, consumed = 0;
  kh_ledger_get(&held, &pulled, &returned, &consumed);
  VmRecord artemis;
  const char* conserved = "UNKNOWN";
  if (capsule_vm_lookup_name("Artemis", &artemis) == 0 && artemis.state == VM_STATE_LIVE && artemis.vm)
    conserved = stadium_conserved(artemis.id) ? "true" : "FALSE";
  char line[160];
  rt::snprintf(line, sizeof line,
               "Kernel-Zedaru BLK-ATTACH-EVENT (real, Stage C): ledger held=%llu pulled=%llu returned=%llu "
               "consumed=%llu stadium_conserved(Artemis)=%s",
               held, pulled, returned, consumed, conserved);
  console_println(line);
}

void w_blk_attach_ack(VM* vm) {
  if (vm->dsp < 1) {
    log_message(LOG_ERROR, "BLK-ATTACH-ACK: stack underflow");
    return vm_set_error(vm);
  }
  Cell ok = vm_pop(vm);
  Cell dev = vm_pop(vm);
  if (vm != vm_hera()) {
    console_println("BLK-ATTACH-ACK: refused -- Hera's own, from Artemis's reply");
    return vm_set_error(vm);
  }
  if (usb_drive_attach_complete(static_cast<uint64_t>(dev), ok != 0) != 1) return;
  print_attach_ledger();
  usb_drive_attach_identity(static_cast<uint64_t>(dev), vm);
}

}  // namespace

void register_blk_attach_words(VM* vm) {
  vm_register_word(vm, "BLK-ATTACH-ACK", w_blk_attach_ack);
  vm_register_word(vm, "KH-BLK-ATTACH-SEND", w_kh_blk_attach_send);
}
