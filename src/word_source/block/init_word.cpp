// INIT: the system built from a text file of Forth blocks (see init_word.h).
//
// A failure to get the file (open, memory, read) changes nothing: it is
// logged, sets the error flag and leaves the VM running. Once blocks are
// written or loaded, a failure also sets the halt flag, because the system is
// then only partly built.
#include "init_word.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "engine/heat.h"
#include "engine/profiler.h"
#include "forth/vm.h"

namespace {

constexpr int32_t FILE_NOT_FOUND = 2;
constexpr int32_t SEEK_FROM_START = 0;
constexpr int32_t SEEK_FROM_END = 2;
constexpr uint64_t BLOCK_BYTES = VM_BLOCK_SIZE;

// The file layer's error code after a failed open: the runtime library keeps
// none, so it reads 0.
int32_t file_error_code() { return 0; }

void stop_halted(VM* vm) {
  vm->error = 1;
  vm->halt = 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Mapping {
  int32_t from;
  int32_t to;
};

struct Mappings {
  Mapping rows[INIT_MAX_MAPPINGS];
  int32_t count;
};

// A line [at, end) that starts a block.
bool is_header(const char* at, uint64_t len) { return len > 5 && rt::strncmp(at, "Block ", 6) == 0; }

// The "%d" number after "Block " on the header line, saturated to 32 bits.
bool header_number(const char* at, uint64_t len, int32_t* out) {
  uint64_t i = 6;
  while (i < len && (at[i] == ' ' || at[i] == '\t' || at[i] == '\r' || at[i] == '\v' || at[i] == '\f')) i++;
  bool negative = false;
  if (i < len && (at[i] == '-' || at[i] == '+')) negative = at[i++] == '-';
  if (i >= len || !is_digit(at[i])) return false;
  int64_t v = 0;
  for (; i < len && is_digit(at[i]); i++)
    if (v <= 0x7FFFFFFF) v = v * 10 + (at[i] - '0');
  if (v > 0x7FFFFFFF) v = negative ? 0x80000000ll : 0x7FFFFFFF;
  *out = static_cast<int32_t>(negative ? -v : v);
  return true;
}

uint64_t line_end(const char* text, uint64_t size, uint64_t at) {
  while (at < size && text[at] != '\n') at++;
  return at;
}

void collect_mappings(const char* text, uint64_t size, Mappings* m) {
  m->count = 0;
  for (uint64_t at = 0; at < size;) {
    uint64_t end = line_end(text, size, at);
    int32_t n;
    if (is_header(text + at, end - at) && header_number(text + at, end - at, &n) && m->count < INIT_MAX_MAPPINGS) {
      m->rows[m->count] = {n, m->count + 1};
      m->count++;
      log_message(LOG_DEBUG, "INIT: Block mapping: %d -> %d", n, m->count);
    }
    at = end + 1;
  }
}

// Copies the body into out (at most 1024 bytes), writing each "n LOAD" with n
// replaced by the LBN its block was given. Returns the bytes written.
uint64_t copy_renumbered(const char* body, uint64_t n, uint8_t* out, const Mappings& m) {
  uint64_t w = 0;
  uint64_t i = 0;
  auto put = [&](const char* p, uint64_t len) {
    rt::memcpy(out + w, p, len);
    w += len;
  };
  while (i < n && w < BLOCK_BYTES) {
    if (!is_digit(body[i])) {
      out[w++] = static_cast<uint8_t>(body[i++]);
      continue;
    }
    uint64_t digits_end = i;
    int64_t value = 0;
    for (; digits_end < n && is_digit(body[digits_end]); digits_end++)
      if (value <= 0x7FFFFFFF) value = value * 10 + (body[digits_end] - '0');
    uint64_t k = digits_end;
    while (k < n && (body[k] == ' ' || body[k] == '\t')) k++;
    if (k + 4 <= n && rt::memcmp(body + k, "LOAD", 4) == 0) {
      char number[24];
      const char* digits = body + i;
      uint64_t digits_len = digits_end - i;
      for (int32_t r = 0; r < m.count; r++) {
        if (m.rows[r].from != value) continue;
        log_message(LOG_INFO, "INIT: Rewrote %d LOAD -> %d LOAD", m.rows[r].from, m.rows[r].to);
        digits = number;
        digits_len = static_cast<uint64_t>(rt::snprintf(number, sizeof number, "%d", m.rows[r].to));
        break;
      }
      if (w + digits_len < BLOCK_BYTES) put(digits, digits_len);
      if (w + (k - digits_end) <= BLOCK_BYTES) put(body + digits_end, k - digits_end);
      if (w + 4 <= BLOCK_BYTES) put("LOAD", 4);
      i = k + 4;
    } else {
      if (w + (k - i) < BLOCK_BYTES) put(body + i, k - i);
      i = k;
    }
  }
  return w;
}

// Writes one block body to LBN d; false after a logged failure.
bool write_block(VM* vm, int32_t d, const char* body, uint64_t n, const Mappings* renumber) {
  uint8_t* p = blk_get_buffer(static_cast<uint64_t>(d), 1);
  if (!p) {
    log_message(LOG_ERROR, renumber ? "INIT: Failed to get buffer for block %d"
                                    : "INIT: Failed to get buffer for final block %d", d);
    stop_halted(vm);
    return false;
  }
  rt::memset(p, 0, BLOCK_BYTES);
  uint64_t written;
  if (renumber) {
    written = copy_renumbered(body, n, p, *renumber);
  } else {
    written = n < BLOCK_BYTES ? n : BLOCK_BYTES;
    rt::memcpy(p, body, written);
  }
  log_message(LOG_INFO, "INIT: Copied block content to block %d (%zu bytes)", d, written);
  return true;
}

// LOAD's handler run as the inner interpreter runs a word.
void run_load(VM* vm, DictEntry* load) {
  vm->w = load;
  init_bump_heat(load);
  if (profiler_active()) {
    profiler_word_count(load);
    profiler_word_enter(load);
  }
  load->handler(vm);
  heat_update_temperature(load, load->execution_heat, rt::time_monotonic_ns());
  if (profiler_active()) profiler_word_exit(load);
  vm->w = nullptr;
}

// The whole file in memory with a NUL after it, or null after a logged failure.
char* read_file(rt::Stream* f, uint64_t* size_out) {
  rt::fseek(f, 0, SEEK_FROM_END);
  int64_t told = rt::ftell(f);
  rt::fseek(f, 0, SEEK_FROM_START);
  uint64_t size = told > 0 ? static_cast<uint64_t>(told) : 0;
  char* text = static_cast<char*>(rt::malloc(size + 1));
  if (!text) {
    log_message(LOG_ERROR, "INIT: Failed to allocate memory for init.4th (%zu bytes)", size);
    rt::fclose(f);
    return nullptr;
  }
  uint64_t got = rt::fread(text, 1, size, f);
  rt::fclose(f);
  if (got != size) {
    log_message(LOG_ERROR, "INIT: Failed to read init.4th (expected %zu, got %zu bytes)", size, got);
    rt::free(text);
    return nullptr;
  }
  text[size] = 0;
  *size_out = size;
  return text;
}

}  // namespace

void init_bump_heat(DictEntry* entry) {
  if (entry) entry->execution_heat++;
}

int32_t init_store_blocks(VM* vm, const char* text, uint64_t size) {
  Mappings m;
  collect_mappings(text, size, &m);
  int32_t d = 1;
  bool in_block = false;
  uint64_t body = 0;
  for (uint64_t at = 0; at < size;) {
    uint64_t end = line_end(text, size, at);
    if (is_header(text + at, end - at)) {
      if (in_block && !write_block(vm, d++, text + body, at - body, &m)) return -1;
      in_block = true;
      body = end < size ? end + 1 : size;
    }
    at = end + 1;
  }
  if (in_block && !write_block(vm, d++, text + body, size - body, nullptr)) return -1;
  return d - 1;
}

void init_run_blocks(VM* vm, int32_t count) {
  log_message(LOG_INFO, "INIT: Loaded %d blocks from init.4th", count);
  log_message(LOG_INFO, "INIT: Executing initialization blocks...");
  for (int32_t k = 1; k <= count; k++) {
    log_message(LOG_DEBUG, "INIT: Executing block %d (LOAD)", k);
    DictEntry* load = vm_find_word(vm, "LOAD", 4);
    if (!load || !load->handler) {
      log_message(LOG_ERROR, "INIT: LOAD word not found in dictionary");
      return stop_halted(vm);
    }
    vm_push(vm, k);
    run_load(vm, load);
    if (vm->error) {
      log_message(LOG_ERROR, "INIT: Error executing block %d - system halted", k);
      vm->halt = 1;
      return;
    }
  }
  log_message(LOG_INFO, "INIT: Switching to FORTH vocabulary");
  vm_interpret(vm, "FORTH DEFINITIONS");
  if (vm->error) {
    log_message(LOG_ERROR, "INIT: Failed to switch to FORTH vocabulary - system halted");
    vm->halt = 1;
    return;
  }
  log_message(LOG_INFO, "INIT: Zeroing %d init blocks for userspace use", count);
  for (int32_t k = 1; k <= count; k++) {
    uint8_t* p = blk_get_buffer(static_cast<uint64_t>(k), 1);
    if (p) {
      rt::memset(p, 0, BLOCK_BYTES);
      log_message(LOG_DEBUG, "INIT: Zeroed block %d", k);
    } else {
      log_message(LOG_WARN, "INIT: Failed to zero block %d (non-critical)", k);
    }
  }
  log_message(LOG_INFO, "INIT: System initialization complete - blocks freed, FORTH context active");
}

void init_word(VM* vm) {
  log_message(LOG_INFO, "INIT: Starting system initialization from init.4th");
  rt::Stream* f = rt::fopen(INIT_FILE_PATH, "r");
  if (!f) {
    int32_t code = file_error_code();
    if (code == FILE_NOT_FOUND) {
      log_message(LOG_INFO, "INIT: %s not found — skipping", INIT_FILE_PATH);
      return;
    }
    log_message(LOG_ERROR, "INIT: Failed to open %s: %s", INIT_FILE_PATH, rt::strerror(code));
    return vm_set_error(vm);
  }
  uint64_t size = 0;
  char* text = read_file(f, &size);
  if (!text) return vm_set_error(vm);
  log_message(LOG_DEBUG, "INIT: Read %zu bytes from %s", size, INIT_FILE_PATH);
  int32_t count = init_store_blocks(vm, text, size);
  rt::free(text);
  if (count >= 0) init_run_blocks(vm, count);
}
