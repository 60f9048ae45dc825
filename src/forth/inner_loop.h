// The inner interpreter's two loops and the steps they share.
//
// execute_colon_word runs a colon body in one of two loops whose observable
// behaviour is the same (results, error flags and texts, heat, Stadium,
// rolling-window and profiler hook calls, ACL checks, IP and token checks,
// nesting limits, message delivery and preemption points):
//
// - The checked loop (inner_interpreter.cpp) does the per-word order below
//   for every cell, as one C call per nested colon word. It is the
//   reference, and it is what runs while any per-word hook is on.
// - The fast loop (inner_fast_loop.cpp) runs a whole call tree of colon and
//   DEFER words in one C frame, on a frame stack of its own, with the IP and
//   the stack indices in registers and computed-goto dispatch. It validates a
//   body cell once (the shadow below) and runs the common primitives from its
//   own copies while their handlers could not fail. Whatever it cannot do
//   exactly the checked way it hands to the checked step for that one word:
//   the checked loop can take over at any word boundary, and it does for
//   every word while a hook is on.
//
// The per-word order (one body cell whose token is w):
//   begin    heat touch of w (heat + 1, engine stamps and decay, the Stadium
//            patron step), rolling-window record;
//            the IP is pushed (return-stack overflow ends the chain), W := w,
//            profiler call count; a token that is no live header ends the
//            chain with its report; the ACL gate;
//   handler  profiler enter, the handler, then: when w still lives the
//            temperature (engine on) and profiler exit;
//   end      words executed + 1, W := the body's word, the 256-word
//            heartbeat count; at interpreter nesting 1 or less one queued
//            message is delivered and the preemption point runs; the error,
//            abort and exit flags end the body; the next IP comes from the
//            return stack and is checked.
// The per-word hook points. The adaptive engine's per-word work belongs in
// "begin" and "end":
// - checked loop: vm_heat_touch (begin) and inner_step_after_handler (end);
// - fast loop (inner_fast_loop.cpp): ENTER (each op's first test: its mark,
//   begin_slow when stale), BEGIN_WORD (heat + 1 and the ACL countdown, once
//   the op's own test passed) and END_WORD (the previous word, the heartbeat
//   countdown, the next cell); the plain EXIT return does begin and end of
//   the called word itself. Work that is the same for a whole stretch of
//   inline words (a stamp, a clock read) goes at "resume", where the gates
//   are tested and the generations start; code called from the loop runs
//   between SYNC and RELOAD (or a resume), so that no register value lives
//   across a call. The ACL generation outlives plain heartbeats (see
//   INNER_ACL_BEATS) while the engine is off: heartbeat work that changes
//   ACL fields must end it.
// The fast loop is instantiated with and without the engine (and with and
// without patrons). With it, an entry's decay (when its stamp differs from
// the heat clock) and time stamps are done once per stretch, in begin_slow
// where the entry is marked (engine_word_stamp; a new generation at every
// resume, since each heartbeat moves the clock); BEGIN_CALL records a colon
// or DEFER call into the window, and the end of a word run inline records it
// and steps its temperature (engine_word_finish; the step is skipped at the
// temperature's top fixed point, which a marked entry only reaches with a
// heat that keeps it there); a called word's return steps its temperature
// and stamps it (engine_call_end). A window record inline is the id stored
// at the ring's position, held in the loop's locals; the window's position
// and the records' counts (total, warm-up, the size check's count) are
// written for the whole stretch at SYNC (engine_window_settle), before any
// other code can read the window. The heat clock, the host time (one read of
// the VM host's monotonic counter, no system call, or the one the plain
// heartbeat before made) and the recording window are taken at "resume",
// once per stretch of inline words.
#pragma once

#include "engine/stadium_word_view.h"
#include "vm.h"

// One running colon body: the checked loop keeps it on the C stack, the fast
// loop on its frame stack.
struct InnerFrame {
  DictEntry* self;        // the colon word whose body runs
  DictEntry* prev;        // the last word run in this body (bad-cell reports)
  DictEntry* via;         // fast loop: the DEFER word that called self (when its frees says so)
  uint64_t frees;         // fast loop: the caller's vm->frees when it called self, and flags
  int32_t rsp_at_entry;   // the return stack is cut back to this on the way out
  int32_t call_depth;     // fast loop: vm->call_depth and vm->colon_depth while this body runs
  int32_t colon_depth;
};

enum InnerStep : uint32_t { STEP_NEXT = 0, STEP_LEAVE = 1 };

// The whole checked step of one cell: w was read from the cell before ip
// (live: w is a live header of this VM). STEP_NEXT leaves the next IP in ip.
// stadium_done: the fast loop has made this execution's Stadium touch.
InnerStep inner_step_word(VM* vm, InnerFrame& f, DictEntry* w, bool live, const UCell*& ip,
                          bool stadium_done = false);
