// Node physics: each place's heat decay, inference and mode learning, run by
// a tick that follows the host's clock.
//
// This room holds the entry points the rest of the v4 host calls. The physics
// is not built in this tree: the kernel gives the host no physics records,
// the tick does nothing and no place is ever switched on.
#pragma once

#include "host/v4_host.h"

// One physics tick of every place that is switched on, after a mesh tick.
void v4_physics_tick(V4Host* host);
// A place's physics in its starting state (a node entered the system).
void v4_physics_start(V4Host* host, uint32_t place);
// A place's physics switched off (its node died).
void v4_physics_off(V4Host* host, uint32_t place);
