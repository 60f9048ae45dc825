// Kernel-Zedaru: the kernel's message transport between v3 VMs.
//
// kh_send puts a text of at most 1024 bytes into one of the 32 held message
// slots (kernel_zedaru_hold.h), queues the slot's index on the receiver's
// pending queue and marks the receiver ready. The receiver gets it later, in
// its own context: the inner interpreter offers the running VM one message
// after each word at interpreter nesting 1 or less, and a VM's native context
// drains its queue when it is switched to. Delivery interprets the text as
// Forth in the receiver; type 10 (log records) goes to the Artemis log.
//
// The per-word cost is one load while nothing waits: the inner interpreter
// first asks kh_any_queued(), an inline read of the system-wide queued count.
//
// Rules: queues (one per VM quota slot, made by kh_queues_init) are taken by
// the first send to an identity; an identity with a VM registry record keeps
// its queue for the life of the system, any other gives it back when its last
// message is popped. A VM
// receives only in turn: while it is the VM inside the outer interpreter at
// global nesting below 2, or while it is not interpreting and is the current
// VM (or none is). The message is popped before its text runs and released
// after, and a failing text leaves no error flag behind in the receiver.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_fleet.h"
#include "kernel_zedaru_channels.h"
#include "kernel_zedaru_hold.h"
#include "forth/vm_id.h"

struct VM;

// Message types (a plain number; there is no registry of types).
constexpr uint32_t KH_MSG_CONSOLE_CMD = 7;            // a console line relayed to a "~user" VM
constexpr uint32_t KH_CONSOLE_CMD_EVENT = KH_MSG_CONSOLE_CMD;
constexpr uint32_t KH_MSG_BLK_ATTACH = 9;             // Artemis's reply to a storage attach
constexpr uint32_t KH_MSG_LOG_RECORDS = 10;           // packed log records for Artemis
constexpr uint32_t KH_MSG_EMPTY = 20;                 // empty message, channel-open request
constexpr uint32_t KH_MSG_CHANNEL_OPENED = 21;
constexpr uint32_t KH_MSG_CHANNEL_OPENED_PEER = 22;
constexpr uint32_t KH_MSG_CHANNEL_REFUSED = 23;

constexpr uint32_t KH_QUEUE_RING = 32;
constexpr uint32_t KH_CHUNK_HEADER_SIZE = 12;
constexpr uint32_t KH_CHUNK_DATA = KH_PAYLOAD_MAX - KH_CHUNK_HEADER_SIZE;  // 1012

// The pending queue of one VM: a ring of message-slot indexes.
struct KhQueue {
  VmId owner;
  uint32_t in_use;
  int32_t ring[KH_QUEUE_RING];
  uint64_t head;   // oldest entry, 0..31
  uint64_t count;  // 0..32
};

// The first 12 bytes of a chunk message's payload (little-endian).
struct KhChunkHeader {
  uint32_t message_id;
  uint32_t index;  // 0-based
  uint32_t last;   // nonzero on the chunk with the highest index
};
static_assert(sizeof(KhChunkHeader) == KH_CHUNK_HEADER_SIZE, "chunk header is 12 bytes");

inline bool kh_any_queued() { return kh_queued_total != 0; }

// Allocates one zeroed queue per quota slot and prints the "pending-queue
// slots" line; 0, or -1 (no slots or no memory). Once, after kh_channels_init.
int32_t kh_queues_init();

// Queues a message for the receiver and marks it ready; 0, or -1 when refused
// (nothing stays held then).
int32_t kh_send(VmId sender, VmId receiver, uint32_t type, uint32_t channel, const void* text, uint64_t length);
// kh_send of an empty type-20 message on channel 0.
int32_t kh_send_empty(VmId sender, VmId receiver);
// Sends to every member of the channel in member order; the number of sends
// that succeeded, or -1 when the channel is not open or the text too long.
int32_t kh_publish(VmId sender, int32_t channel, uint32_t type, const void* text, uint64_t length);
// Messages queued for the identity (0 without a queue).
int32_t kh_queued_count(VmId id);

// The identity's in-use queue, or null.
KhQueue* kh_queue_find(VmId id);
// The identity's queue, taking and zeroing the lowest free one when it has
// none; null when every queue is taken.
KhQueue* kh_queue_get(VmId id);
// Appends a slot index; 0, or -1 when the ring is full.
int32_t kh_queue_push(KhQueue* queue, int32_t slot_index);
// The oldest queued message, or null.
KhMessage* kh_queue_peek(VmId id);
// Drops the oldest entry (its slot stays held); 0, or -1 without a queue or
// when empty. Emptying the queue of an identity without a registry record
// frees the queue.
int32_t kh_queue_pop(VmId id);

// Delivers at most one queued message to the VM when it may run it now.
// 1 delivered, 0 nothing delivered, -1 no VM or the text set the error flag.
int32_t kh_deliver(VM* vm);

// Opens a channel for requester and responder when allowed and tells the
// requester (types 21 then 22); else tells it type 23. The channel id, or -1.
int32_t kh_channel_negotiate(VmId responder, VmId requester, int32_t allow);
// Closes the channel when the identity is a member and it is not channel 0;
// the close's result, else -1.
int32_t kh_channel_close_member(VmId id, int32_t channel);
// Asks the VM's word ZEDARU-CHANNEL-OPEN? about the requester; 1 allow, 0 refuse.
int32_t kh_channel_policy(VM* vm, VmId requester);

// Chunks needed for n bytes: (n + 1011) / 1012.
uint64_t kh_chunk_count(uint64_t n);
// Joins n (1..32) chunk messages in any order into out; 0 with *out_length
// set, or -1 with nothing stored.
int32_t kh_chunk_reassemble(KhMessage* const* messages, uint32_t n, uint8_t* out, uint64_t capacity,
                            uint64_t* out_length);

