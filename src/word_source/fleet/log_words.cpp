// The log word set, registered in this order: LOG-ERROR LOG-WARN LOG-INFO
// LOG-TEST LOG-DEBUG LOG-LEVEL! LOG-LEVEL@ (do-log-error) .. (do-log-debug)
// LOG-ERROR" .. LOG-DEBUG" (IMMEDIATE) LOG-ERROR-STR .. LOG-DEBUG-STR
// (LOG-APPEND-RAW) LOG-FLUSH; and Hera's LOG-SHOW.
//
// Each level family is one body with the level as its constant: the quote
// words log their text at once while interpreting and, while compiling, lay
// the runtime's xt and an InlineString that the runtime logs and steps over.
#include "log_words.h"

#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/artemis/log_region.h"
#include "drevalcore/vm/artemis/vm_log_buffer.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "forth/vm.h"
#include "forth/word_sets.h"
#include "word_source/core/inline_string.h"

namespace {

constexpr uint32_t LOG_STR_MAX = 63;       // characters a log line keeps
constexpr uint32_t LOG_SHOW_MAX = 128;     // records LOG-SHOW prints at most
constexpr uint32_t LOG_TAG_NAME_MAX = 63;  // characters of a registry name used as tag

struct LevelWords {
  const char* constant;  // LOG-ERROR
  const char* runtime;   // (do-log-error)
  const char* quote;     // LOG-ERROR"
  const char* str;       // LOG-ERROR-STR
};
constexpr LevelWords LEVELS[] = {
    {"LOG-ERROR", "(do-log-error)", "LOG-ERROR\"", "LOG-ERROR-STR"},
    {"LOG-WARN", "(do-log-warn)", "LOG-WARN\"", "LOG-WARN-STR"},
    {"LOG-INFO", "(do-log-info)", "LOG-INFO\"", "LOG-INFO-STR"},
    {"LOG-TEST", "(do-log-test)", "LOG-TEST\"", "LOG-TEST-STR"},
    {"LOG-DEBUG", "(do-log-debug)", "LOG-DEBUG\"", "LOG-DEBUG-STR"},
};
constexpr const char* LEVEL_NAMES[] = {"ERROR", "WARN ", "INFO ", "TEST ", "DEBUG"};

bool is_hera(const VM* vm) { return vm_id_is_mama(vm->identity); }

// ---- One body per family; the registered words pass their level ----------------

void log_inline_runtime(VM* vm, int32_t level) {
  const char* name = LEVELS[level].runtime;
  if (vm->rsp < 0 || vm->colon_depth <= 0) return vm_fail(vm, "%s: return-stack underflow", name);
  if (vm->rs[vm->rsp] == 0) return vm_fail(vm, "%s: NULL inline-string pointer", name);
  uint64_t n = 0;
  const uint8_t* text = inline_string_at_ip(vm, &n);
  if (!text) return vm_fail(vm, "%s: invalid inline-string pointer", name);
  inline_string_skip(vm, n);
  log_message(level, "%.*s", static_cast<int32_t>(n), reinterpret_cast<const char*>(text));
}

void log_quote_word(VM* vm, int32_t level) {
  const char* name = LEVELS[level].quote;
  if (vm->input.pos > vm->input.length) return vm_fail(vm, "%s: no input buffer", name);
  const char* text = nullptr;
  uint64_t n = 0;
  if (!inline_string_parse(vm, &text, &n)) return vm_fail(vm, "%s: unterminated string literal", name);
  if (n > INLINE_STRING_MAX) n = INLINE_STRING_MAX;
  if (!vm->compile_flag) {
    log_message(level, "%.*s", static_cast<int32_t>(n), text);
    return;
  }
  const char* runtime = LEVELS[level].runtime;
  DictEntry* e = vm_find_word(vm, runtime, rt::strlen(runtime));
  if (!e) return vm_fail(vm, "%s: runtime word '%s' not found", name, runtime);
  vm_compile_word(vm, e);
  if (vm->error) return;
  if (!inline_string_lay(vm, text, n)) vm_fail(vm, "%s: vm_allot failed", name);
}

void log_str_word(VM* vm, int32_t level) {
  const char* name = LEVELS[level].str;
  if (vm->dsp < 1) return vm_fail(vm, "%s: stack underflow", name);
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  if (len < 1) return;
  uint64_t a = static_cast<uint64_t>(addr);
  uint64_t n = static_cast<uint64_t>(len);
  if (addr < 0 || !vm_range_ok(vm, a, n)) return vm_fail(vm, "%s: address out of range", name);
  if (n > LOG_STR_MAX) n = LOG_STR_MAX;
  log_message(level, "%.*s", static_cast<int32_t>(n), reinterpret_cast<const char*>(vm_host_ptr(vm, a)));
}

template <int32_t L>
void w_constant(VM* vm) {
  vm_push(vm, L);
}
template <int32_t L>
void w_runtime(VM* vm) {
  log_inline_runtime(vm, L);
}
template <int32_t L>
void w_quote(VM* vm) {
  log_quote_word(vm, L);
}
template <int32_t L>
void w_str(VM* vm) {
  log_str_word(vm, L);
}

using Family = WordHandler[5];
constexpr Family CONSTANTS = {w_constant<0>, w_constant<1>, w_constant<2>, w_constant<3>, w_constant<4>};
constexpr Family RUNTIMES = {w_runtime<0>, w_runtime<1>, w_runtime<2>, w_runtime<3>, w_runtime<4>};
constexpr Family QUOTES = {w_quote<0>, w_quote<1>, w_quote<2>, w_quote<3>, w_quote<4>};
constexpr Family STRS = {w_str<0>, w_str<1>, w_str<2>, w_str<3>, w_str<4>};

// ---- The other words ------------------------------------------------------------

void w_level_store(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "LOG-LEVEL!: stack underflow");
  Cell n = vm_pop(vm);
  int32_t level = n < LOG_ERROR ? LOG_ERROR : n > LOG_DEBUG ? LOG_DEBUG : static_cast<int32_t>(n);
  if (is_hera(vm)) {
    klog_set_level(level);
  } else {
    vm->log_threshold.own = 1;
    vm->log_threshold.level = level;
  }
}

