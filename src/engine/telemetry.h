// Heartbeat telemetry: while it is on, every VM heartbeat prints one
// machine-read CSV row of 29 columns on the console (the VM, its metrics
// snapshot, the kernel heartbeat, the fleet physics and the switch signals),
// after a header line printed once per start-up. HB-ON and HB-OFF switch it;
// the switch is one flag for all VMs, off at start.
//
// Rows go to the console directly, not through the logger. Each row and the
// header start with the cyan "[ROZAZ][DOE ]" tag on a line of their own and
// end with CR LF.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct VmMetricsSnapshot;

constexpr uint32_t TELEMETRY_ROW_BYTES = 512;  // a row is cut at 511 characters
constexpr uint32_t TELEMETRY_COLUMNS = 29;

// Sets (non-zero) or clears the on flag.
void heartbeat_telemetry_set(int32_t on);
// The fleet heat of the VM the registry knows by that name (ASCII case
// ignored); 0 when there is no such VM or no name.
uint64_t heartbeat_fleet_heat_by_name(const char* name);
// Formats the row's 29 columns (no prefix, no line end) into out, cut to
// size - 1 characters; returns the characters stored. Used by
// heartbeat_emit_telemetry, on or off.
int32_t heartbeat_telemetry_format_row(VM* vm, const VmMetricsSnapshot* s, char* out, uint64_t size);