// "handler" after the handler of w returned, and the first part of "end"
// (words executed, W, previous word); frees is vm->frees before the handler.
void inner_step_after_handler(VM* vm, InnerFrame& f, DictEntry* w, uint64_t frees);
// The rest of "end": heartbeat count, delivery and preemption, flags, the
// next IP popped from the return stack and checked.
InnerStep inner_step_tail(VM* vm, InnerFrame& f, const UCell*& ip);
// inner_step_tail after the heartbeat count.
InnerStep inner_step_rest(VM* vm, InnerFrame& f, const UCell*& ip);
// Leaving a body on any way out: the return stack cut back, depths - 1.
void inner_frame_leave(VM* vm, const InnerFrame& f);

// ---- The fast loop's per-VM tables ---------------------------------------------
// The shadow holds, for each cell of dictionary space, the token last found
// to be a live header there (or &inner_unvalidated) and the code of its op in
// the fast loop that found it; a cell is run without the live-set probe, and
// straight from that code, while its content equals its shadow entry. Headers
// are only ever freed by vm_dictionary_free_down_to, which counts vm->frees,
// and the handler of an existing header only changes with vm->handler_changes
// counted: when either count moves, the shadow is reset, so no store into VM
// memory needs a hook (a changed cell no longer matches and is validated
// again). The last two entries (the cells at VM_DICT_LIMIT and after it) are
// never validated.
constexpr uint64_t INNER_SHADOW_CELLS = VM_DICT_LIMIT / 8 + 2;
// Every frame, a fast loop's first or one for a call it makes itself, stands
// for at least one level of vm->call_depth, which stays below
// VM_MAX_CALL_DEPTH: the frame stack cannot overflow.
constexpr uint32_t INNER_FRAMES = static_cast<uint32_t>(VM_MAX_CALL_DEPTH) + 2;
// Between two resumes the fast loop counts at most 256 words and holds at
// most VM_MAX_CALL_DEPTH calls open, each of which counts down at most two
// TTLs: an entry whose TTL is above this margin cannot run out meanwhile.
constexpr uint32_t INNER_ACL_MARGIN = 65536;
// A generation lasts from one resume to the next, except that it is kept
// across up to INNER_ACL_BEATS plain heartbeats in a row (the tail ran no
// handler, delivered nothing and switched to no other VM, and neither the
// shadow nor the patron memo had to start again): heartbeat work that may
// change an entry's acl_ttl or acl_allow must end the generation (next_acl_gen).
constexpr uint32_t INNER_ACL_BEATS = 64;
static_assert(INNER_ACL_MARGIN > 256 * (INNER_ACL_BEATS + 1) + 4 * VM_MAX_CALL_DEPTH,
              "the margin covers one generation");

struct InnerShadow {
  DictEntry* xt;
  const void* code;
};

struct VmFastState {
  InnerShadow* shadow;          // INNER_SHADOW_CELLS entries
  uint32_t shadow_kind;         // the loop (1 + patrons + 2 x engine) whose code is in it, 0 none yet
  uint64_t shadow_frees;        // vm->frees when the shadow was last reset
  uint64_t shadow_handlers;     // vm->handler_changes then
  uint64_t shadow_hi;           // entries at and above this index are all unvalidated
  InnerFrame* frames;           // INNER_FRAMES frames, shared by nested fast loops
  uint32_t frame_top;           // frames in use
  // An entry whose patron_seen equals patron_gen has a Stadium touch that
  // changes nothing while the Stadium's epoch, the heat clock and the
  // identity are still those recorded with the generation.
  uint32_t patron_gen;
  // acl_seen == acl_gen: the entry's TTL was above INNER_ACL_MARGIN and its
  // allow flag set when this generation began (a new one at every resume).
  uint32_t acl_gen;
  uint32_t acl_beats;           // plain heartbeats the ACL generation may still be kept across
  uint32_t at_beat;             // the next resume follows a heartbeat whose tail began ...
  uint64_t beat_hooks;          // ... with this many fleet hook calls made
  uint64_t patron_epoch;
  uint64_t patron_clock;
  VmId patron_ident;
  // The identity's word row, held for the fast loop's own patron touches:
  // good while view_ok and stadium_epoch equals view_epoch (an identity
  // change clears view_ok).
  StadiumWordView view;
  uint64_t view_epoch;
  uint32_t view_ok;
  uint64_t exec_end;            // a running fast loop's words executed when its countdown ends
  DictEntry* touched;           // the entry whose Stadium touch the fast loop made for this execution
  // The engine's heat clock, host time and recording window for the
  // running stretch of inline words (read at each resume).
  uint64_t engine_clock;
  uint64_t engine_now;
  RollingWindow* engine_window;
  uint32_t engine_position;     // the window's position when its bookkeeping was last made
  uint64_t engine_slope;        // the decay slope, 0 while the learner has decay off
  uint32_t engine_steady;       // temperatures from here up need no step (0x10000 while the window records)
  uint64_t runs;                // fast-loop entries
  uint64_t checked_steps;       // words the fast loop handed to the checked step
};

// The marker in unvalidated shadow entries: a header that is never live.
extern DictEntry inner_unvalidated;

// Allocates and frees a VM's fast-loop tables (vm_init, vm_destroy); without
// them the VM runs the checked loop only.
void inner_fast_init(VM* vm);
void inner_fast_free(VM* vm);
// Runs the body of self at VM address body in the fast loop (the entry
// checks of execute_colon_word are done).
void inner_fast_run(VM* vm, DictEntry* self, uint64_t body);
