// The fast inner loop (see inner_loop.h for how it relates to the checked
// loop, whose behaviour it keeps exactly).
//
// One C frame runs a whole tree of colon and DEFER calls: a call pushes an
// InnerFrame on the VM's frame stack instead of recursing, with the same
// return-stack push, depth counts, nesting limits and cut-back on the way out.
// The IP, both stack indices, the executed-word count and the heartbeat
// countdown live in locals; they are written back (SYNC) before anything that
// is not this loop's own code runs, and read again (resume) after it. So do
// the top data cell (its stack slot is stale between SYNCs: pushes store the
// cell below, and an op that replaces the top stores nothing) and the body's
// previous word.
//
// A cell runs its token's op once the token matches the cell's shadow entry
// (validated once; see inner_loop.h), straight from the code kept there. Each
// op first tests everything its handler would test, plus what the checked
// loop tests around every word: the entry's mark (acl_seen) says, for the
// current generation, that its ACL gate is the plain case (a TTL that cannot
// run out before the next resume, allow set) and, with patrons on, that its
// Stadium touch changes nothing; the return stack has room for the IP
// (kept so between words). Only when all hold does the op change anything,
// doing exactly what the checked loop would have done. Any other case runs
// the checked step for that word (inner_step_word), which calls the real
// handler with the IP on the return stack where the handler can see it.
//
// Hooks that are off are tested at entry and after every checked step (every
// handler call), not per word (fast_gates_open). While any is on, or while
// the IP lies outside dictionary space, every word takes the checked step. So
// a kernel-Zedaru message queued or a switch requested by a handler is seen
// after that handler as before, but a switch requested by the timer tick
// during a run of inline words waits for the next handler call or for the
// 256-word heartbeat, at most 255 words later.
//
// The loop is instantiated for word patrons off and on. With patrons on, a
// word's Stadium touch is made only when it could change something (a valid
// patron whose row clock equals the heat clock, while the reservoir is at the
// floor, changes nothing): a per-entry memo mark (patron_seen) records that
// the touch is a no-op, and holds while the Stadium's epoch (stadium_changed),
// the heat clock and the VM's identity stay as they were. A touch that does
// change something is made in begin_slow. When it moved only its own patron
// and left the reservoir at the floor (the common case: the first touch of
// each word after the clock advanced, whose decay it draws back), every
// other mark still holds; after any other change every mark goes.
#include "drevalcore/rt/rt.h"
#include "vm_fleet.h"
#include "inner_loop.h"
#include "engine/engine_step.h"
#include "engine/profiler.h"
#include "word_source/core/control_flow_words.h"
#include "word_source/core/defining_words.h"

namespace {
constexpr DictEntry unvalidated_marker() {
  DictEntry e{};
  e.inner_op = INNER_TRAP;
  return e;
}
}  // namespace

constinit DictEntry inner_unvalidated = unvalidated_marker();

InnerOp inner_op_for(WordHandler h) {
  struct Row {
    WordHandler handler;
    InnerOp op;
  };
  static const Row kRows[] = {
      {execute_colon_word, INNER_COLON}, {defer_runtime, INNER_DEFER},   {constant_runtime, INNER_CONSTANT},
      {variable_runtime, INNER_VARIABLE}, {create_runtime, INNER_CREATE}, {rt_branch, INNER_BRANCH},
      {rt_zero_branch, INNER_ZBRANCH},   {rt_do, INNER_DO},              {rt_qdo, INNER_QDO},
      {rt_loop, INNER_LOOP},             {rt_plus_loop, INNER_PLOOP},    {rt_leave, INNER_LEAVE},
      {rt_unloop, INNER_UNLOOP},         {rt_i, INNER_I},                {rt_j, INNER_J},
      {rt_exit, INNER_EXIT},
  };
  for (const Row& r : kRows)
    if (r.handler == h) return r.op;
  return INNER_CALL;
}

void inner_fast_init(VM* vm) {
  if (!vm || vm->fast) return;
  auto* fs = static_cast<VmFastState*>(vm_host_alloc(vm, sizeof(VmFastState), 8));
  auto* shadow = static_cast<InnerShadow*>(vm_host_alloc(vm, INNER_SHADOW_CELLS * sizeof(InnerShadow), 16));
  auto* frames = static_cast<InnerFrame*>(vm_host_alloc(vm, INNER_FRAMES * sizeof(InnerFrame), 8));
  if (!fs || !shadow || !frames) {
    vm_host_free(vm, fs);
    vm_host_free(vm, shadow);
    vm_host_free(vm, frames);
    log_message(LOG_WARN, "vm_init: no memory for the fast inner loop; the checked loop runs");
    return;
  }
  rt::memset(fs, 0, sizeof *fs);
  fs->shadow = shadow;
  fs->shadow_kind = 0;  // the first fast loop fills the whole shadow before it reads any of it
  fs->shadow_frees = vm->frees;
  fs->shadow_handlers = vm->handler_changes;
  fs->frames = frames;
  fs->patron_gen = 1;
  vm->fast = fs;
}

void inner_fast_free(VM* vm) {
  if (!vm || !vm->fast) return;
  vm_host_free(vm, vm->fast->shadow);
  vm_host_free(vm, vm->fast->frames);
  vm_host_free(vm, vm->fast);
  vm->fast = nullptr;
}

