// Virtio-input keyboard: the system's interrupt-driven key source.
//
// virtio_input_probe (start-up, after PCI) posts up to 8 event buffers on the
// event queue, routes the device's INTx line to a GIC shared interrupt and
// sets DRIVER_OK. The interrupt dispatcher calls virtio_input_irq when the
// acknowledged INTID equals virtio_input_intid(); the handler moves every key
// event (EV_KEY) into a 16-slot key ring and posts the buffers again. The
// console reads the ring through kbd_next_event, the VKBD words directly with
// virtio_input_get_key.
//
// Ring rule: the handler is the only producer and the foreground the only
// consumer; each index has one writer, and an entry is written before the
// index that publishes it. At most 15 events are held; when the ring is full a
// new event is dropped and the older ones are kept.
#pragma once

#include "drevalcore/pci/pci.h"
#include "drevalcore/rt/types.h"

constexpr uint16_t VIRTIO_INPUT_DEVICE_ID = 0x1052;
constexpr uint16_t VIRTIO_INPUT_MAX_BUFFERS = 8;
constexpr uint32_t VIRTIO_INPUT_RING_SLOTS = 16;
constexpr uint32_t VIRTIO_INPUT_INTID_BASE = 35;  // INTA..INTD of bus 0 on SPI 3..6
constexpr uint16_t EV_KEY = 1;

enum VirtioInputResult : int32_t {
  VIRTIO_INPUT_OK = 0,
  VIRTIO_INPUT_ENODEV = -1,    // no device / bad interrupt pin
  VIRTIO_INPUT_EBRINGUP = -2,  // bring-up failed (reason printed)
};

// virtio-input event (wire format, written by the device).
struct VirtioInputEvent {
  uint16_t type;   // 1 EV_KEY
  uint16_t code;   // Linux input key code
  uint32_t value;  // 1 press, 0 release, 2 auto-repeat
};
static_assert(sizeof(VirtioInputEvent) == 8, "virtio-input event is 8 bytes");

int32_t virtio_input_probe();
int32_t virtio_input_init(const PciFunction* f);
// 0 routed, -1 bad interrupt pin.
int32_t virtio_input_route_irq(const PciFunction* f);
uint64_t virtio_input_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult);

// Interrupt handler: does nothing until the probe succeeded.
void virtio_input_irq();
// Stores one event unless the ring is full.
void virtio_input_put_key(uint16_t code, int32_t value);
// 1 with the oldest event removed (outputs may be null), 0 when empty.
int32_t virtio_input_get_key(uint16_t* code, int32_t* value);
// The interrupt number the driver routed, 0 while no device is set up.
uint32_t virtio_input_intid();
// Interrupts served since the device was set up.
uint32_t virtio_input_irq_count();
// 1 once the probe succeeded.
uint32_t virtio_input_ready();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the device and empty the ring.
void virtio_input_reset_for_tests();
#endif
