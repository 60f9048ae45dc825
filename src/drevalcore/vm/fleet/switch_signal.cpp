// Switch signals: the slot table, the interrupt tick and the foreground's
// edits.
//
// The shield: a foreground edit sets `editing` before it touches the table
// and clears it after. A tick that finds it set only counts itself in
// `held_ticks` (written by the interrupt alone) and returns; the foreground,
// before it clears the flag, runs every held tick itself (counting them in
// `replayed_ticks`, written by the foreground alone). A tick that slips in
// between the last replay and the clearing is caught by the re-check after
// it. So the table is only ever changed by one side at a time and every tick
// takes effect, at the latest when the edit ends. Single-core system: plain
// 32-bit loads and stores with compiler fences suffice.
#include "switch_signal.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "engine/stadium.h"
#include "forth/vm.h"

namespace {

struct Table {
  SwitchSignal* slots;
  uint32_t capacity;
  uint32_t count;             // slots 0..count-1 are used
  int32_t current;            // slot seen running at the last tick, -1 at start
  uint32_t ticks_since_switch;
  uint64_t switches;
  uint32_t pending;
  VmId target;
};

constinit Table table = {nullptr, 0, 0, -1, 0, 0, 0, {~0ull, ~0ull}};
constinit volatile uint32_t editing = 0;
constinit volatile uint32_t held_ticks = 0;
constinit uint32_t replayed_ticks = 0;

inline void fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

int32_t slot_of(VmId id) {
  for (uint32_t i = 0; i < table.count; i++)
    if (vm_id_equal(table.slots[i].vm, id)) return static_cast<int32_t>(i);
  return -1;
}

void set_pending(VmId id) {
  table.target = id;
  fence();
  table.pending = 1;
  vm_gate_raise(VM_GATE_SWITCH);
}

void clear_pending() {
  table.pending = 0;
  vm_gate_clear(VM_GATE_SWITCH);
  fence();
}

// One tick's work on the table; only ever run by one side at a time.
int32_t tick_step() {
  VM* vm = vm_current();
  if (!vm) return -1;
  int32_t running = slot_of(vm->identity);
  if (running < 0) return -1;
  table.current = running;
  table.ticks_since_switch++;
  for (uint32_t i = 0; i < table.count; i++) {
    SwitchSignal& s = table.slots[i];
    if (static_cast<int32_t>(i) == running) {
      s.ticks_since_run = 0;
      s.ready = 0;
    } else {
      s.ticks_since_run++;
    }
  }
  if (table.pending) return running;
  for (uint32_t i = 0; i < table.count; i++) {
    const SwitchSignal& s = table.slots[i];
    if (static_cast<int32_t>(i) != running && s.ticks_since_run >= SWITCH_SIGNAL_THRESHOLD && s.ready) {
      set_pending(s.vm);
      break;
    }
  }
  return running;
}

void edit_begin() {
  editing = 1;
  fence();
}

void edit_end() {
  for (;;) {
    while (replayed_ticks != held_ticks) {
      replayed_ticks++;
      tick_step();
    }
    fence();
    editing = 0;
    fence();
    if (replayed_ticks == held_ticks) return;
    editing = 1;  // a tick was held after the last replay: run it too
    fence();
  }
}

}  // namespace

int32_t switch_signal_init() { return switch_signal_init_slots(stadium_slot_count()); }

int32_t switch_signal_init_slots(uint64_t capacity) {
  if (capacity > 0xFFFFFFFFull) capacity = 0;
  vm_fleet_hooks.preempt = vm_preempt_point;
  edit_begin();
  rt::free(table.slots);
  table.slots = capacity ? static_cast<SwitchSignal*>(rt::calloc(capacity, sizeof(SwitchSignal))) : nullptr;
  table.capacity = table.slots ? static_cast<uint32_t>(capacity) : 0;
  table.count = 0;
  table.current = -1;
  table.ticks_since_switch = 0;
  table.switches = 0;
  table.target = vm_id_none();
  clear_pending();
  for (uint32_t i = 0; i < table.capacity; i++) table.slots[i] = SwitchSignal{vm_id_none(), 0, 0};
  edit_end();
  if (!table.slots) return -1;
  console_print("Switch-signal: ");
  console_print_u64(capacity);
  console_println(" slots");
  return 0;
}

int32_t switch_signal_add(VmId id) {
  edit_begin();
  int32_t i = slot_of(id);
  if (i < 0 && table.count < table.capacity) {
    i = static_cast<int32_t>(table.count);
    table.slots[i] = SwitchSignal{id, 0, 0};
    table.count++;
  }
  edit_end();
  return i;
}

int32_t switch_signal_find(VmId id) { return slot_of(id); }

int32_t switch_signal_remove(VmId id) {
  edit_begin();
  int32_t i = slot_of(id);
  if (i >= 0) {
    for (uint32_t j = static_cast<uint32_t>(i); j + 1 < table.count; j++) table.slots[j] = table.slots[j + 1];
    table.count--;
    table.slots[table.count] = SwitchSignal{vm_id_none(), 0, 0};
    if (table.pending && vm_id_equal(table.target, id)) clear_pending();
  }
  edit_end();
  return i < 0 ? -1 : 0;
}

int32_t switch_signal_tick() {
  if (editing) {
    held_ticks = held_ticks + 1;
    return -1;
  }
  return tick_step();
}

VmId switch_signal_take_pending() {
  if (!table.pending) return vm_id_none();
  // The tick writes the target only while nothing is pending.
  VmId target = table.target;
  clear_pending();
  return target;
}

int32_t switch_signal_ran(VmId id) {
  edit_begin();
  int32_t i = slot_of(id);
  if (i >= 0) {
    table.slots[i].ticks_since_run = 0;
    table.slots[i].ready = 0;
  }
  table.switches++;
  table.ticks_since_switch = 0;
  edit_end();
  return i;
}

int32_t switch_signal_mark_ready(VmId id) {
  edit_begin();
  int32_t i = slot_of(id);
  if (i >= 0) table.slots[i].ready = 1;
  edit_end();
  return i;
}

uint64_t switch_signal_switch_count() { return table.switches; }
uint32_t switch_signal_ticks_since_switch() { return table.ticks_since_switch; }
int32_t switch_signal_current_slot() { return table.current; }

uint32_t switch_signal_ticks_of_vm(VmId id) {
  int32_t i = slot_of(id);
  return i < 0 ? 0 : table.slots[i].ticks_since_run;
}

uint32_t switch_signal_count() { return table.count; }
uint32_t switch_signal_capacity() { return table.capacity; }

uint32_t switch_signal_ticks_of_slot(int32_t i) {
  if (i < 0 || static_cast<uint32_t>(i) >= table.count) return 0;
  return table.slots[i].ticks_since_run;
}