namespace {

// Offsets with these bits clear are cell-aligned cells of dictionary space:
// the only cells the fast loop dispatches itself.
constexpr UCell FAST_RANGE_MASK = ~static_cast<UCell>(VM_DICT_LIMIT - 8);

// Marks a frame's frees snapshot (the count stays far below this bit) so that
// its return never takes the plain path: the first frame of a fast loop and
// the frame of a DEFER call.
constexpr uint64_t FRAME_SLOW = 1ull << 63;
// Marks the frame of a DEFER call: its via is the DEFER word (other frames
// leave via unwritten).
constexpr uint64_t FRAME_VIA = 1ull << 62;
static_assert((VM_DICT_LIMIT & (VM_DICT_LIMIT - 1)) == 0, "dictionary space is a power of two");

// Every entry that may hold a token back to unvalidated (all of them when the
// code in it is another loop's), with trap, the code of a cell holding the
// marker itself, in its code field.
void shadow_reset(VM* vm, VmFastState* fs, uint32_t kind, const void* trap) {
  uint64_t n = fs->shadow_kind == kind ? fs->shadow_hi : INNER_SHADOW_CELLS;
  for (uint64_t i = 0; i < n; i++) fs->shadow[i] = InnerShadow{&inner_unvalidated, trap};
  fs->shadow_hi = 0;
  fs->shadow_kind = kind;
  fs->shadow_frees = vm->frees;
  fs->shadow_handlers = vm->handler_changes;
}

// Every per-word hook the fast loop does not do itself is off, the flags
// that end a body are clear, and (patrons off) no Stadium touch could change
// anything: the fast loop may run words itself.
template <bool kPatrons, bool kEngine>
bool fast_gates_open(VM* vm) {
  const VmEngineState& es = vm->engine;
  if (vm_trace_on() || profiler_active()) return false;
  if (kEngine ? !es.engine_on : (es.engine_on || engine_recording_window(es))) return false;
  if (es.external_tick || es.words_since_tick > 255) return false;
  if (kh_queued_total != 0 || vm_switch_pending != 0) return false;
  if (vm->error || vm->abort_flag || vm->exit_flag || !vm->bootstrap_complete) return false;
  // While the ACL bypass is set every gate passes without a TTL step; and the
  // fast loop keeps room for one more IP on the return stack between words.
  if (vm->acl_bypass || vm->rsp >= VM_STACK_CELLS - 1) return false;
  if (!kPatrons && stadium_word_patrons_on(vm->identity)) return false;
  return true;
}

// A new memo generation; when the 32-bit count wraps, every entry's memo
// is cleared first, so an old mark can never pass for a new one.
uint32_t next_patron_gen(VM* vm, VmFastState* fs) {
  if (++fs->patron_gen == 0) {
    for (DictEntry* e = vm->latest; e; e = e->link) e->patron_seen = 0;
    fs->patron_gen = 1;
  }
  return fs->patron_gen;
}

// A new ACL generation, clearing every entry's mark when the count wraps.
uint32_t next_acl_gen(VM* vm, VmFastState* fs) {
  if (++fs->acl_gen == 0) {
    for (DictEntry* e = vm->latest; e; e = e->link) e->acl_seen = 0;
    fs->acl_gen = 1;
  }
  return fs->acl_gen;
}

// begin_slow's Stadium step for an entry whose memo mark is stale: the touch
// is made, and false returned when it changed nothing (the entry is marked).
// When it changed something (true): after a settled touch (only this word's
// patron and the reservoir moved, and the reservoir is back at the floor)
// every other mark still holds and this entry is marked too, for both its
// gates; after any other change every mark goes.
__attribute__((noinline)) bool patron_begin(VM* vm, VmFastState* fs, DictEntry* w) {
  uint64_t epoch = stadium_epoch;
  StadiumTouch t = stadium_word_touch_step(vm->identity, static_cast<uint32_t>(w->word_id), vm->engine.heat_clock);
  // The held view again, for this loop's next touches.
  fs->view_ok = stadium_word_view(vm->identity, &fs->view);
  fs->view_epoch = stadium_epoch;
  if (t == STADIUM_TOUCH_NOOP) {
    w->patron_seen = fs->patron_gen;
    return false;
  }
  fs->touched = w;
  if (t == STADIUM_TOUCH_SETTLED && epoch == fs->patron_epoch) {
    fs->patron_epoch = stadium_epoch;
    w->patron_seen = fs->patron_gen;
    w->acl_seen = fs->acl_gen;
    return true;
  }
  fs->patron_epoch = stadium_epoch;
  next_patron_gen(vm, fs);
  next_acl_gen(vm, fs);
  return true;
}

// The memo generation at a resume: a new one when anything a touch depends
// on may have changed since the last one began.
uint32_t patron_generation(VM* vm, VmFastState* fs) {
  if (stadium_epoch != fs->patron_epoch || vm->engine.heat_clock != fs->patron_clock ||
      !vm_id_equal(vm->identity, fs->patron_ident)) {
    if (!vm_id_equal(vm->identity, fs->patron_ident)) fs->view_ok = 0;
    fs->patron_epoch = stadium_epoch;
    fs->patron_clock = vm->engine.heat_clock;
    fs->patron_ident = vm->identity;
    return next_patron_gen(vm, fs);
  }
  return fs->patron_gen;
}

inline Cell wrap_add(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) + static_cast<UCell>(b)); }
inline Cell wrap_sub(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) - static_cast<UCell>(b)); }
inline Cell flag(bool b) { return b ? -1 : 0; }

// Keeps a cell in a general register: two neighbouring cells that were
// stored one by one and are then loaded as one vector cannot be forwarded
// from the store buffer, a stall that costs more than the op.
#define KEEP_SCALAR(x) __asm__("" : "+r"(x))

