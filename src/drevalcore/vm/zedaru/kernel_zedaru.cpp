// Kernel-Zedaru messages: pending queues, sending, publishing and delivery.
//
// kh_send is the single entry for every message: it holds a slot for the
// sender, fills it, queues the slot's index for the receiver and marks the
// receiver ready. kh_deliver runs in the receiver's own turn and is called
// after every word at low interpreter nesting, so it answers on one counter
// test while nothing is queued anywhere.
//
// Queues of identities the VM registry knows stay theirs for the life of the
// system. An identity without a registry record (a synthetic receiver) has a
// queue only while messages wait in it: the pop that empties it gives the
// queue back. Every waiting message holds one of the 32 slots, so such
// receivers hold at most 32 queues, each no longer than a message waits in it.
#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/artemis/artemis_log.h"
#include "kernel_zedaru.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "engine/stadium.h"
#include "forth/vm.h"


namespace {

constinit KhQueue* queues = nullptr;
constinit uint64_t queue_capacity = 0;

// The run-in-turn rule: the VM now inside the outer interpreter, at
// global nesting below 2, or not interpreting while current (or none is).
bool may_receive_now(VM* vm) {
  if (vm->interpret_depth > 0) return vm_interpreting() == vm && vm_interpret_nesting() < 2;
  VM* current = vm_current();
  return !current || current == vm;
}

void print_console_ledger(VM* vm) {
  uint64_t held = 0, pulled = 0, returned = 0, consumed = 0;
  kh_ledger_get(&held, &pulled, &returned, &consumed);
  char line[256];
  rt::snprintf(line, sizeof line,
               "Kernel-Zedaru CONSOLE-CMD-EVENT (real, Stage D): ledger held=%llu pulled=%llu returned=%llu "
               "consumed=%llu stadium_conserved(self)=%s",
               held, pulled, returned, consumed, stadium_conserved(vm->identity) ? "true" : "FALSE");
  console_println(line);
}

}  // namespace

int32_t kh_queues_init() {
  uint64_t n = stadium_slot_count();
  if (n == 0 || n > ~0ull / sizeof(KhQueue)) return -1;
  KhQueue* table = static_cast<KhQueue*>(kmalloc(n * sizeof(KhQueue)));
  if (!table) return -1;
  rt::memset(table, 0, n * sizeof(KhQueue));
  if (queues) kfree(queues);
  queues = table;
  queue_capacity = n;
  kh_queued_total = 0;
  vm_fleet_hooks.deliver = kh_deliver;
  console_print("Kernel-Zedaru: ");
  console_print_u64(n);
  console_println(" pending-queue slots");
  return 0;
}

KhQueue* kh_queue_find(VmId id) {
  for (uint64_t i = 0; queues && i < queue_capacity; i++)
    if (queues[i].in_use && vm_id_equal(queues[i].owner, id)) return &queues[i];
  return nullptr;
}

KhQueue* kh_queue_get(VmId id) {
  KhQueue* q = kh_queue_find(id);
  if (q) return q;
  for (uint64_t i = 0; queues && i < queue_capacity; i++) {
    if (queues[i].in_use) continue;
    q = &queues[i];
    rt::memset(q, 0, sizeof(KhQueue));
    q->owner = id;
    q->in_use = 1;
    return q;
  }
  return nullptr;
}

int32_t kh_queue_push(KhQueue* queue, int32_t slot_index) {
  if (!queue || queue->count >= KH_QUEUE_RING) return -1;
  queue->ring[(queue->head + queue->count) % KH_QUEUE_RING] = slot_index;
  queue->count++;
  kh_queued_total++;
  return 0;
}

KhMessage* kh_queue_peek(VmId id) {
  KhQueue* q = kh_queue_find(id);
  if (!q || q->count == 0) return nullptr;
  int32_t index = q->ring[q->head % KH_QUEUE_RING];
  if (index < 0 || static_cast<uint32_t>(index) >= KH_SLOT_COUNT) return nullptr;
  return &kh_slots[index];
}

