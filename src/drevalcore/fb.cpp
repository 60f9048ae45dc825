// Framebuffer. This build has no framebuffer driver: fb_init keeps nothing and
// fb_ready answers 0, so the console's screen calls do nothing.
#include "drevalcore/fb.h"

void fb_init(const FramebufferInfo*, uint32_t) {}

uint32_t fb_ready() { return 0; }