// Each op ends in its own dispatch jump, which predicts far better than one
// shared jump: GCC must not merge those tails.
#if defined(__GNUC__) && !defined(__clang__)
#define FAST_LOOP_CODEGEN __attribute__((optimize("no-crossjumping", "no-gcse", "no-tree-slp-vectorize")))
#else
#define FAST_LOOP_CODEGEN
#endif

template <bool kPatrons, bool kEngine>
FAST_LOOP_CODEGEN void fast_loop(VM* vm, VmFastState* fs, DictEntry* self, uint64_t body) {
  static void* const kOps[INNER_OP_COUNT] = {
#define INNER_OP_LABEL(name) &&L_##name,
      INNER_OP_LIST(INNER_OP_LABEL)
#undef INNER_OP_LABEL
  };
  // Each op again, after its mark test (begin_slow, once it made the touch).
  static void* const kGo[INNER_OP_COUNT] = {
#define INNER_OP_GO_LABEL(name) &&L_##name##_go,
      INNER_OP_LIST(INNER_OP_GO_LABEL)
#undef INNER_OP_GO_LABEL
  };
  constexpr int64_t TOP = VM_STACK_CELLS - 1;

  uint8_t* const mem = vm->memory;
  // The shadow entry of cell p is at sdelta + 2 p (16 bytes per 8-byte cell).
  const uintptr_t sdelta = reinterpret_cast<uintptr_t>(fs->shadow) - 2 * reinterpret_cast<uintptr_t>(mem);
  constexpr uint32_t KIND = 1 + (kPatrons ? 1 : 0) + (kEngine ? 2 : 0);
  VmEngineState& es = vm->engine;
  InnerFrame* const frames = fs->frames;
  InnerFrame* const base = frames + fs->frame_top;
  InnerFrame* fr = base;

  // ip is the cell of the word being run; the next cell is ip + 1.
  const UCell* ip = reinterpret_cast<const UCell*>(reinterpret_cast<UCell>(mem) + body - 8);
  DictEntry* w = nullptr;
  int64_t dsp = 0, rsp = 0;
  // One countdown serves both word counts: left words remain until the
  // heartbeat, and words executed = exec_end - left.
  uint32_t left = 0;
  uint32_t agen = 0;
  const UCell* sip = nullptr;  // the IP handed to the checked steps (ip stays in a register)
  InnerStep r = STEP_NEXT;
  const UCell* target = nullptr;
  Cell a = 0, b = 0;
  Cell tos = 0;  // the top cell while dsp >= 0 (vm->ds[dsp] holds it only after SYNC)
  DictEntry* prev = nullptr;  // the last word run in the body of fr
  uint32_t steady = 0;        // engine on: the stretch's engine_steady
  EngineRing ring{nullptr, 0};  // engine on: the stretch's recording ring

  *fr = InnerFrame{self, nullptr, nullptr, FRAME_SLOW, vm->rsp, 0, 0};
  fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
  fs->runs++;
  vm->colon_depth++;
  vm->call_depth++;
  // From here the frames hold the depths (SYNC writes them back).
  fr->call_depth = vm->call_depth;
  fr->colon_depth = vm->colon_depth;

  // An aligned VM address of a whole cell: rotated right by 3, a misaligned
  // address has a high bit set, so one comparison tests both.
#define CELL_ADDR_OK(a) \
  (((static_cast<UCell>(a) >> 3) | (static_cast<UCell>(a) << 61)) <= (VM_MEMORY_SIZE - 8) / 8)
#define DATA_FIELD(e) (*reinterpret_cast<const Cell*>(reinterpret_cast<const uint8_t*>(e) + (e)->data_offset))
#define IN_FAST_RANGE(p) (((reinterpret_cast<UCell>(p) - reinterpret_cast<UCell>(mem)) & FAST_RANGE_MASK) == 0)
#define SHADOW_OF(p) (reinterpret_cast<const InnerShadow*>(sdelta + 2 * reinterpret_cast<uintptr_t>(p)))
#define DISPATCH()                                              \
  do {                                                          \
    w = reinterpret_cast<DictEntry*>(*++ip);                    \
    if (__builtin_expect(w != SHADOW_OF(ip)->xt, 0)) goto miss; \
    goto* SHADOW_OF(ip)->code;                                  \
  } while (0)
  // ip := the cell before p, so that the next dispatch runs p.
#define SET_NEXT(p) (ip = reinterpret_cast<const UCell*>(reinterpret_cast<UCell>(p) - 8))
  // Registers back into the VM record before other code runs.
#define SYNC()                                                     \
  do {                                                             \
    if (dsp >= 0) vm->ds[dsp] = tos;                               \
    vm->dsp = static_cast<int32_t>(dsp);                           \
    vm->rsp = static_cast<int32_t>(rsp);                           \
    es.words_executed = fs->exec_end - left;                       \
    es.words_since_tick = 256 - left;                              \
    vm->w = fr->self;                                              \
    fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;        \
    fr->prev = prev;                                               \
    vm->call_depth = fr->call_depth;                               \
    vm->colon_depth = fr->colon_depth;                             \
    if constexpr (kEngine) engine_window_settle(fs, ring);         \
  } while (0)
  // The checked step or tail for the word at ip, which take and give back
  // the next IP (sip).
#define STEP(call)    \
  do {                \
    sip = ip + 1;     \
    r = (call);       \
    SET_NEXT(sip);    \
  } while (0)
  // fast_word_begin, in two parts. ENTER, at the start of every op: the
  // entry's mark says that its ACL gate is the plain case (a TTL that cannot
  // run out in this generation, allow set) and, with patrons on, that its
  // Stadium touch changes nothing and (engine on) that its decay and stamps
  // are done for this stretch; else begin_slow. BEGIN_WORD, after the op has
  // computed what its test needs: the op's own precondition cond, then the
  // word's own share of the per-word step: heat + 1 and the ACL countdown
  // (BEGIN_CALL: and the engine's window record, which for the other words
  // comes at their end).
  // The IP's push needs no test: between words the return stack has room.
  // L_<op>_go is where begin_slow re-enters an op after making its touch.
#define ENTER(name)                                                                  \
  if (__builtin_expect(w->acl_seen != agen, 0)) goto begin_slow;                     \
  L_##name##_go:;
#define BEGIN_WORD(name, cond)                                                       \
  do {                                                                               \
    if (__builtin_expect(!(cond), 0)) goto call_w;                                   \
    w->acl_ttl--;                                                                    \
    w->execution_heat++;                                                             \
  } while (0)
#define BEGIN_CALL(name, cond)                                                       \
  do {                                                                               \
    BEGIN_WORD(name, cond);                                                          \
    if constexpr (kEngine) engine_word_record(w, ring);                             \
  } while (0)
  // fast_word_end: the engine's window record and temperature step, words
  // executed + 1, the previous word, the heartbeat countdown, then the next
  // cell.
#define END_WORD()                                     \
  do {                                                 \
    if constexpr (kEngine) engine_word_finish(w, ring, steady); \
    prev = w;                                          \
    if (__builtin_expect(--left == 0, 0)) goto beat;   \
    DISPATCH();                                        \
  } while (0)
  // The next IP of a taken branch: the operand cell plus its byte offset.
#define BRANCH_TARGET() reinterpret_cast<const UCell*>(reinterpret_cast<UCell>(ip + 1) + static_cast<UCell>(ip[1]))
  // The top cell is kept in tos only: a push stores the old top in its slot
  // (with the stack empty, in the unused last slot), a pop reads the new top.
  // (With the stack empty, dsp is -1 and tos takes the last slot: any value.)
#define PUSH(x)                                  \
  do {                                           \
    Cell pushed_ = (x);                          \
    vm->ds[dsp & (VM_STACK_CELLS - 1)] = tos;    \
    dsp++;                                       \
    tos = pushed_;                               \
  } while (0)
  static_assert((VM_STACK_CELLS & (VM_STACK_CELLS - 1)) == 0, "the stack index wraps by a mask");
#define POPPED() (tos = vm->ds[dsp & (VM_STACK_CELLS - 1)])

  // The checked tail at the 256th word, and what a plain heartbeat needs to
  // keep the generation.
#define BEAT_STEP()                      \
  do {                                   \
    fs->at_beat = 1;                     \
    fs->beat_hooks = vm_fleet_hook_calls; \
    STEP(inner_step_tail(vm, *fr, sip));  \
  } while (0)
  // The registers from the VM record again (after SYNC and other code).
#define RELOAD()                         \
  do {                                   \
    dsp = vm->dsp;                       \
    rsp = vm->rsp;                       \
    POPPED();                            \
    prev = fr->prev;                     \
    left = 256 - es.words_since_tick;    \
    agen = fs->acl_gen;                  \
    steady = fs->engine_steady;          \
    if constexpr (kEngine) ring = engine_window_start(fs, fs->engine_window); \
  } while (0)

resume:
  // The VM record holds the state; ip + 1 is a checked IP or the cell after one.
  // (The calls come before the registers are loaded, so that no register
  // value lives across a call.)
  if (fast_gates_open<kPatrons, kEngine>(vm) && IN_FAST_RANGE(ip + 1)) {
    fr->call_depth = vm->call_depth;
    fr->colon_depth = vm->colon_depth;
    fs->exec_end = es.words_executed + 256 - es.words_since_tick;
    // The ACL generation is kept after a plain heartbeat (INNER_ACL_BEATS);
    // with the engine on, a heartbeat moves the heat clock, and the marks
    // hold each entry's stamps for one stretch.
    bool plain_beat = fs->at_beat && vm_fleet_hook_calls == fs->beat_hooks;
    bool keep = !kEngine && plain_beat && fs->acl_beats != 0;
    fs->at_beat = 0;
    if (fs->shadow_kind != KIND || vm->frees != fs->shadow_frees || vm->handler_changes != fs->shadow_handlers) {
      shadow_reset(vm, fs, KIND, &&L_TRAP);
      keep = false;
    }
    if constexpr (kPatrons) {
      uint32_t pgen = fs->patron_gen;
      if (patron_generation(vm, fs) != pgen) keep = false;
    }
    if (keep) {
      fs->acl_beats--;
    } else {
      next_acl_gen(vm, fs);
      fs->acl_beats = INNER_ACL_BEATS;
    }
    fs->touched = nullptr;
    if constexpr (kEngine) {
      // After a plain heartbeat (only engine work ran since the last
      // word) the time it read serves this stretch too.
      fs->engine_clock = es.heat_clock;
      fs->engine_now = plain_beat && es.beat_clock == es.heat_clock ? es.beat_now : vm_host_time(vm);
      engine_window_start(fs, engine_recording_window(es));
      fs->engine_slope = engine_slope_for(es);
      fs->engine_steady = engine_steady_for(fs->engine_window);
    }
    RELOAD();
    DISPATCH();
  }
  // A hook is on or the IP is outside dictionary space: one checked step.
  fs->at_beat = 0;
  w = reinterpret_cast<DictEntry*>(*++ip);
  fs->checked_steps++;
  STEP(inner_step_word(vm, *fr, w, vm_xt_is_live(vm, w), sip));
after_step:
  if (r == STEP_NEXT) goto resume;
  // The body of fr leaves (the VM record holds the state); a body called
  // inline returns to its caller as the handler call would have.
  for (;;) {
    inner_frame_leave(vm, *fr);
    if (fr == base) {
      fs->frame_top = static_cast<uint32_t>(base - frames);
      fs->at_beat = 0;  // a heartbeat at the end is no caller's plain one
      return;
    }
    InnerFrame* callee = fr--;
    fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
    DictEntry* called = callee->self;
    if (callee->frees & FRAME_VIA) {  // vm_run_entry's way back from the DEFER target
      vm->w = callee->via;
      vm->call_depth--;
      called = callee->via;
    }
    inner_step_after_handler(vm, *fr, called, callee->frees & ~(FRAME_SLOW | FRAME_VIA));
    STEP(inner_step_tail(vm, *fr, sip));
    if (r == STEP_NEXT) break;
  }
  goto resume;

miss:
  // The cell's token is not the one validated there: validate it now.
  {
    UCell off = reinterpret_cast<UCell>(ip) - reinterpret_cast<UCell>(mem);
    if (off < VM_DICT_LIMIT && vm_xt_is_live(vm, w)) {
      uint64_t i = off / 8;
      fs->shadow[i] = InnerShadow{w, kOps[w->inner_op]};
      if (i >= fs->shadow_hi) fs->shadow_hi = i + 1;
      goto* kOps[w->inner_op];
    }
  }
  SYNC();
  fs->checked_steps++;
  STEP(inner_step_word(vm, *fr, w, vm_xt_is_live(vm, w), sip));
  goto after_step;

L_TRAP:  // a cell holding the marker itself: no live header
L_TRAP_go:
  SYNC();
  fs->checked_steps++;
  STEP(inner_step_word(vm, *fr, w, false, sip));
  goto after_step;

begin_slow:
  // An entry not marked in this generation is marked when its plain ACL case
  // holds for the whole generation and (patrons on) its Stadium touch would
  // change nothing, and its op runs again. When the touch does change
  // something it is made here (patron_begin says which marks still hold),
  // and the op runs once from after its mark test. Anything else: the
  // checked step.
  fs->touched = nullptr;
  if (w->acl_ttl <= INNER_ACL_MARGIN || !w->acl_allow) goto call_w;
  if constexpr (kEngine) {
    engine_word_stamp(w, fs);
    if (!engine_word_markable(w)) goto call_w;
  }
  if constexpr (kPatrons) {
    if (w->patron_seen != fs->patron_gen) {
      // The touch inline through the held view while nothing but this
      // loop's own settled touches moved the Stadium (patron_begin's cases
      // NOOP and SETTLED with the epoch where the generation left it).
      StadiumTouch t = STADIUM_TOUCH_SLOW;
      if (fs->view_ok && fs->view_epoch == stadium_epoch && fs->patron_epoch == stadium_epoch)
        t = stadium_word_touch_held(fs->view, static_cast<uint32_t>(w->word_id), es.heat_clock);
      if (t == STADIUM_TOUCH_NOOP) {
        w->patron_seen = fs->patron_gen;
      } else if (t == STADIUM_TOUCH_SETTLED) {
        fs->touched = w;
        fs->patron_epoch = fs->view_epoch = stadium_epoch;
        w->patron_seen = fs->patron_gen;
        w->acl_seen = agen;
        goto* kGo[w->inner_op];
      } else {
        // The record holds the state around the calls (no register lives
        // across them).
        SYNC();
        bool made = patron_begin(vm, fs, w);
        RELOAD();
        if (made) goto* kGo[w->inner_op];
      }
    }
  }
  w->acl_seen = agen;
  goto* kOps[w->inner_op];

L_CALL:
L_CALL_go:
call_w:
  // The checked step for this word (w is live), without the Stadium touch
  // when begin_slow made it.
  SYNC();
  fs->checked_steps++;
  STEP(inner_step_word(vm, *fr, w, true, sip, fs->touched == w));
  fs->touched = nullptr;
  goto after_step;

beat:
  // The 256th word after an inline op: the checked tail, IP on the return
  // stack, this word's heartbeat count still to come.
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip + 1);
  SYNC();
  es.words_since_tick = 255;
  BEAT_STEP();
  goto after_step;

  // ---- Colon and DEFER calls, EXIT ---------------------------------------------
