// The L8 configuration learner: its per-VM state and its heartbeat step.
//
// Not built yet: the state keeps only its mode, and the heartbeat step is not
// available; it leaves the VM's seven flags as they are (all 0 from the start,
// so the window does not record and heat does not decay).
#include "engine_state.h"

struct L8State {
  int32_t mode;
};

uint64_t l8_state_size() { return sizeof(L8State); }
void l8_mode_init(L8State* s, int32_t mode) {
  if (s) s->mode = mode;
}
void l8_init(L8State*) {}
void l8_free(L8State*) {}
void l8_heartbeat_step(VM*) {}
// No bandit yet, so no context to read: the fleet physics keeps its factor 1.0.
int32_t l8_learner_context(const L8State*) { return -1; }
