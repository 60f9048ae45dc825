// Linear framebuffer left by the firmware's graphics output: the surface the
// screen terminal draws on. Callers start it once with fb_init and ask
// fb_ready before drawing.
#pragma once

#include "drevalcore/types.h"

struct FramebufferInfo;

// Records the framebuffer description; `swap` is 1 when red and blue trade places.
void fb_init(const FramebufferInfo* fb, uint32_t swap);
// 1 once a framebuffer is usable, else 0.
uint32_t fb_ready();
