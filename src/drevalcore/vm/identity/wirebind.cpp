// Wire-binding of user drives. Identity drives are not read yet, so no drive
// is ever bound: the attach binds nothing and every query answers "none".
#include "wirebind.h"

void wirebind_attach(BlockDevice*, const uint8_t*, VM*) {}
int32_t wirebind_eject() { return -1; }
int32_t wirebind_current(VmRecord*) { return -1; }
void wirebind_kill_named(const char*) {}
void wirebind_device_gone(BlockDevice*) {}
void wirebind_sweep_dead() {}
void wirebind_check_space() {}
const char* wirebind_attached_name() { return nullptr; }
