// Kernel-Zedaru channels: numbered member lists that publishing sends to.
//
// kh_channels_init makes one channel per VM quota slot at start-up; the id is
// the channel's index. Channel 0 is the common channel that Hera and every
// newborn VM join: it is open for the life of the system and can be neither
// taken by kh_channel_open nor closed. Other channels go free -> open
// (kh_channel_open, lowest free id from 1) -> free (kh_channel_close, which
// forgets every member).
//
// Rules: a channel has at most KH_CHANNEL_MEMBERS members, in subscription
// order, without duplicates. Every operation refuses an id that is negative,
// beyond the table or not open, and then changes nothing.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

constexpr uint32_t KH_CHANNEL_MEMBERS = 64;

struct KhChannel {
  VmId members[KH_CHANNEL_MEMBERS];
  uint64_t member_count;
  uint32_t in_use;
};

// Allocates and zeroes one channel per quota slot, opens channel 0 and prints
// the "channel slots" line; 0, or -1 (no slots or no memory).
int32_t kh_channels_init();
// The table's capacity (0 before kh_channels_init).
uint64_t kh_channel_slots();
// The lowest free id from 1 up, zeroed and open; -1 when none is free.
int32_t kh_channel_open();
// 0 after forgetting members and closing; -1 for 0 or a channel not open.
int32_t kh_channel_close(int32_t id);
// 1 when the channel exists and is open.
int32_t kh_channel_valid(int32_t id);
// 0 after appending; -1 when not open, already a member or full.
int32_t kh_channel_subscribe(int32_t id, VmId member);
// 0 after removing (later members move down in order); -1 when not open or no member.
int32_t kh_channel_unsubscribe(int32_t id, VmId member);
// 1 or 0 (0 also for a channel that is not open).
int32_t kh_channel_is_member(int32_t id, VmId member);
// The member count, or -1 when the channel is not open.
int32_t kh_channel_member_count(int32_t id);
// The channel's record while it is open, else null (for publishing).
const KhChannel* kh_channel_get(int32_t id);
