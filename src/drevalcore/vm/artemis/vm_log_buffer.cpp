// Per-VM log staging: packing, the send to Artemis as a type-10 message, and
// the busy flag that keeps a send from staging its own lines.
#include "vm_log_buffer.h"

#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "forth/vm.h"

namespace {

// Set while staging or a send is under way, in any VM.
constinit uint32_t staging_busy = 0;
// Kept apart from staging_busy because lines logged during a ring write are dropped without being
// counted as unsent.
constinit uint32_t ring_writing = 0;

uint32_t read_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// Saturates instead of wrapping: adding 3 to 0xFFFFFFFE gives 0xFFFFFFFF, so a large loss never
// shows as a small one.
void add_unsent(VmLogStaging& s, uint32_t n) {
  s.unsent = n > 0xFFFFFFFFu - s.unsent ? 0xFFFFFFFFu : s.unsent + n;
}

}  // namespace

// The length is stored low byte first: 300 becomes 0x2C, 0x01.
uint64_t vm_log_record_pack(uint8_t* dst, uint8_t level, uint64_t ticks, const char* text, uint64_t length) {
  if (length > VM_LOG_TEXT_MAX) length = VM_LOG_TEXT_MAX;
  dst[0] = level;
  for (uint32_t i = 0; i < 8; i++) dst[1 + i] = static_cast<uint8_t>(ticks >> (8 * i));
  dst[9] = static_cast<uint8_t>(length);
  dst[10] = static_cast<uint8_t>(length >> 8);
  if (length) rt::memcpy(dst + VM_LOG_RECORD_HEADER, text, length);
  return VM_LOG_RECORD_HEADER + length;
}

// A last record whose text is cut short still counts, as only its header must fit. The break keeps
// bytes - at from wrapping when such a length runs past the end.
uint32_t vm_log_record_count(const uint8_t* buffer, uint64_t bytes) {
  if (!buffer) return 0;
  uint32_t n = 0;
  uint64_t at = 0;
  while (bytes - at >= VM_LOG_RECORD_HEADER) {
    n++;
    at += VM_LOG_RECORD_HEADER + read_u16(buffer + at + 9);
    if (at >= bytes) break;
  }
  return n;
}

// Does not touch staging_busy itself; the append and flush below set it around the call, so lines
// logged by the send are counted, not staged.
int32_t vm_log_buffer_send(VM* vm) {
  if (!vm) return -1;
  VmLogStaging& s = vm->log_staging;
  uint32_t used = s.used > VM_LOG_STAGING_SIZE ? VM_LOG_STAGING_SIZE : s.used;
  uint32_t records = vm_log_record_count(s.bytes, used);
  uint32_t unsent = s.unsent;
  if (records == 0 && unsent == 0) return 0;

  // Holds the largest case, 11 + 63 + 900 = 974 bytes: a full notice record before a full staging
  // area.
  uint8_t message[VM_LOG_RECORD_HEADER + VM_LOG_NOTICE_MAX + VM_LOG_STAGING_SIZE];
  uint64_t total = 0;
  if (unsent) {
    char notice[VM_LOG_NOTICE_MAX + 1];
    rt::snprintf(notice, sizeof notice, "%u log records not sent: Artemis not ready", unsent);
    total = vm_log_record_pack(message, LOG_WARN, 0, notice, rt::strlen(notice));
  }
  rt::memcpy(message + total, s.bytes, used);
  total += used;
  // The area is emptied before the outcome is known, so a failed send leaves room for new records.
  s.used = 0;

  VmRecord artemis;
  bool ready = capsule_vm_lookup_name_ci("Artemis", &artemis) == 0 && artemis.vm &&
               (artemis.state == VM_STATE_LIVE || artemis.state == VM_STATE_SWITCHED_OUT);
  if (ready && kh_send(vm->identity, artemis.id, KH_MSG_LOG_RECORDS, 0, message, total) == 0) {
    // Lines counted while the send ran stay counted for the next one.
    s.unsent -= unsent;
    // The notice record is not part of this number.
    return static_cast<int32_t>(records);
  }
  // The earlier count is still in s.unsent, so losses add up: 3 from before and 5 now make 8.
  add_unsent(s, records);
  return -1;
}

void vm_log_buffer_append(VM* vm, uint8_t level, uint64_t ticks, const char* text, uint64_t len) {
  if (!vm || !text || ring_writing) return;
  VmLogStaging& s = vm->log_staging;
  if (staging_busy) {
    add_unsent(s, 1);
    return;
  }
  staging_busy = 1;
  if (len > VM_LOG_TEXT_MAX) len = VM_LOG_TEXT_MAX;
  // With 880 bytes used, a 20-byte line needs 911 and forces a send first. The longest text, 889
  // bytes, exactly fills an empty area.
  if (s.used + VM_LOG_RECORD_HEADER + len > VM_LOG_STAGING_SIZE) vm_log_buffer_send(vm);
  if (s.used + VM_LOG_RECORD_HEADER + len <= VM_LOG_STAGING_SIZE)
    s.used = static_cast<uint16_t>(s.used + vm_log_record_pack(s.bytes + s.used, level, ticks, text, len));
  if (level == LOG_ERROR) vm_log_buffer_send(vm);
  staging_busy = 0;
}

void vm_log_buffer_ring_write(bool writing) { ring_writing = writing ? 1 : 0; }

int32_t vm_log_buffer_flush(VM* vm) {
  // Returning while busy also keeps a nested flush from clearing the flag that an outer send still
  // relies on.
  if (!vm || staging_busy) return -1;
  staging_busy = 1;
  int32_t r = vm_log_buffer_send(vm);
  staging_busy = 0;
  return r;
}
