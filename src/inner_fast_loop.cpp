// The fast inner loop (see inner_loop.h for how it relates to the checked
// loop, whose behaviour it keeps exactly).
//
// One C frame runs a whole tree of colon and DEFER calls: a call pushes an
// InnerFrame on the VM's frame stack instead of recursing, with the same
// return-stack push, depth counts, nesting limits and cut-back on the way out.
// The IP, both stack indices, the executed-word count and the heartbeat
// countdown live in locals; they are written back (SYNC) before anything that
// is not this loop's own code runs, and read again (resume) after it.
//
// A cell is dispatched on its token's InnerOp once the token matches the
// cell's shadow entry (validated once; see inner_loop.h). Each op first tests
// everything its handler would test, plus the checks the checked loop makes
// around every word (return-stack room for the IP, the ACL gate's plain
// case); only when all hold does it change anything, doing exactly what the
// checked loop would have done. Any other case runs the checked step for that
// word (inner_step_word), which calls the real handler with the IP on the
// return stack where the handler can see it.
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
// word's Stadium touch is called only when it could change something: a
// per-id memo (patron_memo) records that the touch is a no-op until anything
// but this loop's inline code runs (a handler, a real touch, a heartbeat).
#include "drevalcore/rt.h"
#include "drevalcore/vm/kernel_zedaru.h"
#include "drevalcore/vm/vm_switch.h"
#include "inner_loop.h"
#include "profiler.h"
#include "word_source/control_flow_words.h"
#include "word_source/defining_words.h"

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
  auto** shadow = static_cast<DictEntry**>(vm_host_alloc(vm, INNER_SHADOW_CELLS * sizeof(DictEntry*), 8));
  auto* frames = static_cast<InnerFrame*>(vm_host_alloc(vm, INNER_FRAMES * sizeof(InnerFrame), 8));
  if (!fs || !shadow || !frames) {
    vm_host_free(vm, fs);
    vm_host_free(vm, shadow);
    vm_host_free(vm, frames);
    log_message(LOG_WARN, "vm_init: no memory for the fast inner loop; the checked loop runs");
    return;
  }
  rt::memset(fs, 0, sizeof *fs);
  for (uint64_t i = 0; i < INNER_SHADOW_CELLS; i++) shadow[i] = &inner_unvalidated;
  fs->shadow = shadow;
  fs->shadow_frees = vm->frees;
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
static_assert((VM_DICT_LIMIT & (VM_DICT_LIMIT - 1)) == 0, "dictionary space is a power of two");

void shadow_reset(VmFastState* fs, uint64_t frees) {
  for (uint64_t i = 0; i < fs->shadow_hi; i++) fs->shadow[i] = &inner_unvalidated;
  fs->shadow_hi = 0;
  fs->shadow_frees = frees;
}

// Every per-word hook the fast loop does not do itself is off, the flags
// that end a body are clear, and (patrons off) no Stadium touch could change
// anything: the fast loop may run words itself.
template <bool kPatrons>
bool fast_gates_open(VM* vm) {
  const VmEngineState& es = vm->engine;
  if (vm_trace_on() || profiler_active()) return false;
  if (es.engine_on || es.window || es.external_tick || es.words_since_tick > 255) return false;
  if (kh_any_queued() || vm_switch_requested()) return false;
  if (vm->error || vm->abort_flag || vm->exit_flag || !vm->bootstrap_complete) return false;
  if (!kPatrons && stadium_word_patrons_on(vm->identity)) return false;
  return true;
}

// The Stadium touch of a word whose memo entry is stale: skipped (and
// remembered) when it would change nothing, else made. The new generation.
__attribute__((noinline)) uint64_t patron_touch(VmFastState* fs, VmId id, uint32_t word_id, uint64_t clock,
                                                uint64_t gen) {
  if (stadium_word_touch_is_noop(id, word_id, clock)) {
    fs->patron_memo[word_id] = gen;
    return gen;
  }
  stadium_word_touch(id, word_id, clock);
  return ++fs->patron_gen;
}

inline Cell wrap_add(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) + static_cast<UCell>(b)); }
inline Cell wrap_sub(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) - static_cast<UCell>(b)); }
inline Cell flag(bool b) { return b ? -1 : 0; }

