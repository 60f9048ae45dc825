// The fleet's table and gates (see vm_fleet.h); empty until the fleet starts.
#include "vm_fleet.h"

constinit VmFleetHooks vm_fleet_hooks = {nullptr, nullptr};
constinit uint32_t kh_queued_total = 0;
constinit uint32_t vm_switch_pending = 0;
constinit uint64_t vm_fleet_hook_calls = 0;
