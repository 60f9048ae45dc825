// Time operations of the runtime library. There is no wall clock: wall time
// is the monotonic time, setting it fails and it is never available. The
// entry points call the default operations directly; the table pointer exists
// for callers that want the table form.
#include "drevalcore/hal/hal.h"
#include "drevalcore/rt/rt.h"

namespace rt {
namespace {

uint64_t default_monotonic_ns() { return hal_ticks(); }
uint64_t default_wall_ns() { return hal_ticks(); }
int32_t default_set_wall(uint64_t ns) { return -1; }

// Writes "0" and a terminator; -1 when they do not fit.
int32_t default_format_time(uint64_t ns, char* buf, uint64_t size) {
  if (!buf || size < 2) return -1;
  buf[0] = '0';
  buf[1] = 0;
  return 0;
}

int32_t default_wall_available() { return 0; }

constexpr TimeOps kDefaultTimeOps = {default_monotonic_ns, default_wall_ns, default_set_wall,
                                     default_format_time, default_wall_available};

}  // namespace

constinit const TimeOps* time_ops = &kDefaultTimeOps;

void time_ops_install() { time_ops = &kDefaultTimeOps; }
uint64_t time_monotonic_ns() { return default_monotonic_ns(); }
uint64_t time_wall_ns() { return default_wall_ns(); }
int32_t time_wall_available() { return default_wall_available(); }

}  // namespace rt
