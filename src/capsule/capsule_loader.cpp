// The capsule loader and block executor: header scanning, block copies into
// the block layer, and the deferral window that lets a block's lines refer to
// words defined further down the same block.
//
// One pass runs a block's lines in order; the first failing line among lines
// 0..15 is masked, its first 64 characters kept, and the next pass starts from
// the top without it. Lines that succeeded run again in every pass (so blocks
// with side effects should avoid forward references). A deferred line is never
// retried; whatever stays masked is listed after the last pass and does not
// fail the block.
//
// Blocks are written only where they stay in memory (the RAM LBNs and the
// RAM drive); a block number on a disk is run but not stored.
#include "capsule_loader.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"

namespace {

constexpr int64_t HEADER_NUMBER_MAX = 0x7FFFFFFF;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The start of the line after the one at p (past its newline), or end.
const uint8_t* next_line(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != '\n') p++;
  return p < end ? p + 1 : end;
}

// Walks the header lines of a payload. Each call to next() finds the next
// header at a line start: its number, the start of its text and the text's
// length (up to the next header line or the end).
struct HeaderScan {
  const uint8_t* p;
  const uint8_t* end;

  // Moves p to the next header line; false when none is left.
  bool seek() {
    while (p < end) {
      if (capsule_parse_block_header(p, end, nullptr, nullptr)) return true;
      p = next_line(p, end);
    }
    return false;
  }

  bool next(int32_t* n, const uint8_t** text, uint64_t* length) {
    if (!seek()) return false;
    const uint8_t* start = end;
    capsule_parse_block_header(p, end, n, &start);
    p = start;
    seek();  // p: the next header line, or end
    *text = start;
    *length = static_cast<uint64_t>(p - start);
    return true;
  }
};

// The error state a pass starts from: no error, interpreting, STATE 0. A
// definition left open by the lines before is abandoned, so its unfinished
// header does not linger.
void reset_error_state(VM* vm) {
  if (vm->compile_flag) vm_abandon_definition(vm);
  vm->error = 0;
  vm->compile_flag = 0;
  vm->state_mirror = 0;
  if (vm_range_ok(vm, vm->state_addr, 8)) vm_store_cell(vm, vm->state_addr, 0);
}

// Capsule blocks are kept only in memory: the RAM LBNs and raw memory
// devices such as the kernel RAM drive. A block number that falls on a disk
// is not written, so loading a capsule never overwrites a volume's data.
bool block_in_memory(uint64_t lbn) {
  uint64_t mapped = 0;
  BlkDeviceEntry* entry = nullptr;
  int32_t where = blk_resolve(lbn, &mapped, &entry);
  if (where == BLK_WHERE_RAM) return true;
  return where == BLK_WHERE_DEVICE && entry && entry->raw;
}

void print_crlf(const char* text) {
  console_print(text);
  console_print("\r\n");
}

}  // namespace

int32_t capsule_parse_block_header(const uint8_t* at, const uint8_t* end, int32_t* number, const uint8_t** next) {
  static const char prefix[] = "Block ";
  if (!at || !end || at >= end || end - at < 7) return 0;
  for (int32_t i = 0; i < 6; i++)
    if (at[i] != static_cast<uint8_t>(prefix[i])) return 0;
  const uint8_t* p = at + 6;
  if (!is_digit(*p)) return 0;
  int64_t n = 0;
  while (p < end && is_digit(*p)) {
    n = n * 10 + (*p - '0');
    if (n > HEADER_NUMBER_MAX) n = HEADER_NUMBER_MAX;
    p++;
  }
  if (number) *number = static_cast<int32_t>(n);
  if (next) *next = next_line(p, end);
  return 1;
}

void write_ramdrive_block(int32_t n, const uint8_t* text, uint64_t length) {
  if (n < 0 || !block_in_memory(static_cast<uint64_t>(n))) return;
  uint8_t* buf = blk_get_buffer(static_cast<uint64_t>(n), 1);
  if (!buf) return;
  rt::memset(buf, 0, CAPSULE_BLOCK_SIZE);
  uint64_t k = length < CAPSULE_BLOCK_SIZE ? length : CAPSULE_BLOCK_SIZE;
  if (text && k) rt::memcpy(buf, text, k);
  blk_update(static_cast<uint64_t>(n));
}

