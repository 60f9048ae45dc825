// The inference step of the heat clock (run once 1000 ticks passed since the
// last completed run).
//
// The inference engine is not built yet: the step is not available, runs
// nothing and counts nothing, so the clock at the last inference stays put
// and the step is tried again at the next tick, as for a window still cold.
#include "engine_state.h"

void vm_inference_step(VM*) {}
void inference_outputs_free(VM*, InferenceOutputs*) {}
// No outputs exist before the engine runs inference: no early exit.
uint32_t inference_outputs_early_exit(const VM*) { return 0; }
