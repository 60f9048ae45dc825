// Hera's capsule word set. Of it, only BYE exists so far: Hera's BYE kills
// every other VM and restarts the machine (the system set's BYE, which only
// ends a REPL, serves the other VMs). The capsule image words, births and VM
// control words join with the capsule system.
#include "word_source/capsule_words.h"

#include "drevalcore/console.h"
#include "drevalcore/exceptions.h"
#include "drevalcore/vm/vm_registry.h"
#include "vm.h"

namespace {

void w_bye(VM*) {
  console_println("BYE: reaping children");
  capsule_vm_kill_all_nonmama();
  console_println("BYE: cold restart");
  psci_system_reset();
}

}  // namespace

void register_capsule_words(VM* vm) { vm_register_word(vm, "BYE", w_bye); }