int32_t exec_block_run_lines(VM* vm, const uint8_t* text, uint64_t length, int32_t n) {
  if (!vm || (!text && length)) return -1;
  uint16_t mask = 0;
  char slots[EXEC_DEFER_WINDOW][EXEC_DEFER_TEXT + 1] = {};
  char msg[160];
  char num[24];
  exec_block_utoa(static_cast<uint64_t>(n < 0 ? 0 : n), num, sizeof num);
  const uint8_t* end = text + length;

  for (;;) {
    reset_error_state(vm);
    int32_t failed = -1;
    uint32_t line_no = 0;
    for (const uint8_t* p = text; p < end; line_no++) {
      const uint8_t* stop = p;
      while (stop < end && *stop != '\n') stop++;
      const uint8_t* after = stop < end ? stop + 1 : end;
      uint64_t len = static_cast<uint64_t>(stop - p);
      if (line_no < EXEC_DEFER_WINDOW && (mask & (1u << line_no))) {
        p = after;
        continue;
      }
      char line[EXEC_LINE_MAX + 1];
      if (len > EXEC_LINE_MAX) len = EXEC_LINE_MAX;
      rt::memcpy(line, p, len);
      line[len] = 0;
      p = after;
      if (len) vm_interpret(vm, line);

      if (vm->abort_flag) {
        vm->abort_flag = 0;
        reset_error_state(vm);
        return 0;
      }
      if (vm->error) {
        reset_error_state(vm);
        if (line_no >= EXEC_DEFER_WINDOW) {
          rt::snprintf(msg, sizeof msg, "[CAPSULE][FAIL] block %s line %u: error beyond defer window", num,
                       line_no);
          print_crlf(msg);
          return -1;
        }
        uint64_t keep = len < EXEC_DEFER_TEXT ? len : EXEC_DEFER_TEXT;
        rt::memcpy(slots[line_no], line, keep);
        slots[line_no][keep] = 0;
        failed = static_cast<int32_t>(line_no);
        break;
      }
    }
    if (failed < 0) break;
    mask = static_cast<uint16_t>(mask | (1u << failed));
    rt::snprintf(msg, sizeof msg, "[CAPSULE][DEFER] block %s (%d/16) line %d: %s", num, exec_block_popcount16(mask),
                 failed, slots[failed]);
    print_crlf(msg);
  }

  if (mask) {
    rt::snprintf(msg, sizeof msg, "[CAPSULE][DEFER] block %s: %d forward ref(s) unresolved at load time:", num,
                 exec_block_popcount16(mask));
    print_crlf(msg);
    for (uint32_t i = 0; i < EXEC_DEFER_WINDOW; i++) {
      if (!(mask & (1u << i))) continue;
      rt::snprintf(msg, sizeof msg, "  line %u: %s", i, slots[i]);
      print_crlf(msg);
    }
  }
  reset_error_state(vm);
  return 0;
}

int32_t exec_block(VM* vm, const uint8_t* payload, uint64_t length) {
  if (!vm || !payload || length == 0) return -1;
  HeaderScan scan{payload, payload + length};
  int32_t n = 0;
  const uint8_t* text = nullptr;
  uint64_t len = 0;
  while (scan.next(&n, &text, &len)) {
    if (len > CAPSULE_BLOCK_SIZE) {
      console_print("WARN: block ");
      console_print_u64(static_cast<uint64_t>(n));
      console_print(" exceeds 1KB, truncating");
      console_print("\n");
      len = CAPSULE_BLOCK_SIZE;
    }
    write_ramdrive_block(n, text, len);
    log_message(LOG_INFO, "exec_block: block %u len %zu", static_cast<uint32_t>(n), len);
    if (exec_block_run_lines(vm, text, len, n) != 0) return -1;
  }
  return 0;
}

void capsule_clear_payload_blocks(const uint8_t* payload, uint64_t length) {
  if (!payload || length == 0) return;
  HeaderScan scan{payload, payload + length};
  int32_t n = 0;
  const uint8_t* text = nullptr;
  uint64_t len = 0;
  while (scan.next(&n, &text, &len)) write_ramdrive_block(n, nullptr, 0);
}

int32_t capsule_exec_by_name(VM* vm, const char* name, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                             const CapsuleName* names, const uint8_t* arena) {
  if (!vm || !name || !dir || !descs || !names || !arena) return CAPSULE_EXEC_UNUSABLE;
  const CapsuleDescriptor* d = capsule_find_by_name(dir, descs, names, name);
  if (!d) return CAPSULE_EXEC_UNUSABLE;
  if (capsule_validate(d, arena, dir->arena_size, 1) != CAPSULE_VALID) return CAPSULE_EXEC_UNUSABLE;
  if (d->payload_length == 0) return CAPSULE_EXEC_UNUSABLE;
  const uint8_t* payload = capsule_payload(d, arena);
  if (!payload) return CAPSULE_EXEC_UNUSABLE;
  return exec_block(vm, payload, d->payload_length) == 0 ? CAPSULE_EXEC_OK : CAPSULE_EXEC_FAILED;
}

int32_t capsule_split_blocks(const uint8_t* payload, uint64_t length, int32_t* first) {
  if (!payload || length == 0) return -1;
  HeaderScan scan{payload, payload + length};
  int32_t n = 0;
  const uint8_t* text = nullptr;
  uint64_t len = 0;
  int32_t count = 0;
  while (scan.next(&n, &text, &len)) {
    if (count == 0 && first) *first = n;
    write_ramdrive_block(n, text, len);
    count++;
  }
  return count;
}

void exec_block_utoa(uint64_t value, char* buf, uint64_t size) {
  if (buf && size) rt::snprintf(buf, size, "%llu", value);
}

int32_t exec_block_popcount16(uint16_t mask) {
  int32_t c = 0;
  for (uint32_t m = mask; m; m &= m - 1) c++;
  return c;
}
