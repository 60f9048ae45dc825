// Heartbeat telemetry rows.
//
// Not built yet: HB-ON does not exist, so telemetry is never in force and no
// row is printed.
#include "engine_state.h"

void heartbeat_emit_telemetry(VM*, const VmMetricsSnapshot*) {}
bool heartbeat_telemetry_on() { return false; }