L_COLON:
  ENTER(COLON);
  b = DATA_FIELD(w);
  BEGIN_CALL(COLON, (static_cast<UCell>(b) & FAST_RANGE_MASK) == 0 && fr->call_depth < VM_MAX_CALL_DEPTH &&
             rsp + 1 < TOP);
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip + 1);
  fr->prev = prev;
  fr[1].call_depth = fr->call_depth + 1;
  fr[1].colon_depth = fr->colon_depth + 1;
  ++fr;
  fr->self = w;
  fr->frees = vm->frees;
  fr->rsp_at_entry = static_cast<int32_t>(rsp);
  prev = nullptr;
  SET_NEXT(mem + b);
  DISPATCH();

L_DEFER: {
  ENTER(DEFER);
  // The DEFER runtime, vm_run_entry and the target's colon entry, inline
  // when the target is a live colon word that passes the plain ACL gate.
  auto* tg = reinterpret_cast<DictEntry*>(static_cast<UCell>(DATA_FIELD(w)));
  bool ok = tg && vm_xt_is_live(vm, tg) && tg->inner_op == INNER_COLON && tg->acl_ttl != 0 && tg->acl_allow &&
            fr->call_depth + 1 < VM_MAX_CALL_DEPTH && rsp + 1 < TOP;
  if (ok) b = DATA_FIELD(tg);
  BEGIN_CALL(DEFER, ok && (static_cast<UCell>(b) & FAST_RANGE_MASK) == 0);
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip + 1);
  tg->acl_ttl--;
  fr->prev = prev;
  fr[1].call_depth = fr->call_depth + 2;  // vm_run_entry's level and the colon entry's
  fr[1].colon_depth = fr->colon_depth + 1;
  ++fr;
  fr->self = tg;
  fr->via = w;
  fr->frees = vm->frees | FRAME_SLOW | FRAME_VIA;
  fr->rsp_at_entry = static_cast<int32_t>(rsp);
  prev = nullptr;
  SET_NEXT(mem + b);
  DISPATCH();
}