int32_t kh_queue_pop(VmId id) {
  KhQueue* q = kh_queue_find(id);
  if (!q || q->count == 0) return -1;
  q->head = (q->head + 1) % KH_QUEUE_RING;
  q->count--;
  if (kh_queued_total) kh_queued_total--;
  if (q->count == 0 && !capsule_vm_find(q->owner)) rt::memset(q, 0, sizeof(KhQueue));
  return 0;
}

int32_t kh_queued_count(VmId id) {
  KhQueue* q = kh_queue_find(id);
  return q ? static_cast<int32_t>(q->count) : 0;
}

int32_t kh_send(VmId sender, VmId receiver, uint32_t type, uint32_t channel, const void* text, uint64_t length) {
  if (length > KH_PAYLOAD_MAX || (length && !text)) return -1;
  KhMessage* m = nullptr;
  if (kh_hold(sender, &m) != 0) return -1;
  if (length) rt::memcpy(m->payload, text, length);
  m->payload_ptr = m->payload;
  m->type = type;
  m->sender = sender;
  m->receiver = receiver;
  m->length = static_cast<uint32_t>(length);
  m->channel = channel;
  KhQueue* q = kh_queue_get(receiver);
  if (!q || kh_queue_push(q, kh_slot_index(m)) != 0) {
    kh_release(m);
    return -1;
  }
  switch_signal_mark_ready(receiver);
  return 0;
}

int32_t kh_send_empty(VmId sender, VmId receiver) {
  return kh_send(sender, receiver, KH_MSG_EMPTY, 0, nullptr, 0);
}

int32_t kh_publish(VmId sender, int32_t channel, uint32_t type, const void* text, uint64_t length) {
  const KhChannel* c = kh_channel_get(channel);
  if (!c || length > KH_PAYLOAD_MAX) return -1;
  int32_t sent = 0;
  for (uint64_t i = 0; i < c->member_count; i++)
    if (kh_send(sender, c->members[i], type, static_cast<uint32_t>(channel), text, length) == 0) sent++;
  return sent;
}

int32_t kh_deliver(VM* vm) {
  if (!vm) return -1;
  if (kh_queued_total == 0) return 0;
  KhMessage* m = kh_queue_peek(vm->identity);
  if (!m) return 0;
  if (!may_receive_now(vm)) {
    console_println("Kernel-Zedaru: message held -- its VM is not the one running");
    return 0;
  }
  if (m->type == KH_MSG_LOG_RECORDS) {
    kh_queue_pop(vm->identity);
    artemis_log_unpack(vm, m->sender, m->payload, m->length);
    kh_release(m);
    return 1;
  }

  // The text runs as a line of its own; the VM's line, modes and flags come
  // back afterwards, so a failing message leaves no error flag behind.
  InputLine saved_input = vm->input;
  uint32_t saved_compile = vm->compile_flag;
  uint32_t saved_error = vm->error;
  uint32_t saved_abort = vm->abort_flag;
  if (m->type == KH_MSG_CONSOLE_CMD) print_console_ledger(vm);

  kh_queue_pop(vm->identity);
  // A full 1024-byte payload has no NUL of its own in the slot.
  char text[KH_PAYLOAD_MAX + 1];
  uint32_t n = m->length > KH_PAYLOAD_MAX ? KH_PAYLOAD_MAX : m->length;
  rt::memcpy(text, m->payload, n);
  text[n] = 0;
  vm->compile_flag = 0;
  // Flags left by the word that ran before would stop the text unrun and be
  // taken for its own failure.
  vm->error = 0;
  vm->abort_flag = 0;
  vm_interpret(vm, text);
  bool failed = vm->error != 0;
  vm->input = saved_input;
  vm->compile_flag = saved_compile;
  vm->error = saved_error;
  vm->abort_flag = saved_abort;
  kh_release(m);
  return failed ? -1 : 1;
}

