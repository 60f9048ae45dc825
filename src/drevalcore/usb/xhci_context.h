// Small helpers shared by the xHCI driver files: context dwords, TR Dequeue
// Pointers, USB setup packets and ring allocation. Driver-private.
#pragma once

#include "drevalcore/mm/kheap.h"
#include "drevalcore/usb/xhci.h"

inline uint64_t xhci_addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Dword i of context entry e in a context block whose entries are ctx bytes.
inline uint32_t* xhci_ctx_dw(uint8_t* base, uint32_t e, uint32_t ctx, uint32_t i) {
  return reinterpret_cast<uint32_t*>(base + e * ctx) + i;
}

// The TR Dequeue Pointer of context entry e: the ring's start, DCS 1.
inline void xhci_ctx_set_dequeue(uint8_t* base, uint32_t e, uint32_t ctx, const XhciTrb* ring) {
  uint64_t v = xhci_addr(ring) | 1;
  *xhci_ctx_dw(base, e, ctx, 2) = static_cast<uint32_t>(v);
  *xhci_ctx_dw(base, e, ctx, 3) = static_cast<uint32_t>(v >> 32);
}

// The 8-byte setup packet as the Setup TRB's immediate data.
inline uint64_t xhci_setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return static_cast<uint64_t>(type) | (static_cast<uint64_t>(request) << 8) | (static_cast<uint64_t>(value) << 16) |
         (static_cast<uint64_t>(index) << 32) | (static_cast<uint64_t>(length) << 48);
}

// Allocates a ring when *ring is still null; the ring (or null).
inline XhciTrb* xhci_ring_alloc(XhciTrb** ring) {
  if (!*ring) *ring = static_cast<XhciTrb*>(kmalloc_aligned(XHCI_RING_BYTES, 64));
  return *ring;
}

// TRB control words of control transfers and of bulk and interrupt reads.
constexpr uint32_t XHCI_CTL_SETUP_IN = 0x30840;    // Setup, immediate data, IN data stage
constexpr uint32_t XHCI_CTL_SETUP_OUT = 0x20840;   // Setup, immediate data, OUT data stage
constexpr uint32_t XHCI_CTL_SETUP_NONE = 0x840;    // Setup, immediate data, no data stage
constexpr uint32_t XHCI_CTL_DATA_IN = 0x10C00;     // Data stage, IN
constexpr uint32_t XHCI_CTL_DATA_OUT = 0xC00;      // Data stage, OUT
constexpr uint32_t XHCI_CTL_STATUS_OUT = 0x1020;   // Status stage, IOC, OUT (after IN data)
constexpr uint32_t XHCI_CTL_STATUS_IN = 0x11020;   // Status stage, IOC, IN (no data or OUT data)
constexpr uint32_t XHCI_NORMAL_IOC = 0x420;        // Normal, Interrupt On Completion
constexpr uint32_t XHCI_EP0_DCI = 1;