template <bool kPatrons>
void fast_loop(VM* vm, VmFastState* fs, DictEntry* self, uint64_t body) {
  static void* const kOps[INNER_OP_COUNT] = {
#define INNER_OP_LABEL(name) &&L_##name,
      INNER_OP_LIST(INNER_OP_LABEL)
#undef INNER_OP_LABEL
  };
  constexpr int64_t TOP = VM_STACK_CELLS - 1;

  uint8_t* const mem = vm->memory;
  const UCell memu = reinterpret_cast<UCell>(mem);
  const uintptr_t sdelta = reinterpret_cast<uintptr_t>(fs->shadow) - memu;
  VmEngineState& es = vm->engine;
  InnerFrame* const frames = fs->frames;
  InnerFrame* const base = frames + fs->frame_top;
  InnerFrame* const frames_end = frames + INNER_FRAMES;
  InnerFrame* fr = base;

  const UCell* ip = reinterpret_cast<const UCell*>(mem + body);
  DictEntry* w = nullptr;
  DictEntry* prev = nullptr;
  int64_t dsp = 0, rsp = 0;
  uint64_t executed = 0;
  uint32_t tick_left = 0;
  bool bypass = false;
  uint64_t gen = 0, clock = 0;
  VmId ident{};
  InnerStep r = STEP_NEXT;
  const UCell* target = nullptr;
  Cell a = 0, b = 0;

  *fr = InnerFrame{self, nullptr, nullptr, 0, vm->rsp};
  fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
  fs->runs++;
  vm->colon_depth++;
  vm->call_depth++;

#define IN_FAST_RANGE(p) (((reinterpret_cast<UCell>(p) - memu) & FAST_RANGE_MASK) == 0)
#define SHADOW_OF(p) (*reinterpret_cast<DictEntry**>(reinterpret_cast<uintptr_t>(p) + sdelta))
#define DISPATCH()                                                \
  do {                                                            \
    w = reinterpret_cast<DictEntry*>(*ip);                        \
    if (__builtin_expect(w != SHADOW_OF(ip), 0)) goto miss;       \
    ++ip;                                                         \
    goto* kOps[w->inner_op];                                      \
  } while (0)
  // Registers back into the VM record before other code runs.
#define SYNC()                                                     \
  do {                                                             \
    vm->dsp = static_cast<int32_t>(dsp);                           \
    vm->rsp = static_cast<int32_t>(rsp);                           \
    es.words_executed = executed;                                  \
    es.words_since_tick = 256 - tick_left;                         \
    fr->prev = prev;                                               \
  } while (0)
  // fast_word_begin: the checks of the ACL gate's plain case and of the IP's
  // push, then the word's own share of the per-word step: heat + 1, the
  // ACL countdown, the Stadium patron step. (The engine's stamps, decay and
  // rolling window go here once the fast loop does them; today an engine that
  // runs closes the gates.) cond is the op's own precondition.
#define BEGIN_WORD(cond)                                                                        \
  do {                                                                                          \
    if (__builtin_expect(!((cond) && rsp < TOP && (bypass || (w->acl_ttl != 0 && w->acl_allow))), \
                         0))                                                                    \
      goto call_w;                                                                              \
    w->execution_heat++;                                                                        \
    if (!bypass) w->acl_ttl--;                                                                  \
    if constexpr (kPatrons) {                                                                   \
      uint32_t id_ = static_cast<uint32_t>(w->word_id);                                         \
      if (id_ < VM_WORD_IDS && fs->patron_memo[id_] != gen) gen = patron_touch(fs, ident, id_, clock, gen); \
    }                                                                                           \
  } while (0)
  // fast_word_end: words executed + 1, the previous word, the heartbeat
  // countdown (the engine's after-handler work goes here), then the next cell.
#define END_WORD()                                          \
  do {                                                      \
    executed++;                                             \
    prev = w;                                               \
    if (__builtin_expect(--tick_left == 0, 0)) goto beat;   \
    DISPATCH();                                             \
  } while (0)
#define BRANCH_TARGET() reinterpret_cast<const UCell*>(reinterpret_cast<UCell>(ip) + static_cast<UCell>(*ip))

resume:
  // The VM record holds the state; ip is a checked IP or the cell after one.
  if (fast_gates_open<kPatrons>(vm) && IN_FAST_RANGE(ip)) {
    dsp = vm->dsp;
    rsp = vm->rsp;
    executed = es.words_executed;
    tick_left = 256 - es.words_since_tick;
    prev = fr->prev;
    bypass = vm->acl_bypass != 0;
    if (vm->frees != fs->shadow_frees) shadow_reset(fs, vm->frees);
    if constexpr (kPatrons) {
      gen = ++fs->patron_gen;
      ident = vm->identity;
      clock = es.heat_clock;
    }
    DISPATCH();
  }
  // A hook is on or the IP is outside dictionary space: one checked step.
  w = reinterpret_cast<DictEntry*>(*ip++);
  fs->checked_steps++;
  r = inner_step_word(vm, *fr, w, vm_xt_is_live(vm, w), ip);
after_step:
  if (r == STEP_NEXT) goto resume;
  // The body of fr leaves (the VM record holds the state); a body called
  // inline returns to its caller as the handler call would have.
  for (;;) {
    inner_frame_leave(vm, *fr);
    if (fr == base) {
      fs->frame_top = static_cast<uint32_t>(base - frames);
      return;
    }
    InnerFrame* callee = fr--;
    fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
    DictEntry* called = callee->self;
    if (callee->via) {  // vm_run_entry's way back from the DEFER target
      vm->w = callee->via;
      vm->call_depth--;
      called = callee->via;
    }
    inner_step_after_handler(vm, *fr, called, callee->frees);
    if (inner_step_tail(vm, *fr, ip) == STEP_NEXT) break;
  }
  goto resume;

miss:
  // The cell's token is not the one validated there: validate it now.
  {
    UCell off = reinterpret_cast<UCell>(ip) - memu;
    ++ip;
    if (off < VM_DICT_LIMIT && vm_xt_is_live(vm, w)) {
      uint64_t i = off / 8;
      fs->shadow[i] = w;
      if (i >= fs->shadow_hi) fs->shadow_hi = i + 1;
      goto* kOps[w->inner_op];
    }
  }
  SYNC();
  fs->checked_steps++;
  r = inner_step_word(vm, *fr, w, vm_xt_is_live(vm, w), ip);
  goto after_step;

L_TRAP:  // a cell holding the marker itself: no live header
  SYNC();
  fs->checked_steps++;
  r = inner_step_word(vm, *fr, w, false, ip);
  goto after_step;

L_CALL:
call_w:
  // The checked step for this word: w is live, ip is past its cell.
  SYNC();
  fs->checked_steps++;
  r = inner_step_word(vm, *fr, w, true, ip);
  goto after_step;

beat:
  // The 256th word after an inline op: the checked tail, IP on the return stack.
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip);
  SYNC();
  es.words_since_tick = 255;
  r = inner_step_tail(vm, *fr, ip);
  goto after_step;

  // ---- Colon and DEFER calls, EXIT ---------------------------------------------