L_EXIT:
  ENTER(EXIT);
  BEGIN_WORD(EXIT, true);
  if constexpr (kEngine) engine_word_finish(w, ring, steady);
  prev = w;
  // The common return to a colon word that called this body inline: no
  // header freed meanwhile, and neither word count reaches the heartbeat
  // (base and DEFER frames carry FRAME_SLOW in frees, so they go the long way).
  if (__builtin_expect(fr->frees == vm->frees && left > 2, 1)) {
    left -= 2;
    if (rsp > fr->rsp_at_entry) rsp = fr->rsp_at_entry;
    if constexpr (kEngine) engine_call_end(fr->self, fs);
    prev = fr->self;
    fr--;
    if (__builtin_expect(rsp >= 0 && IN_FAST_RANGE(vm->rs[rsp]), 1)) {
      SET_NEXT(vm->rs[rsp--]);
      DISPATCH();
    }
    SYNC();
    STEP(inner_step_rest(vm, *fr, sip));
    goto after_step;
  }
  if (__builtin_expect(--left == 0, 0)) {
    vm->rs[++rsp] = reinterpret_cast<UCell>(ip + 1);
    vm->exit_flag = 1;
    SYNC();
    es.words_since_tick = 255;
    BEAT_STEP();
    goto after_step;
  }
  // The body leaves (the caller's frame holds the depths after it); a
  // caller in this loop continues as after its handler.
  if (rsp > fr->rsp_at_entry) rsp = fr->rsp_at_entry;
  if (fr == base) {
    SYNC();
    vm->colon_depth--;
    vm->call_depth--;
    fs->frame_top = static_cast<uint32_t>(base - frames);
    fs->at_beat = 0;
    return;
  }
  {
    InnerFrame* callee = fr--;
    w = (callee->frees & FRAME_VIA) ? callee->via : callee->self;
    uint64_t frees = callee->frees & ~(FRAME_SLOW | FRAME_VIA);
    if (__builtin_expect(vm->frees != frees, 0)) {  // the called word may be gone
      prev = fr->prev;  // the caller's, saved at the call
      SYNC();
      inner_step_after_handler(vm, *fr, w, frees);
      STEP(inner_step_tail(vm, *fr, sip));
      goto after_step;
    }
    if constexpr (kEngine) engine_call_end(w, fs);
    prev = w;
    if (__builtin_expect(--left == 0, 0)) {
      SYNC();
      es.words_since_tick = 255;
      BEAT_STEP();
      goto after_step;
    }
    if (__builtin_expect(rsp >= 0 && IN_FAST_RANGE(vm->rs[rsp]), 1)) {
      SET_NEXT(vm->rs[rsp--]);
      DISPATCH();
    }
    // No caller's IP, or one the checked tail must judge (nothing is queued,
    // no switch is due and no flag is set, so this is only the pop).
    SYNC();
    STEP(inner_step_rest(vm, *fr, sip));
    goto after_step;
  }

  // ---- Literals and branches ----------------------------------------------------
