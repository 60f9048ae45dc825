// Node physics: not available in this tree; the host runs without it.
#include "host/physics.h"

void v4_physics_tick(V4Host*) {}

void v4_physics_start(V4Host*, uint32_t) {}

void v4_physics_off(V4Host*, uint32_t) {}
