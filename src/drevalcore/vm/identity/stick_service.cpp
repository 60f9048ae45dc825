// The superuser-stick service: the heartbeat only (see stick_service.h).
#include "stick_service.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/timer/timer.h"
#include "engine/heartbeat.h"

void stick_service_start(const BootDisk*) {
  console_println("Starting heartbeat...");
  timer_arm();
  arch_irq_enable();
  console_println("Heartbeat running.");
}

void stick_poll() { heartbeat_service(); }
