// The superuser-stick service of the v4 system. There is no v3 VM and no
// virtio disk there: the system volume and Vorn's identity both live on the
// superuser's USB stick, a GPT disk with an identity partition (a home-blocks
// drive) and a volume partition (the system's volume format, whose fence page
// 0 holds the genesis marker).
//
// Usage: the v4 start-up calls stick_service_start once (it starts the xHCI
// controllers and the heartbeat); every v4 input wait calls stick_poll, which
// scans the USB ports at most once per 100 heartbeat ticks. A scan opens each
// new drive, recognises this system's stick by its two partitions (and, when
// the machine booted from a stick, by that disk's GUID), grows its table and
// volume to fill a larger stick, attaches the volume and then the identity to
// the block subsystem, mints Vorn's identity onto a blank identity partition
// (genesis) and opens the superuser session when the identity matches the
// marker. A pulled stick ends the session and is detached identity first.
// After MINT-VORN (mint_vorn.h) the marker names a replacement key: then only
// the identity-only stick holding it opens the session, while the genesis
// stick goes on serving the volume.
//
// Rules that hold:
// - A drive is Vorn's only when the seed it stores derives the marker's key
//   (vorn_identity_check): a copied public key opens nothing.
// - The session's copy of Vorn's seed is wiped when the session ends; the
//   recognition scratch is zeroed after every recognition.
// - The genesis mint writes only onto an identity partition that is blank
//   where the mint writes (vorn_drive_blank).
// - A volume whose growth failed after its partition grew is used at its old
//   size, where its fence pages still are.
// - Devices leave the block subsystem through retirement, so a pulled device
//   that is not the newest leaves no reachable record behind.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/boot/boot_info.h"
#include "drevalcore/rt/types.h"

struct MintVornIo;

// One USB slot's drive and the two partition devices over it.
struct StickPortContext {
  BlockDevice drive;
  BlockDevice identity;
  PartitionDevice identity_record;
  BlockDevice* identity_attached;  // set while the identity is in the block subsystem
  BlockDevice volume;
  PartitionDevice volume_record;
  BlockDevice* volume_attached;
};

constexpr uint64_t STICK_SCAN_TICKS = 100;

void stick_service_start(const BootDisk* boot_disk);
// The heartbeat's deferred work, and a scan when 100 ticks have passed.
void stick_poll();
void stick_scan();
void stick_scan_now();

// 1 recognised or handled, 0 when this system's volume could not be attached.
int32_t stick_recognise(StickPortContext* ctx);
void stick_detach(StickPortContext* ctx);

void stick_session_end();
// "vorn" while the session is open, else null (the console tag's user).
const char* stick_prompt_name();
int32_t stick_present();
int32_t stick_session_active();
// 1 while a replacement is recorded but no stick holding it is present.
int32_t stick_wanted();
const uint8_t* stick_key_scratch();

// The drive hand-over between the scan and MINT-VORN.
int32_t stick_wait_new_drive(BlockDevice** drive, uint64_t* bytes);
void stick_pending_park();
int32_t stick_has_pending_drive();
void stick_recognise_pending();
int32_t mint_vorn_read_line(char* buffer, uint64_t size);
// The stick service's side of MINT-VORN.
const MintVornIo* stick_mint_vorn_io();

// The array's length, allocating n zeroed records of that size the first
// time (64-byte aligned, never freed); 0 when that fails.
uint32_t stick_port_array_grow(void** array, uint32_t length, uint32_t n, uint64_t record_size);

#if defined(DREVALCORE_HOST)
// Host tests only: forget every port context and the service's state, and
// run hook wherever the service would wait for an interrupt (null: nothing).
void stick_service_reset_for_tests();
void stick_set_wait_hook_for_tests(void (*hook)());
#endif
