// The adaptive engine's per-VM state.
//
// The engine is not built yet: engine_available() answers false, nothing is
// allocated for a VM and the periodic work does nothing.
#include "engine_state.h"

bool engine_available() { return false; }

uint64_t hotwords_cache_size() { return 0; }
void hotwords_cache_init(HotWordsCache*) {}
void hotwords_cache_clear(HotWordsCache*) {}
int32_t rolling_window_init(VmEngineState*) { return -1; }
void rolling_window_free(VmEngineState*) {}
void vm_tuning_snapshot_publish(VM*) {}
uint64_t l8_state_size() { return 0; }
void l8_mode_init(L8State*, int32_t) {}
void l8_init(L8State*) {}
void l8_free(L8State*) {}
void inference_outputs_free(VM*, InferenceOutputs*) {}

void vm_heartbeat_tick(VM*) {}