L_LIT:
  ENTER(LIT);
  BEGIN_WORD(LIT, dsp < TOP);
  PUSH(static_cast<Cell>(ip[1]));
  ip++;
  END_WORD();

L_BRANCH:
  ENTER(BRANCH);
  target = BRANCH_TARGET();
  BEGIN_WORD(BRANCH, IN_FAST_RANGE(target));
  SET_NEXT(target);
  END_WORD();

L_ZBRANCH:
  ENTER(ZBRANCH);
  BEGIN_WORD(ZBRANCH, dsp >= 0 && (tos != 0 || IN_FAST_RANGE(target = BRANCH_TARGET())));
  if (tos == 0)
    SET_NEXT(target);
  else
    ip++;
  dsp--;
  POPPED();
  END_WORD();

  // ---- Counted loops (frame on the return stack: limit, index) ------------------
L_DO:
  ENTER(DO);
  BEGIN_WORD(DO, dsp >= 1 && rsp + 3 < VM_STACK_CELLS);
  vm->rs[rsp + 1] = static_cast<UCell>(vm->ds[dsp - 1]);
  vm->rs[rsp + 2] = static_cast<UCell>(tos);
  rsp += 2;
  dsp -= 2;
  POPPED();
  END_WORD();

L_QDO:
  ENTER(QDO);
  target = BRANCH_TARGET();
  a = tos;                             // index
  b = dsp >= 1 ? vm->ds[dsp - 1] : 0;  // limit
  BEGIN_WORD(QDO, dsp >= 1 && (a == b ? IN_FAST_RANGE(target) : rsp + 3 < VM_STACK_CELLS));
  dsp -= 2;
  POPPED();
  if (a == b) {
    SET_NEXT(target);
  } else {
    vm->rs[rsp + 1] = static_cast<UCell>(b);
    vm->rs[rsp + 2] = static_cast<UCell>(a);
    rsp += 2;
    ip++;
  }
  END_WORD();