void w_level_fetch(VM* vm) { vm_push(vm, log_words_threshold(vm)); }

void w_append_raw(VM* vm) {
  if (vm->dsp < 3) {
    console_println("(LOG-APPEND-RAW): stack underflow");
    return vm_set_error(vm);
  }
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  Cell ts = vm_pop(vm);
  Cell level = vm_pop(vm);
  if (len < 0) {
    console_println("(LOG-APPEND-RAW): negative message length");
    return vm_set_error(vm);
  }
  uint64_t a = static_cast<uint64_t>(addr);
  uint64_t n = static_cast<uint64_t>(len);
  if (addr < 0 || !vm_range_ok(vm, a, n)) {
    console_println("(LOG-APPEND-RAW): message address out of range");
    return vm_set_error(vm);
  }
  // The record is the calling VM's, under its own registry name.
  VmRecord rec;
  const char* tag = capsule_vm_lookup_id(vm->identity, &rec) == 0 && rec.name[0] ? rec.name : "ROZAZ";
  uint64_t tag_len = rt::strlen(tag);
  if (tag_len > LOG_TAG_NAME_MAX) tag_len = LOG_TAG_NAME_MAX;
  uint8_t lv = level < LOG_ERROR || level > LOG_DEBUG ? uint8_t{LOG_ERROR} : static_cast<uint8_t>(level);
  const char* text = n ? reinterpret_cast<const char*>(vm_host_ptr(vm, a)) : nullptr;
  if (log_region_append(lv, static_cast<uint64_t>(ts), tag, tag_len, text, n) < 0) vm_set_error(vm);
}

void w_flush(VM* vm) {
  if (vm_log_buffer_flush(vm) < 0)
    console_println("LOG-FLUSH: Artemis not ready -- records counted, sent with the next flush");
}

// One record as a console line: tag, level name, text. Control bytes from the
// disk show as '.', so a record cannot drive the terminal.
void print_record(const LogRecord& r) {
  char line[LOG_RECORD_TAG + 1 + 5 + 1 + LOG_RECORD_TEXT + 1];
  uint64_t at = 0;
  auto put = [&](char c) { line[at++] = (static_cast<uint8_t>(c) < 32 || c == 127) ? '.' : c; };
  for (uint32_t i = 0; i < LOG_RECORD_TAG && r.tag[i]; i++) put(r.tag[i]);
  line[at++] = ' ';
  const char* level = LEVEL_NAMES[r.level <= LOG_DEBUG ? r.level : uint8_t{LOG_ERROR}];
  for (uint32_t i = 0; i < 5; i++) line[at++] = level[i];
  line[at++] = ' ';
  uint32_t n = r.length < LOG_RECORD_TEXT ? r.length : LOG_RECORD_TEXT;
  for (uint32_t i = 0; i < n; i++) put(r.text[i]);
  line[at] = 0;
  console_println(line);
}

}  // namespace

int32_t log_words_threshold(const VM* vm) {
  int32_t t = klog_get_level();
  if (vm && vm->log_threshold.own && vm->log_threshold.level > t) t = vm->log_threshold.level;
  return t;
}

void word_log_show(VM* vm) {
  if (vm->dsp < 0) {
    console_println("LOG-SHOW: expects a count -- nothing on the stack");
    return vm_set_error(vm);
  }
  Cell n = vm_pop(vm);
  if (n > LOG_SHOW_MAX) n = LOG_SHOW_MAX;
  static LogRecord record;
  for (Cell i = n - 1; i >= 0; i--) {
    int32_t r = log_region_read_newest(static_cast<uint32_t>(i), &record);
    if (r < 0) {
      console_println("LOG-SHOW: no log ring -- Artemis's disk not attached");
      return;
    }
    if (r == LOG_REGION_OK) print_record(record);
  }
}

void register_log_words(VM* vm) {
  for (int32_t l = 0; l < 5; l++) vm_register_word(vm, LEVELS[l].constant, CONSTANTS[l]);
  vm_register_word(vm, "LOG-LEVEL!", w_level_store);
  vm_register_word(vm, "LOG-LEVEL@", w_level_fetch);
  for (int32_t l = 0; l < 5; l++) vm_register_word(vm, LEVELS[l].runtime, RUNTIMES[l]);
  for (int32_t l = 0; l < 5; l++) vm_register_immediate(vm, LEVELS[l].quote, QUOTES[l]);
  for (int32_t l = 0; l < 5; l++) vm_register_word(vm, LEVELS[l].str, STRS[l]);
  vm_register_word(vm, "(LOG-APPEND-RAW)", w_append_raw);
  vm_register_word(vm, "LOG-FLUSH", w_flush);
}