L_COLON:
  b = *vm_word_data_field(w);
  BEGIN_WORD((static_cast<UCell>(b) & FAST_RANGE_MASK) == 0 && vm->call_depth < VM_MAX_CALL_DEPTH &&
             fr + 1 < frames_end);
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip);
  vm->w = w;
  fr->prev = prev;
  ++fr;
  *fr = InnerFrame{w, nullptr, nullptr, vm->frees, static_cast<int32_t>(rsp)};
  fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
  vm->colon_depth++;
  vm->call_depth++;
  prev = nullptr;
  ip = reinterpret_cast<const UCell*>(mem + b);
  DISPATCH();

L_DEFER: {
  // The DEFER runtime, vm_run_entry and the target's colon entry, inline
  // when the target is a live colon word that passes the plain ACL gate.
  auto* tg = reinterpret_cast<DictEntry*>(static_cast<UCell>(*vm_word_data_field(w)));
  bool ok = tg && vm_xt_is_live(vm, tg) && tg->inner_op == INNER_COLON &&
            (bypass || (tg->acl_ttl != 0 && tg->acl_allow)) && vm->call_depth + 1 < VM_MAX_CALL_DEPTH &&
            fr + 1 < frames_end;
  if (ok) b = *vm_word_data_field(tg);
  BEGIN_WORD(ok && (static_cast<UCell>(b) & FAST_RANGE_MASK) == 0);
  vm->rs[++rsp] = reinterpret_cast<UCell>(ip);
  if (!bypass) tg->acl_ttl--;
  vm->call_depth++;
  vm->w = tg;
  fr->prev = prev;
  ++fr;
  *fr = InnerFrame{tg, nullptr, w, vm->frees, static_cast<int32_t>(rsp)};
  fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
  vm->colon_depth++;
  vm->call_depth++;
  prev = nullptr;
  ip = reinterpret_cast<const UCell*>(mem + b);
  DISPATCH();
}

