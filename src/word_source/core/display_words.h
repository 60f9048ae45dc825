// The display words' pieces reached from outside the word set: the
// framebuffer registrar, which is not part of the master order (only the VM
// born as "Zizode" gets PLOT, FB-WIDTH and FB-HEIGHT, registered by its birth
// after the VM is built), and TTF-TEXT's font loader and UTF-8 decoder.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// PLOT FB-WIDTH FB-HEIGHT, in that order.
void register_framebuffer_words(VM* vm);

// Loads TTF-TEXT's font from the capsule "fonts:JetBrainsMono-Regular.ttf"
// once and sets up its 32-slot glyph cache: 0, or the loader's negative code
// (tried again at the next call).
int32_t ttf_text_load_font();

// Decodes one code point of the UTF-8 text at *addr (a VM address) with
// *count bytes left, advancing both. Lax: continuation bytes are not checked
// and overlong forms pass. Never reads outside VM memory or past *count
// bytes: with nothing left or an address outside memory the count becomes 0
// and U+FFFD is returned; an invalid lead byte, or a sequence longer than what
// is left or running out of memory, gives U+FFFD and a step of one byte.
uint32_t utf8_decode(VM* vm, uint64_t* addr, int64_t* count);
