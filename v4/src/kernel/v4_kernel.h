// The kernel's side of v4: the storage of the mesh (16 places, 64 wire
// queues, the system node and Hera as static nodes, a record of each
// per-place kind), the one V4Host with the kernel's callbacks, the start of
// the engine, the Stadium feed, and the console.
//
// The start-up calls v4_start once, then v4_feed_stadium, then
// v4_console_loop, which never returns. Large records are static: the kernel
// runs on a small stack.
#pragma once

#include "drevalcore/boot/boot_info.h"
#include "forth/vm_id.h"
#include "host/v4_host.h"

typedef int32_t (*V4DeviceStart)();

// The identity a v4 node is known by to the Stadium and the kernel: low half
// "NODE" in its top four bytes, high half the registry id.
constexpr uint64_t V4_NODE_TAG = 0x4E4F444500000000ull;
VmId node_identity(uint64_t id);

// Brings v4 up and returns when the machine is ready for the console; halts
// when the bring-up fails. devices may be null.
void v4_start(V4DeviceStart devices, const BootDisk* boot_disk);
void v4_feed_stadium();
// The same for a host of its own (the host tools), with the node id last
// fed from each of its places (V4_PLACES of them, 0 for none).
void v4_feed_stadium_from(V4Host* host, uint64_t* seen);
[[noreturn]] void v4_console_loop();
// One line into the console's line buffer: the count kept, or 1025.
int32_t v4_read_line();
const char* v4_line_buffer();
int32_t v4_send_line(const char* text, uint32_t length);
// The dump of Hera (with the line) and of every stopped node.
void v4_dump_nodes(const char* line, uint32_t length);
int32_t v4_heartbeat_sample(uint64_t* out);
V4Host* v4_kernel_host();

// The kernel's callbacks, named for the tests.
NodeState* v4_host_alloc_node(uint64_t user);
void v4_host_free_node(uint64_t user, NodeState* node);
void v4_host_node_died(uint64_t user, uint32_t place);
void v4_host_birth_parity(uint64_t user, uint32_t place, int64_t id, NodeState* node);
void v4_host_write(const char* text, uint32_t length);
int32_t v4_host_key();
void v4_host_kernel_word(NodeState* node, uint32_t number);
uint64_t v4_host_clock(uint64_t user);
void v4_host_word_forgotten(uint64_t user, uint32_t place, uint32_t account);
