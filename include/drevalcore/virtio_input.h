// Virtio-input keyboard: its interrupt fills a 16-slot key ring that the
// console reads through kbd_next_event.
#pragma once

#include "drevalcore/types.h"

void virtio_input_irq();
void virtio_input_put_key(uint16_t code, int32_t value);
int32_t virtio_input_get_key(uint16_t* code, int32_t* value);
// The interrupt number the driver routed, 0 while no device is set up.
uint32_t virtio_input_intid();
