// Flattened device tree reader: a read-only walker over the blob the firmware
// hands over, never unflattened and never copied.
//
// Callers pass the blob as its address (0 for none) and get answers as
// pointers into it. A node is named by its body: the address of the first
// token after its name. Every lookup first checks the header and then checks
// each token, name and length against the end of the structure block, so a
// malformed blob yields "not found" (0 or null) and nothing is read outside
// totalsize. The blob itself must be readable for totalsize bytes.
#pragma once

#include "drevalcore/rt/types.h"

// The console UART that /chosen "stdout-path" names.
enum UartKind : uint32_t { UART_NONE = 0, UART_PL011 = 1, UART_16550 = 2 };

struct UartInfo {
  uint32_t kind;   // UartKind
  uint64_t base;   // CPU address of the register window
  uint32_t shift;  // register n lies at base + (n << shift)
  uint32_t width;  // register width in bytes (1 or 4)
};

// 1 when the header is sound: magic, totalsize >= 40, both blocks inside it.
int32_t fdt_check_header(uint64_t dtb);
// 1 when the structure block is a whole number of tokens ending in the end token.
int32_t fdt_has_end_token(uint64_t dtb);
// The root node's body, or null.
const uint8_t* fdt_root_node(uint64_t dtb);

// The value and length of the node's own property `name`, or null.
const uint8_t* fdt_get_prop(uint64_t dtb, const uint8_t* node, const char* name, uint32_t* len_out);
// The property's value when it is exactly 4 bytes long, else `def`.
uint32_t fdt_prop_u32(uint64_t dtb, const uint8_t* node, const char* name, uint32_t def);

// The first node in document order whose "compatible" list holds `compatible`.
const uint8_t* fdt_find_compatible(uint64_t dtb, const char* compatible);
// The child of `node` after `prev` (its first child when prev is null), or null.
const uint8_t* fdt_next_child(uint64_t dtb, const uint8_t* node, const uint8_t* prev);
// The child whose whole name is the `len` characters at `name`, or null.
const uint8_t* fdt_find_child(uint64_t dtb, const uint8_t* node, const char* name, uint32_t len);

// CPU address of "reg" entry `index` of the first enabled node (not the root)
// with that compatible string, translated through the buses above it.
int32_t fdt_compat_reg_address(uint64_t dtb, const char* compatible, uint32_t index,
                               uint64_t* address_out);
// The UART /chosen "stdout-path" leads to: 1 and `out` filled, else 0.
int32_t fdt_find_console_uart(uint64_t dtb, UartInfo* out);

// Lookups the system does not use today.
// The first property of that name anywhere in the tree, or null.
const uint8_t* fdt_find_first_prop(uint64_t dtb, const char* name, uint32_t* len_out);
// That property's value when it is exactly 4 bytes long, else `def`.
uint32_t fdt_first_prop_u32(uint64_t dtb, const char* name, uint32_t def);
// The first node whose "device_type" is `type`, or null.
const uint8_t* fdt_find_device_type(uint64_t dtb, const char* type);
// The first node named `name` or `name@<unit address>`, or null.
const uint8_t* fdt_find_node_by_name(uint64_t dtb, const char* name);
