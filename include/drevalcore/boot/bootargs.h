// Boot text: the system's only configuration. The loader takes it from the
// one-shot UEFI variable, the config file or the load options and parses it
// here into BootArgs. Unknown tokens are ignored; later tokens override.
#pragma once

#include "boot_info.h"

void bootargs_parse(const char* text, BootArgs* out);
uint64_t bootargs_parse_size(const char* text);
uint32_t bootargs_parse_log_level(const char* text);
void kernel_apply_log_level(const BootInfo* bi);

void bootargs_copy_text(char* dst, const char* src, uint64_t size);
bool bootargs_is_separator(char c);
bool bootargs_prefix_equal(const char* a, const char* b, uint64_t n);
