// The VM state stack: saves a VM's interpreter state (return-stack top, exit
// flag, colon nesting depth) around a nested run in another VM or console, so
// that the caller continues exactly where it was.
//
// Use: vm_state_push(caller) before the nested run, vm_state_pop(caller) after
// it, always as a pair. The frame array lives in the kernel heap, starts with
// 8 frames on first use and doubles when full; vm_destroy frees it.
//
// Rules that hold:
// - A push that could not save its frame (allocation failed) is still counted,
//   as unsaved; its matching pop restores nothing. Once a push failed, deeper
//   pushes are unsaved too until the failed ones are popped, so unsaved frames
//   always sit on top of the saved ones.
// - A pop with nothing pushed does nothing.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

struct VmStateFrame {
  int32_t rsp;          // return-stack top index
  uint32_t exit_flag;
  int32_t colon_depth;
};

struct VmStateStack {
  VmStateFrame* frames;  // kernel heap, null until first use
  int32_t depth;         // frames in use
  int32_t capacity;      // frames allocated
  int32_t deepest;       // greatest depth reached
  int32_t unsaved;       // pushes on top of depth that saved nothing
};

// 1 when the frame was saved; 0 after "vm_state_push: allocation failed at
// depth %d" was logged at ERROR.
int32_t vm_state_push(VM* vm);
// Restores the newest saved frame; nothing for an unsaved push or depth 0.
void vm_state_pop(VM* vm);
// Frees the frame array and empties the stack.
void vm_state_stack_free(VM* vm);
