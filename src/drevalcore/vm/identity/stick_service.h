// The superuser-stick service of the v4 system: it arms the heartbeat, starts
// the USB controllers, attaches the superuser's stick as the system volume
// and keeps the session; its poll runs from the console's idle passes.
//
// Only the heartbeat is built in this tree: the start arms the timer and
// unmasks interrupts, the poll runs the heartbeat's deferred work; there is no
// USB scan and no stick is attached.
#pragma once

#include "drevalcore/boot/boot_info.h"

void stick_service_start(const BootDisk* boot_disk);
void stick_poll();
