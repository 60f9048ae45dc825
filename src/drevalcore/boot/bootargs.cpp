// Boot-text parser. Tokens are runs of characters other than space, tab, CR
// and LF; the first matching rule applies to each (prefixes are
// case-sensitive), and later tokens override earlier ones.
#include "drevalcore/boot/bootargs.h"

#include "drevalcore/log/log.h"

void bootargs_copy_text(char* dst, const char* src, uint64_t size) {
  if (!dst || size == 0) return;
  uint64_t i = 0;
  if (src)
    for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
}

bool bootargs_is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool bootargs_prefix_equal(const char* a, const char* b, uint64_t n) {
  if (!a || !b) return false;
  for (uint64_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return false;  // a text that ends before n bytes differs
  }
  return true;
}

uint64_t bootargs_parse_size(const char* text) {
  if (!text || text[0] < '0' || text[0] > '9') return 0;
  uint64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
  switch (*p) {
    case 'K': case 'k': return v << 10;
    case 'M': case 'm': return v << 20;
    case 'G': case 'g': return v << 30;
    default: return v;
  }
}

uint32_t bootargs_parse_log_level(const char* text) {
  struct Name { const char* lower; const char* upper; uint64_t len; uint32_t code; };
  static constexpr Name names[] = {
      {"debug", "DEBUG", 5, 0}, {"info", "INFO", 4, 1}, {"warn", "WARN", 4, 2}, {"error", "ERROR", 5, 3}};
  for (const Name& n : names)
    if (bootargs_prefix_equal(text, n.lower, n.len) || bootargs_prefix_equal(text, n.upper, n.len)) return n.code;
  return 1;
}

// Copies one token (len bytes at tok) into a terminated scratch buffer.
static void token_copy(char* dst, uint64_t cap, const char* tok, uint64_t len) {
  uint64_t n = len < cap - 1 ? len : cap - 1;
  for (uint64_t i = 0; i < n; i++) dst[i] = tok[i];
  dst[n] = 0;
}

static void bootargs_apply_token(const char* tok, uint64_t len, BootArgs* a) {
  // Values are parsed from a terminated copy of the token; a value longer than
  // the scratch buffer cannot be a valid size or level name anyway.
  char t[BOOTARGS_CMDLINE_SIZE];
  token_copy(t, sizeof t, tok, len);
  if (len == 5 && bootargs_prefix_equal(t, "--doe", 5)) {
    a->doe = 1;
  } else if ((len == 9 && bootargs_prefix_equal(t, "system=v", 8)) ||
             (len == 11 && bootargs_prefix_equal(t, "--system=v", 10))) {
    char last = tok[len - 1];
    if (last == '3') a->system = 3;
    else if (last == '4') a->system = 4;
  } else if ((len >= 7 && bootargs_prefix_equal(t, "screen=", 7)) ||
             (len >= 9 && bootargs_prefix_equal(t, "--screen=", 9))) {
    uint64_t skip = t[0] == '-' ? 9 : 7;
    a->screen_boot = (len - skip == 4 && bootargs_prefix_equal(t + skip, "boot", 4)) ? 1 : 0;
  } else if (len >= 13 && bootargs_prefix_equal(t, "--log-level=", 12)) {
    a->log_level = bootargs_parse_log_level(t + 12);
  } else if (len >= 9 && bootargs_prefix_equal(t, "--stack=", 8)) {
    a->stack_size = bootargs_parse_size(t + 8);
  } else if (len >= 8 && bootargs_prefix_equal(t, "--heap=", 7)) {
    a->heap_size = bootargs_parse_size(t + 7);
  }
}

void bootargs_parse(const char* text, BootArgs* out) {
  if (!out) return;
  out->stack_size = 0;
  out->heap_size = 0;
  out->doe = 0;
  out->log_level = 2;
  out->system = 0;
  out->screen_boot = 0;
  out->cmdline[0] = 0;
  if (!text || !text[0]) return;
  bootargs_copy_text(out->cmdline, text, sizeof out->cmdline);
  const char* p = text;
  while (*p) {
    while (*p && bootargs_is_separator(*p)) p++;
    const char* start = p;
    while (*p && !bootargs_is_separator(*p)) p++;
    if (p > start) bootargs_apply_token(start, static_cast<uint64_t>(p - start), out);
  }
}

void kernel_apply_log_level(const BootInfo* bi) {
  if (!bi) return;
  int32_t threshold;
  switch (bi->args.log_level) {
    case 0: threshold = LOG_DEBUG; break;
    case 1: threshold = LOG_INFO; break;
    case 3: threshold = LOG_ERROR; break;
    default: threshold = LOG_WARN; break;
  }
  klog_set_level(threshold);
}
