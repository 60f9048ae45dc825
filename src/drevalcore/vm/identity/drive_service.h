// The USB drive attach service of the v3 console loops.
#pragma once

#include "drevalcore/rt/types.h"
#include "wirebind.h"

struct BlockDevice;
struct VM;

// One pass of the service: attaches new USB drives through Artemis, detaches
// removed ones, writes the served VM's block window back and delivers one
// kernel-Zedaru message to Hera; run by the console's idle step at most once
// per 100 heartbeat ticks.
void usb_drive_service(VM* vm);
// True while a USB drive waits for Artemis's answer to its attach request.
bool usb_drive_attach_pending();

// BLK-ATTACH-ACK's steps. The first clears the pending mark of the drive
// record at address dev: -1 when dev is no drive record of this service or is
// not pending (nothing changes), 0 when ok was 0 (the failure is logged), 1
// when the drive is now attached. The second runs the identity steps of a
// drive just attached.
int32_t usb_drive_attach_complete(uint64_t dev, int32_t ok);
void usb_drive_attach_identity(uint64_t dev, VM* hera);

// The recognised home-blocks drive and its header copy, or null.
BlockDevice* usb_home_drive();
const uint8_t* usb_home_header();
// The USB drive last attached by BLK-ATTACH-ACK, or null.
BlockDevice* usb_attached_drive();
// The drive recognised as Artemis's own disk, or null.
BlockDevice* usb_own_disk_drive();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the drive records of every controller and the
// service's state.
void usb_drive_service_reset_for_tests();
// Host tests only: the drive record of a slot id of controller index i, or null.
BlockDevice* usb_drive_record_for_tests(uint32_t i, uint32_t slot);
#endif
