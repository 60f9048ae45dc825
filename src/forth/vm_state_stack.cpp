// The VM state stack: frames of {rsp, exit flag, colon depth} saved around
// nested runs, in a kernel-heap array that starts at 8 frames and doubles.
#include "vm_state_stack.h"

#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "vm.h"

namespace {

constexpr int32_t STATE_STACK_FIRST = 8;
constexpr int32_t STATE_STACK_MAX = 1 << 24;  // far beyond any nesting the VMs allow

// Makes room for one more frame; false when the array cannot grow.
bool state_stack_grow(VmStateStack& s) {
  if (s.depth < s.capacity) return true;
  if (s.capacity >= STATE_STACK_MAX) return false;
  int32_t capacity = s.capacity == 0 ? STATE_STACK_FIRST : s.capacity * 2;
  auto* frames = static_cast<VmStateFrame*>(rt::malloc(static_cast<uint64_t>(capacity) * sizeof(VmStateFrame)));
  if (!frames) return false;
  if (s.frames) {
    rt::memcpy(frames, s.frames, static_cast<uint64_t>(s.depth) * sizeof(VmStateFrame));
    rt::free(s.frames);
  }
  s.frames = frames;
  s.capacity = capacity;
  return true;
}

}  // namespace

int32_t vm_state_push(VM* vm) {
  if (!vm) return 0;
  VmStateStack& s = vm->state_stack;
  // Once a push went unsaved, deeper pushes stay unsaved until it is popped,
  // so that every pop knows whether its push saved a frame.
  if (s.unsaved > 0 || !state_stack_grow(s)) {
    log_message(LOG_ERROR, "vm_state_push: allocation failed at depth %d", s.depth);
    s.unsaved++;
    return 0;
  }
  VmStateFrame& f = s.frames[s.depth];
  f.rsp = vm->rsp;
  f.exit_flag = vm->exit_flag;
  f.colon_depth = vm->colon_depth;
  s.depth++;
  if (s.deepest < s.depth) s.deepest = s.depth;
  return 1;
}

void vm_state_pop(VM* vm) {
  if (!vm) return;
  VmStateStack& s = vm->state_stack;
  if (s.unsaved > 0) {
    s.unsaved--;
    return;
  }
  if (s.depth <= 0) return;
  s.depth--;
  const VmStateFrame& f = s.frames[s.depth];
  vm->rsp = f.rsp;
  vm->exit_flag = f.exit_flag;
  vm->colon_depth = f.colon_depth;
}

void vm_state_stack_free(VM* vm) {
  if (!vm) return;
  rt::free(vm->state_stack.frames);
  vm->state_stack = VmStateStack{};
}
