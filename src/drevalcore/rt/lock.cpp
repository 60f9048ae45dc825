// Lock calls of the runtime library. The system runs on one core, so a lock
// is only a named 32-bit word: shared structures (the dictionary, the tuning
// state) name their locks, and taking or releasing one does nothing.
#include "drevalcore/rt/rt.h"

namespace rt {

int32_t lock_init(int32_t* lock) {
  if (!lock) return -1;
  *lock = 0;
  return 0;
}

void lock_destroy(int32_t* lock) {}
void lock_acquire(int32_t* lock) {}
void lock_release(int32_t* lock) {}

}  // namespace rt