L_EXIT:
  BEGIN_WORD(true);
  executed++;
  prev = w;
  if (__builtin_expect(--tick_left == 0, 0)) {
    vm->rs[++rsp] = reinterpret_cast<UCell>(ip);
    vm->exit_flag = 1;
    SYNC();
    es.words_since_tick = 255;
    r = inner_step_tail(vm, *fr, ip);
    goto after_step;
  }
  // The body leaves; a caller in this loop continues as after its handler.
  if (rsp > fr->rsp_at_entry) rsp = fr->rsp_at_entry;
  vm->colon_depth--;
  vm->call_depth--;
  if (fr == base) {
    SYNC();
    fs->frame_top = static_cast<uint32_t>(base - frames);
    return;
  }
  {
    InnerFrame* callee = fr--;
    fs->frame_top = static_cast<uint32_t>(fr - frames) + 1;
    prev = fr->prev;
    w = callee->self;
    if (callee->via) {
      vm->call_depth--;
      w = callee->via;
    }
    if (__builtin_expect(vm->frees != callee->frees, 0)) {  // the called word may be gone
      vm->w = w;
      SYNC();
      inner_step_after_handler(vm, *fr, w, callee->frees);
      r = inner_step_tail(vm, *fr, ip);
      goto after_step;
    }
    executed++;
    vm->w = fr->self;
    prev = w;
    if (__builtin_expect(--tick_left == 0, 0)) {
      SYNC();
      es.words_since_tick = 255;
      r = inner_step_tail(vm, *fr, ip);
      goto after_step;
    }
    if (__builtin_expect(rsp >= 0 && IN_FAST_RANGE(vm->rs[rsp]), 1)) {
      ip = reinterpret_cast<const UCell*>(vm->rs[rsp--]);
      DISPATCH();
    }
    // No caller's IP, or one the checked tail must judge (nothing is queued,
    // no switch is due and no flag is set, so this is only the pop).
    SYNC();
    r = inner_step_rest(vm, *fr, ip);
    goto after_step;
  }

  // ---- Literals and branches ----------------------------------------------------
L_LIT:
  BEGIN_WORD(dsp < TOP);
  vm->ds[++dsp] = static_cast<Cell>(*ip++);
  END_WORD();

L_BRANCH:
  target = BRANCH_TARGET();
  BEGIN_WORD(IN_FAST_RANGE(target));
  ip = target;
  END_WORD();

L_ZBRANCH:
  target = BRANCH_TARGET();
  BEGIN_WORD(dsp >= 0 && (vm->ds[dsp] != 0 || IN_FAST_RANGE(target)));
  ip = vm->ds[dsp--] == 0 ? target : ip + 1;
  END_WORD();

  // ---- Counted loops (frame on the return stack: limit, index) ------------------
L_DO:
  BEGIN_WORD(dsp >= 1 && rsp + 3 < VM_STACK_CELLS);
  vm->rs[rsp + 1] = static_cast<UCell>(vm->ds[dsp - 1]);
  vm->rs[rsp + 2] = static_cast<UCell>(vm->ds[dsp]);
  rsp += 2;
  dsp -= 2;
  END_WORD();

L_QDO:
  target = BRANCH_TARGET();
  a = dsp >= 1 ? vm->ds[dsp] : 0;      // index
  b = dsp >= 1 ? vm->ds[dsp - 1] : 0;  // limit
  BEGIN_WORD(dsp >= 1 && (a == b ? IN_FAST_RANGE(target) : rsp + 3 < VM_STACK_CELLS));
  dsp -= 2;
  if (a == b) {
    ip = target;
  } else {
    vm->rs[rsp + 1] = static_cast<UCell>(b);
    vm->rs[rsp + 2] = static_cast<UCell>(a);
    rsp += 2;
    ip++;
  }
  END_WORD();

L_LOOP:
  target = BRANCH_TARGET();
  a = rsp >= 1 ? static_cast<Cell>(vm->rs[rsp] + 1) : 0;
  BEGIN_WORD(rsp >= 1 && (a >= static_cast<Cell>(vm->rs[rsp - 1]) || IN_FAST_RANGE(target)));
  if (a < static_cast<Cell>(vm->rs[rsp - 1])) {
    vm->rs[rsp] = static_cast<UCell>(a);
    ip = target;
  } else {
    rsp -= 2;
    ip++;
  }
  END_WORD();

