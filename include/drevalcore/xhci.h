// xHCI host controllers, polled from the foreground.
#pragma once

#include "drevalcore/types.h"

void xhci_poll();
// 1 while a USB boot keyboard is running on some controller.
int32_t xhci_keyboard_present();
