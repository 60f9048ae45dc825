// The Artemis log: unpacking a type-10 message into the disk ring.
#include "artemis_log.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "log_region.h"
#include "vm_log_buffer.h"

// Walks the packed records in staging order, so the ring receives them oldest first.
int32_t artemis_log_unpack(VM* vm, VmId sender, const uint8_t* payload, uint32_t length) {
  VmRecord artemis;
  if (!vm || capsule_vm_lookup_name_ci("Artemis", &artemis) != 0 || artemis.vm != vm) return -1;
  VmRecord from;
  const char* tag = capsule_vm_lookup_id(sender, &from) == 0 && from.name[0] ? from.name : "?";
  uint64_t tag_len = rt::strlen(tag);

  int32_t written = 0;
  bool failed = false;
  uint64_t at = 0;
  // The flag is shared by all VMs, so no return may be added before it is cleared below.
  vm_log_buffer_ring_write(true);
  // The text check below keeps at from passing length, so this subtraction cannot wrap. With 30
  // bytes and a first text of 5, at becomes 16 and 14 bytes remain, room for a header and 3 bytes
  // of text.
  while (payload && length - at >= VM_LOG_RECORD_HEADER) {
    const uint8_t* p = payload + at;
    uint64_t ticks = 0;
    for (int32_t i = 7; i >= 0; i--) ticks = ticks << 8 | p[1 + i];
    uint64_t n = static_cast<uint64_t>(p[9]) | static_cast<uint64_t>(p[10]) << 8;
    if (n > length - at - VM_LOG_RECORD_HEADER) break;  // its text would run past the payload
    int32_t r = log_region_append(p[0], ticks, tag, tag_len, reinterpret_cast<const char*>(p + VM_LOG_RECORD_HEADER),
                                  n);
    // Declined and no-ring results are neither counted nor reported.
    if (r == LOG_REGION_OK) written++;
    if (r == LOG_REGION_FAILED) failed = true;
    at += VM_LOG_RECORD_HEADER + n;
  }
  vm_log_buffer_ring_write(false);
  if (failed) console_println("Artemis: log ring write failed -- records not kept");
  return written;
}