L_LOOP:
  ENTER(LOOP);
  target = BRANCH_TARGET();
  a = rsp >= 1 ? static_cast<Cell>(vm->rs[rsp] + 1) : 0;
  BEGIN_WORD(LOOP, rsp >= 1 && (a >= static_cast<Cell>(vm->rs[rsp - 1]) || IN_FAST_RANGE(target)));
  if (a < static_cast<Cell>(vm->rs[rsp - 1])) {
    vm->rs[rsp] = static_cast<UCell>(a);
    SET_NEXT(target);
  } else {
    rsp -= 2;
    ip++;
  }
  END_WORD();

L_PLOOP: {
  ENTER(PLOOP);
  target = BRANCH_TARGET();
  bool again = false;
  if (dsp >= 0 && rsp >= 1) {
    b = tos;
    a = static_cast<Cell>(vm->rs[rsp] + static_cast<UCell>(b));
    Cell limit = static_cast<Cell>(vm->rs[rsp - 1]);
    again = b >= 0 ? a < limit : a >= limit;
  }
  BEGIN_WORD(PLOOP, dsp >= 0 && rsp >= 1 && (!again || IN_FAST_RANGE(target)));
  dsp--;
  POPPED();
  if (again) {
    vm->rs[rsp] = static_cast<UCell>(a);
    SET_NEXT(target);
  } else {
    rsp -= 2;
    ip++;
  }
  END_WORD();
}

L_LEAVE:
  ENTER(LEAVE);
  BEGIN_WORD(LEAVE, rsp >= 1);
  rsp -= 2;
  END_WORD();

L_UNLOOP:
  ENTER(UNLOOP);
  BEGIN_WORD(UNLOOP, rsp >= 1);
  rsp -= 2;
  END_WORD();

L_I:
  ENTER(I);
  BEGIN_WORD(I, rsp >= 1 && dsp < TOP);
  PUSH(static_cast<Cell>(vm->rs[rsp]));
  END_WORD();

L_J:
  ENTER(J);
  BEGIN_WORD(J, rsp >= 3 && dsp < TOP);
  PUSH(static_cast<Cell>(vm->rs[rsp - 2]));
  END_WORD();

  // ---- Return stack (the IP is not on it between words here) -------------------
L_TO_R:
  ENTER(TO_R);
  BEGIN_WORD(TO_R, dsp >= 0 && rsp + 1 < TOP);
  vm->rs[++rsp] = static_cast<UCell>(tos);
  dsp--;
  POPPED();
  END_WORD();

L_R_FROM:
  ENTER(R_FROM);
  BEGIN_WORD(R_FROM, rsp >= 0 && dsp < TOP);
  PUSH(static_cast<Cell>(vm->rs[rsp--]));
  END_WORD();

L_R_FETCH:
  ENTER(R_FETCH);
  BEGIN_WORD(R_FETCH, rsp >= 0 && dsp < TOP);
  PUSH(static_cast<Cell>(vm->rs[rsp]));
  END_WORD();

  // ---- Data stack ---------------------------------------------------------------
L_DROP:
  ENTER(DROP);
  BEGIN_WORD(DROP, dsp >= 0);
  dsp--;
  POPPED();
  END_WORD();

L_DUP:
  ENTER(DUP);
  BEGIN_WORD(DUP, dsp >= 0 && dsp < TOP);
  vm->ds[dsp++] = tos;
  END_WORD();

L_QDUP:
  ENTER(QDUP);
  BEGIN_WORD(QDUP, dsp >= 0 && (tos == 0 || dsp < TOP));
  if (tos != 0) vm->ds[dsp++] = tos;
  END_WORD();

L_SWAP:
  ENTER(SWAP);
  BEGIN_WORD(SWAP, dsp >= 1);
  a = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = tos;
  tos = a;
  END_WORD();

L_OVER:
  ENTER(OVER);
  BEGIN_WORD(OVER, dsp >= 1 && dsp < TOP);
  PUSH(vm->ds[dsp - 1]);
  END_WORD();

L_ROT:  // a b c -- b c a
  ENTER(ROT);
  BEGIN_WORD(ROT, dsp >= 2);
  a = vm->ds[dsp - 2];
  vm->ds[dsp - 2] = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = tos;
  tos = a;
  END_WORD();

L_MROT:  // a b c -- c a b
  ENTER(MROT);
  BEGIN_WORD(MROT, dsp >= 2);
  a = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = vm->ds[dsp - 2];
  vm->ds[dsp - 2] = tos;
  tos = a;
  END_WORD();

  // ---- Arithmetic: two operands give one result; one operand is replaced -------
#define BINARY(name, expr)  \
  ENTER(name);                \
  BEGIN_WORD(name, dsp >= 1); \
  a = vm->ds[dsp - 1];    \
  b = tos;                \
  tos = (expr);           \
  dsp--;                  \
  END_WORD();
#define UNARY(name, expr)   \
  ENTER(name);                \
  BEGIN_WORD(name, dsp >= 0); \
  a = tos;              \
  tos = (expr);         \
  END_WORD();

