// The heartbeat word set: HB-ON and HB-OFF switch the heartbeat telemetry
// rows on and off. The switch is one flag for every VM (rows then appear for
// each VM's heartbeat); locked-down user VMs have both words denied.
#include "engine/telemetry.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

void w_hb_on(VM*) { heartbeat_telemetry_set(1); }
void w_hb_off(VM*) { heartbeat_telemetry_set(0); }

}  // namespace

void register_heartbeat_words(VM* vm) {
  vm_register_word(vm, "HB-ON", w_hb_on);
  vm_register_word(vm, "HB-OFF", w_hb_off);
}
