// xHCI root ports and USB enumeration: turns port changes of a running
// controller into configured devices (a bulk-only drive or a boot keyboard).
// Ports and slot commands live in xhci_ports.cpp; descriptor requests,
// classification, endpoint configuration and the slot steps in xhci_enum.cpp.
//
// The road of a device, with the controller's cmd_state in brackets:
// connect -> port reset when the port is not enabled [1] -> Enable Slot [2] ->
// Address Device [3] -> GET_DESCRIPTOR device, configuration (9 bytes), then
// up to 128 bytes -> classification -> Configure Endpoint [5] ->
// SET_CONFIGURATION -> the keyboard goes on with SET_PROTOCOL, a drive is
// flagged msc_new for the drive service. Disconnect drops the port's binding,
// flags an attached drive msc_removed and frees the slot with Disable Slot [4].
//
// Rules that hold:
// - One command at a time: a port change that arrives while cmd_state is not
//   0 is held (the newest one per port) and replayed after the next command
//   completion that leaves the ring idle.
// - Nothing here waits: everything runs from events and from the step pass of
//   xhci_process_events, and a request that never completes leaves its device
//   where it is.
// - A device unplugged while the port reset that this driver drives is under
//   way returns cmd_state to 0 and drops any held connect of that port, so
//   later devices still enumerate.
#pragma once

#include "xhci.h"

void xhci_scan_ports(XhciController* c);
// PORTSC register address of the port; 0 for port 0 or a port above max_ports.
uint64_t xhci_portsc_reg(XhciController* c, uint32_t port);
void xhci_port_connect(XhciController* c, uint32_t port, uint32_t portsc);
void xhci_queue_port_event(XhciController* c, uint32_t port, int32_t connect, uint32_t portsc, uint32_t slot_id);
void xhci_drain_port_events(XhciController* c);

int32_t xhci_cmd_enable_slot(XhciController* c);
int32_t xhci_cmd_disable_slot(XhciController* c, uint32_t slot_id);
int32_t xhci_cmd_address_device(XhciController* c, uint32_t slot_id, uint32_t port, uint32_t speed);
uint32_t xhci_ep0_max_packet(uint32_t speed);
int32_t xhci_cmd_configure_bulk(XhciController* c, uint32_t slot_id);
int32_t xhci_cmd_configure_kbd(XhciController* c, uint32_t slot_id);
// Interval exponent of the keyboard's endpoint context for a PORTSC speed code.
uint32_t xhci_kbd_interval_exponent(uint32_t speed, uint8_t interval);

void xhci_control_submit(XhciController* c, uint32_t slot_id, uint64_t parameter, uint32_t length, uint32_t control);
void xhci_control_in(XhciController* c, uint32_t slot_id, uint8_t request, uint16_t value, uint16_t index,
                     void* buffer, uint16_t length);
void xhci_control_nodata(XhciController* c, uint32_t slot_id, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index);
int32_t xhci_get_device_descriptor(XhciController* c, uint32_t slot_id);
int32_t xhci_get_config_descriptor(XhciController* c, uint32_t slot_id, uint16_t length);
int32_t xhci_set_configuration(XhciController* c, uint32_t slot_id, uint8_t value);

// Event handlers called by xhci_process_events.
void xhci_port_status_event(XhciController* c, uint32_t port);
// Command completion for cmd_state 2..5.
void xhci_enum_command_done(XhciController* c, uint32_t code, uint32_t slot_id);
// Successful completion of awaiting codes 1..4.
void xhci_enum_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code);
// Runs one slot step (the step table).
void xhci_run_slot_step(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t step);