L_PLOOP: {
  target = BRANCH_TARGET();
  bool again = false;
  if (dsp >= 0 && rsp >= 1) {
    b = vm->ds[dsp];
    a = static_cast<Cell>(vm->rs[rsp] + static_cast<UCell>(b));
    Cell limit = static_cast<Cell>(vm->rs[rsp - 1]);
    again = b >= 0 ? a < limit : a >= limit;
  }
  BEGIN_WORD(dsp >= 0 && rsp >= 1 && (!again || IN_FAST_RANGE(target)));
  dsp--;
  if (again) {
    vm->rs[rsp] = static_cast<UCell>(a);
    ip = target;
  } else {
    rsp -= 2;
    ip++;
  }
  END_WORD();
}

L_LEAVE:
L_UNLOOP:
  BEGIN_WORD(rsp >= 1);
  rsp -= 2;
  END_WORD();

L_I:
  BEGIN_WORD(rsp >= 1 && dsp < TOP);
  vm->ds[++dsp] = static_cast<Cell>(vm->rs[rsp]);
  END_WORD();

L_J:
  BEGIN_WORD(rsp >= 3 && dsp < TOP);
  vm->ds[++dsp] = static_cast<Cell>(vm->rs[rsp - 2]);
  END_WORD();

  // ---- Return stack (the IP is not on it between words here) -------------------
L_TO_R:
  BEGIN_WORD(dsp >= 0 && rsp + 1 < TOP);
  vm->rs[++rsp] = static_cast<UCell>(vm->ds[dsp--]);
  END_WORD();

L_R_FROM:
  BEGIN_WORD(rsp >= 0 && dsp < TOP);
  vm->ds[++dsp] = static_cast<Cell>(vm->rs[rsp--]);
  END_WORD();

L_R_FETCH:
  BEGIN_WORD(rsp >= 0 && dsp < TOP);
  vm->ds[++dsp] = static_cast<Cell>(vm->rs[rsp]);
  END_WORD();

  // ---- Data stack ---------------------------------------------------------------
L_DROP:
  BEGIN_WORD(dsp >= 0);
  dsp--;
  END_WORD();

L_DUP:
  BEGIN_WORD(dsp >= 0 && dsp < TOP);
  vm->ds[dsp + 1] = vm->ds[dsp];
  dsp++;
  END_WORD();

L_QDUP:
  BEGIN_WORD(dsp >= 0 && (vm->ds[dsp] == 0 || dsp < TOP));
  if (vm->ds[dsp] != 0) {
    vm->ds[dsp + 1] = vm->ds[dsp];
    dsp++;
  }
  END_WORD();

L_SWAP:
  BEGIN_WORD(dsp >= 1);
  a = vm->ds[dsp];
  vm->ds[dsp] = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = a;
  END_WORD();

L_OVER:
  BEGIN_WORD(dsp >= 1 && dsp < TOP);
  vm->ds[dsp + 1] = vm->ds[dsp - 1];
  dsp++;
  END_WORD();

L_ROT:
  BEGIN_WORD(dsp >= 2);
  a = vm->ds[dsp - 2];
  vm->ds[dsp - 2] = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = vm->ds[dsp];
  vm->ds[dsp] = a;
  END_WORD();

L_MROT:
  BEGIN_WORD(dsp >= 2);
  a = vm->ds[dsp];
  vm->ds[dsp] = vm->ds[dsp - 1];
  vm->ds[dsp - 1] = vm->ds[dsp - 2];
  vm->ds[dsp - 2] = a;
  END_WORD();

  // ---- Arithmetic: two operands give one result; one operand is replaced -------
#define BINARY(expr)                   \
  BEGIN_WORD(dsp >= 1);                \
  a = vm->ds[dsp - 1];                 \
  b = vm->ds[dsp];                     \
  vm->ds[--dsp] = (expr);              \
  END_WORD();
#define UNARY(expr)     \
  BEGIN_WORD(dsp >= 0); \
  a = vm->ds[dsp];      \
  vm->ds[dsp] = (expr); \
  END_WORD();

