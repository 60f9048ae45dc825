// Kernel-Zedaru channels: the table of member lists, one per VM quota slot.
//
// The table is made once at start-up from the kernel heap and never freed;
// all operations are linear scans of small fixed arrays.
#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "kernel_zedaru.h"
#include "engine/stadium.h"

namespace {

// Turns a channel id into a member list and edits that list in place. Every function that takes an
// id gets its record from open_channel, so the range and in-use tests sit in one place, and
// member_index then finds an identity by scanning. kh_channels_init has to run first, because
// lookups and opens fail while the table pointer is null. Pointers from kh_channel_get lead into
// the table itself, so a later close zeroes what they show.
constinit KhChannel* channels = nullptr;
constinit uint64_t channel_capacity = 0;

KhChannel* open_channel(int32_t id) {
  if (!channels || id < 0 || static_cast<uint64_t>(id) >= channel_capacity) return nullptr;
  KhChannel* c = &channels[id];
  return c->in_use ? c : nullptr;
}

int64_t member_index(const KhChannel* c, VmId id) {
  for (uint64_t i = 0; i < c->member_count; i++)
    if (vm_id_equal(c->members[i], id)) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace

int32_t kh_channels_init() {
  uint64_t n = stadium_slot_count();
  if (n == 0 || n > ~0ull / sizeof(KhChannel)) return -1;
  KhChannel* table = static_cast<KhChannel*>(kmalloc(n * sizeof(KhChannel)));
  if (!table) return -1;
  rt::memset(table, 0, n * sizeof(KhChannel));
  // On a repeated call the old table goes only after the new one is ready, so a failed allocation
  // leaves the old one in use.
  if (channels) kfree(channels);
  channels = table;
  channel_capacity = n;
  channels[0].in_use = 1;
  console_print("Kernel-Zedaru: ");
  console_print_u64(n);
  console_println(" channel slots");
  return 0;
}

uint64_t kh_channel_slots() { return channels ? channel_capacity : 0; }

int32_t kh_channel_open() {
  if (!channels) return -1;
  // Ids are returned as int32_t, so the scan also stops at the largest positive one.
  for (uint64_t i = 1; i < channel_capacity && i <= 0x7FFFFFFF; i++) {
    if (channels[i].in_use) continue;
    rt::memset(&channels[i], 0, sizeof(KhChannel));
    channels[i].in_use = 1;
    return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t kh_channel_close(int32_t id) {
  KhChannel* c = id == 0 ? nullptr : open_channel(id);
  if (!c) return -1;
  rt::memset(c, 0, sizeof(KhChannel));
  return 0;
}

int32_t kh_channel_valid(int32_t id) { return open_channel(id) ? 1 : 0; }

int32_t kh_channel_subscribe(int32_t id, VmId member) {
  KhChannel* c = open_channel(id);
  if (!c || member_index(c, member) >= 0 || c->member_count >= KH_CHANNEL_MEMBERS) return -1;
  c->members[c->member_count++] = member;
  return 0;
}

int32_t kh_channel_unsubscribe(int32_t id, VmId member) {
  KhChannel* c = open_channel(id);
  if (!c) return -1;
  int64_t at = member_index(c, member);
  if (at < 0) return -1;
  // Removing B from A B C copies C over B, lowers the count to 2 and zeroes the old third entry.
  for (uint64_t i = static_cast<uint64_t>(at); i + 1 < c->member_count; i++) c->members[i] = c->members[i + 1];
  c->member_count--;
  c->members[c->member_count] = VmId{0, 0};
  return 0;
}

int32_t kh_channel_is_member(int32_t id, VmId member) {
  KhChannel* c = open_channel(id);
  return c && member_index(c, member) >= 0 ? 1 : 0;
}

int32_t kh_channel_member_count(int32_t id) {
  KhChannel* c = open_channel(id);
  return c ? static_cast<int32_t>(c->member_count) : -1;
}

const KhChannel* kh_channel_get(int32_t id) { return open_channel(id); }