L_ADD: BINARY(ADD, wrap_add(a, b))
L_SUB: BINARY(SUB, wrap_sub(a, b))
L_MUL: BINARY(MUL, static_cast<Cell>(static_cast<UCell>(a) * static_cast<UCell>(b)))
L_ONE_PLUS: UNARY(ONE_PLUS, wrap_add(a, 1))
L_ONE_MINUS: UNARY(ONE_MINUS, wrap_sub(a, 1))
L_TWO_PLUS: UNARY(TWO_PLUS, wrap_add(a, 2))
L_TWO_MINUS: UNARY(TWO_MINUS, wrap_sub(a, 2))
L_TWO_STAR: UNARY(TWO_STAR, static_cast<Cell>(static_cast<UCell>(a) << 1))
L_TWO_SLASH: UNARY(TWO_SLASH, a >> 1)
L_ABS: UNARY(ABS, a < 0 ? wrap_sub(0, a) : a)
L_NEGATE: UNARY(NEGATE, wrap_sub(0, a))
L_MIN: BINARY(MIN, a < b ? a : b)
L_MAX: BINARY(MAX, a > b ? a : b)
L_AND: BINARY(AND, a & b)
L_OR: BINARY(OR, a | b)
L_XOR: BINARY(XOR, a ^ b)
L_ZERO_EQ: UNARY(ZERO_EQ, flag(a == 0))
L_INVERT: UNARY(INVERT, ~a)
L_ZERO_LT: UNARY(ZERO_LT, flag(a < 0))
L_ZERO_GT: UNARY(ZERO_GT, flag(a > 0))
L_ZERO_NE: UNARY(ZERO_NE, flag(a != 0))
L_EQ: BINARY(EQ, flag(a == b))
L_NE: BINARY(NE, flag(a != b))
L_LT: BINARY(LT, flag(a < b))
L_GT: BINARY(GT, flag(a > b))
L_GE: BINARY(GE, flag(a >= b))
L_LE: BINARY(LE, flag(a <= b))
L_ULT: BINARY(ULT, flag(static_cast<UCell>(a) < static_cast<UCell>(b)))
L_UGT: BINARY(UGT, flag(static_cast<UCell>(a) > static_cast<UCell>(b)))
L_CELLS: UNARY(CELLS, static_cast<Cell>(static_cast<UCell>(a) * 8))
#undef BINARY
#undef UNARY

L_TRUE:
  ENTER(TRUE);
  BEGIN_WORD(TRUE, dsp < TOP);
  PUSH(-1);
  END_WORD();

L_FALSE:
  ENTER(FALSE);
  BEGIN_WORD(FALSE, dsp < TOP);
  PUSH(0);
  END_WORD();

  // ---- Memory: only in-range, aligned cells; anything else takes the handler ---
L_FETCH:
  ENTER(FETCH);
  BEGIN_WORD(FETCH, dsp >= 0 && CELL_ADDR_OK(tos));
  tos = *reinterpret_cast<const Cell*>(mem + tos);
  END_WORD();

L_STORE:
  ENTER(STORE);
  BEGIN_WORD(STORE, dsp >= 1 && CELL_ADDR_OK(tos));
  *reinterpret_cast<Cell*>(mem + tos) = vm->ds[dsp - 1];
  dsp -= 2;
  POPPED();
  END_WORD();

L_PLUS_STORE:
  ENTER(PLUS_STORE);
  BEGIN_WORD(PLUS_STORE, dsp >= 1 && CELL_ADDR_OK(tos));
  *reinterpret_cast<UCell*>(mem + tos) += static_cast<UCell>(vm->ds[dsp - 1]);
  dsp -= 2;
  POPPED();
  END_WORD();

L_C_FETCH:
  ENTER(C_FETCH);
  BEGIN_WORD(C_FETCH, dsp >= 0 && static_cast<UCell>(tos) <= VM_MEMORY_SIZE - 1);
  tos = mem[tos];
  END_WORD();

L_C_STORE:
  ENTER(C_STORE);
  BEGIN_WORD(C_STORE, dsp >= 1 && static_cast<UCell>(tos) <= VM_MEMORY_SIZE - 1);
  mem[tos] = static_cast<uint8_t>(vm->ds[dsp - 1]);
  dsp -= 2;
  POPPED();
  END_WORD();

  // ---- Data-field runtimes ------------------------------------------------------
L_CONSTANT:
  ENTER(CONSTANT);
  BEGIN_WORD(CONSTANT, dsp < TOP);
  PUSH(DATA_FIELD(w));
  END_WORD();

L_VARIABLE:
  ENTER(VARIABLE);
  BEGIN_WORD(VARIABLE, dsp < TOP);
  PUSH(DATA_FIELD(w));
  END_WORD();

L_CREATE:
  ENTER(CREATE);
  a = DATA_FIELD(w);
  BEGIN_WORD(CREATE, dsp < TOP && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 8);
  PUSH(a);
  END_WORD();

#undef DATA_FIELD
#undef CELL_ADDR_OK
#undef IN_FAST_RANGE
#undef SHADOW_OF
#undef DISPATCH
#undef SYNC
#undef BEGIN_WORD
#undef BEGIN_CALL
#undef BEAT_STEP
#undef RELOAD
#undef END_WORD
#undef BRANCH_TARGET
#undef PUSH
#undef POPPED
}

}  // namespace

void inner_fast_run(VM* vm, DictEntry* self, uint64_t body) {
  VmFastState* fs = vm->fast;
  bool patrons = stadium_word_patrons_on(vm->identity);
  if (vm->engine.engine_on) {
    if (patrons)
      fast_loop<true, true>(vm, fs, self, body);
    else
      fast_loop<false, true>(vm, fs, self, body);
  } else if (patrons) {
    fast_loop<true, false>(vm, fs, self, body);
  } else {
    fast_loop<false, false>(vm, fs, self, body);
  }
}