L_ADD: BINARY(wrap_add(a, b))
L_SUB: BINARY(wrap_sub(a, b))
L_MUL: BINARY(static_cast<Cell>(static_cast<UCell>(a) * static_cast<UCell>(b)))
L_ONE_PLUS: UNARY(wrap_add(a, 1))
L_ONE_MINUS: UNARY(wrap_sub(a, 1))
L_TWO_PLUS: UNARY(wrap_add(a, 2))
L_TWO_MINUS: UNARY(wrap_sub(a, 2))
L_TWO_STAR: UNARY(static_cast<Cell>(static_cast<UCell>(a) << 1))
L_TWO_SLASH: UNARY(a >> 1)
L_ABS: UNARY(a < 0 ? wrap_sub(0, a) : a)
L_NEGATE: UNARY(wrap_sub(0, a))
L_MIN: BINARY(a < b ? a : b)
L_MAX: BINARY(a > b ? a : b)
L_AND: BINARY(a & b)
L_OR: BINARY(a | b)
L_XOR: BINARY(a ^ b)
L_ZERO_EQ: UNARY(flag(a == 0))
L_INVERT: UNARY(~a)
L_ZERO_LT: UNARY(flag(a < 0))
L_ZERO_GT: UNARY(flag(a > 0))
L_ZERO_NE: UNARY(flag(a != 0))
L_EQ: BINARY(flag(a == b))
L_NE: BINARY(flag(a != b))
L_LT: BINARY(flag(a < b))
L_GT: BINARY(flag(a > b))
L_GE: BINARY(flag(a >= b))
L_LE: BINARY(flag(a <= b))
L_ULT: BINARY(flag(static_cast<UCell>(a) < static_cast<UCell>(b)))
L_UGT: BINARY(flag(static_cast<UCell>(a) > static_cast<UCell>(b)))
L_CELLS: UNARY(static_cast<Cell>(static_cast<UCell>(a) * 8))
#undef BINARY
#undef UNARY

L_TRUE:
  BEGIN_WORD(dsp < TOP);
  vm->ds[++dsp] = -1;
  END_WORD();

L_FALSE:
  BEGIN_WORD(dsp < TOP);
  vm->ds[++dsp] = 0;
  END_WORD();

  // ---- Memory: only in-range, aligned cells; anything else takes the handler ---
L_FETCH:
  a = dsp >= 0 ? vm->ds[dsp] : 1;
  BEGIN_WORD(dsp >= 0 && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 8 && (a & 7) == 0);
  vm->ds[dsp] = *reinterpret_cast<const Cell*>(mem + a);
  END_WORD();

L_STORE:
  a = dsp >= 1 ? vm->ds[dsp] : 1;
  BEGIN_WORD(dsp >= 1 && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 8 && (a & 7) == 0);
  *reinterpret_cast<Cell*>(mem + a) = vm->ds[dsp - 1];
  dsp -= 2;
  END_WORD();

L_PLUS_STORE:
  a = dsp >= 1 ? vm->ds[dsp] : 1;
  BEGIN_WORD(dsp >= 1 && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 8 && (a & 7) == 0);
  *reinterpret_cast<UCell*>(mem + a) += static_cast<UCell>(vm->ds[dsp - 1]);
  dsp -= 2;
  END_WORD();

L_C_FETCH:
  a = dsp >= 0 ? vm->ds[dsp] : -1;
  BEGIN_WORD(dsp >= 0 && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 1);
  vm->ds[dsp] = mem[a];
  END_WORD();

L_C_STORE:
  a = dsp >= 1 ? vm->ds[dsp] : -1;
  BEGIN_WORD(dsp >= 1 && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 1);
  mem[a] = static_cast<uint8_t>(vm->ds[dsp - 1]);
  dsp -= 2;
  END_WORD();

  // ---- Data-field runtimes ------------------------------------------------------
L_CONSTANT:
L_VARIABLE:
  BEGIN_WORD(dsp < TOP);
  vm->ds[++dsp] = *vm_word_data_field(w);
  END_WORD();

L_CREATE:
  a = *vm_word_data_field(w);
  BEGIN_WORD(dsp < TOP && static_cast<UCell>(a) <= VM_MEMORY_SIZE - 8);
  vm->ds[++dsp] = a;
  END_WORD();

#undef IN_FAST_RANGE
#undef SHADOW_OF
#undef DISPATCH
#undef SYNC
#undef BEGIN_WORD
#undef END_WORD
#undef BRANCH_TARGET
}

}  // namespace

void inner_fast_run(VM* vm, DictEntry* self, uint64_t body) {
  VmFastState* fs = vm->fast;
  if (stadium_word_patrons_on(vm->identity))
    fast_loop<true>(vm, fs, self, body);
  else
    fast_loop<false>(vm, fs, self, body);
}
