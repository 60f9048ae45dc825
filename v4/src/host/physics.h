// Node physics: per place, the clock of its heat, the decay rates of word and
// opcode heat, two traces (the word IDs of its recent charged calls and its
// recent opcodes), the opcode heat table, the results of inference over the
// traces, and an L8 learner that picks one of 64 cards; a card switches
// tracing, decay and the two kinds of inference on or off.
//
// v4_physics_tick runs after every mesh tick and follows the host's clock:
// for every physics tick it runs each switched-on place once (decay a slice
// of the word heat and all opcode heat, adapt the trace windows, fit the heat
// of the traced words when due, let the learner score its card and choose
// the next). A clock that jumped runs at most V4_PHYSICS_CATCH_UP ticks per
// mesh tick; the rest follow in the mesh ticks after it.
//
// Opcode heat: every executed opcode adds 1 to its entry's heat and updates
// its EWMA. The node's step counts every opcode in the node's 32 opcode
// counters anyway, so the heat is folded in from those counters at the start
// of each physics tick (v4_opcode_fold), increment by increment, which gives
// the heat and EWMA the per-opcode rule gives wherever they are read: only
// the physics tick reads them, and within a tick no decay falls between two
// opcodes. While the trace switch is on the node's step puts each opcode
// onto the opcode trace in order itself (the hooks' opcode trace, no call
// per opcode); a node whose card does not trace runs its opcodes with no
// trace and no hook.
#pragma once

#include "drevalcore/math/v4_infer.h"
#include "host/v4_host.h"

struct WordAccount;

constexpr uint32_t V4_TRACE_ENTRIES = 4096;
constexpr uint32_t V4_TRACE_WARM = 1024;        // pushes before a trace is warm
constexpr uint32_t V4_TRACE_CHECK_EVERY = 512;  // pushes of a warm trace between window checks
constexpr uint32_t V4_TRACE_WINDOW_MIN = 256;
constexpr uint32_t V4_TRACE_WINDOW_MAX = 4096;
constexpr uint64_t V4_DECAY_RATE_START = 21845;  // a third, Q16
constexpr uint64_t V4_STATISTICS_EVERY = 1000;   // physics ticks between adoptions
constexpr uint32_t V4_PHYSICS_CATCH_UP = 4;      // physics ticks per mesh tick at most
constexpr uint32_t V4_SWEEP_ENTRIES = 64;
constexpr uint32_t V4_L8_STATES = 8;
constexpr uint32_t V4_L8_CARDS = 64;
constexpr uint8_t V4_L8_START_CARD = 8;
constexpr uint8_t V4_OPCODE_PINNED = 0x10;

// Flag bits of a card's value (v4_card_flags) and the switch each sets.
constexpr uint32_t V4_CARD_TRACE = 32;
constexpr uint32_t V4_CARD_DECAY = 16;
constexpr uint32_t V4_CARD_WINDOW = 4;
constexpr uint32_t V4_CARD_SLOPE = 2;

// The ring, its count (entries ever pushed; the next index written is count
// mod 4096) and the count at which the trace warms or the next window check
// falls (0: at 1024) are the step's opcode trace record, so that the step
// fills the opcode trace itself (v4_opcode_hook_sync).
static_assert(V4_TRACE_ENTRIES == NODE_TRACE_ENTRIES, "a physics trace is a node trace");
struct PhysicsTrace : NodeTrace {
  uint32_t window;  // newest entries the statistics look at, 256..4096
  uint8_t warm;
  uint8_t check_due;
  uint64_t last_changes;
  uint64_t checks;
};

struct L8Table {
  uint32_t value[V4_L8_STATES][V4_L8_CARDS];  // Q16
  uint32_t visits[V4_L8_STATES][V4_L8_CARDS];
  uint32_t state_count[V4_L8_STATES];
  uint32_t last_window[V4_L8_CARDS];  // as they were when the card was last scored
  uint32_t last_rate[V4_L8_CARDS];
  uint8_t tried[V4_L8_CARDS];
  uint8_t card;
  uint8_t state;
  uint8_t held;
};

struct OpcodeHeat {
  uint64_t heat;
  uint64_t last_tick;
  uint16_t ewma;
  uint8_t flags;  // V4_OPCODE_PINNED: no decay (nothing sets it)
  uint8_t reserved[5];
};
static_assert(sizeof(OpcodeHeat) == 24, "an opcode heat entry is 24 bytes");

struct NodePhysics {
  uint64_t tick;  // the physics tick this place last ran
  uint8_t on;
  uint64_t decay_rate;  // Q16 per tick
  uint8_t decay;
  uint8_t trace;
  PhysicsTrace words;    // word IDs of charged calls
  PhysicsTrace opcodes;  // executed opcodes
  int64_t sweep;         // where the decay sweep goes on; 0: at (LATEST)
  uint64_t lookups;      // the hot-words cache's counts; nothing counts them
  uint64_t misses;
  uint8_t window_inference;
  uint8_t slope_inference;
  L8Table l8;
  uint64_t card_changes;
  InferResult inference;  // of the word heat
  uint64_t last_adoption;
  uint8_t last_early_exit;
  OpcodeHeat opcode[NODE_OPCODES];
  uint64_t opcode_decay_rate;  // Q16 per tick
  InferResult opcode_inference;
  uint64_t opcode_seen[NODE_OPCODES];  // the node's opcode counters at the last fold
};

// ---- The tick ------------------------------------------------------------------
void v4_physics_tick(V4Host* host);
// Whether a physics tick could do anything: false only while the host's
// clock epoch stands still and the ticks have caught up with the last
// reading (see V4Host::clock_epoch). Inline: asked after every mesh tick.
inline bool v4_physics_due(const V4Host* h) {
  return !h->clock_epoch || *h->clock_epoch != h->clock_epoch_seen || h->physics_tick < h->clock_read;
}
void v4_node_physics_tick(V4Host* host, uint32_t place, NodePhysics* physics);
// A place's physics cleared and in its starting state (its node entered the
// system); switched off (its node died).
void v4_physics_start(V4Host* host, uint32_t place);
void v4_physics_off(V4Host* host, uint32_t place);
// The place's record; null without physics or for a place past the count.
NodePhysics* v4_physics_of(const V4Host* host, uint32_t place);

// ---- Heat ------------------------------------------------------------------------
// The account loses elapsed x decay rate (whole units only), unless frozen or
// decay is off.
void v4_heat_decay(WordAccount* account, const NodePhysics* physics, uint64_t elapsed);
// Decays the next 64 entries of the place's dictionary, cyclically.
void v4_heat_decay_sweep(V4Host* host, uint32_t place, NodePhysics* physics);
void v4_opcode_heat_decay(NodePhysics* physics);
// Adds what the node's opcode counters counted since the last fold to the
// opcode heats, updating each EWMA once per opcode executed.
void v4_opcode_fold(NodePhysics* physics, const uint64_t* counters);
// Gives the place's node its opcode trace while the trace switch is on (the
// step then pushes every opcode onto it), takes it away otherwise.
void v4_opcode_hook_sync(V4Host* host, uint32_t place);
// Heat h less elapsed x rate >> 16, not below 0.
uint64_t v4_heat_less(uint64_t heat, uint64_t elapsed, uint64_t rate);

// ---- Traces and statistics -----------------------------------------------------
// The trace warms at its 1024th push; from then on every 512th push marks a
// window check due. Called when a push reaches the trace's next event.
void v4_trace_event(PhysicsTrace* trace);
// The same, as the step's opcode trace event.
void v4_opcode_trace_event(NodeTrace* trace);
// Inline: the hooks push every traced call and opcode.
// The index is taken from the count, so a push updates one counter.
inline void v4_trace_push(PhysicsTrace* t, uint32_t value) {
  uint64_t c = t->count;
  t->ring[c % V4_TRACE_ENTRIES] = value;
  t->count = c + 1;
  if (c + 1 >= t->next_event) v4_trace_event(t);
}
inline uint32_t v4_trace_head(const PhysicsTrace* t) { return static_cast<uint32_t>(t->count % V4_TRACE_ENTRIES); }
// When a window check is due: doubles the window when the trace's changes
// grew by 5 % or more since the last check, else halves it (256..4096).
void v4_window_adapt(PhysicsTrace* trace);
// The newest n (at most the trace's count, 4096) entries, oldest first.
uint32_t v4_trace_newest(const PhysicsTrace* trace, uint32_t n, uint32_t* out);
void v4_heat_statistics(V4Host* host, uint32_t place, NodePhysics* physics);
void v4_opcode_inference(NodePhysics* physics);
// Q16: how often one of the last 32 word IDs repeats one of the 8 before it.
uint64_t v4_trace_repeat_rate(const NodePhysics* physics);
// The heats of the words at the newest n IDs of the word trace, into samples
// (0 for an ID without an account); the count.
uint32_t v4_traced_heats(const V4Host* host, uint32_t place, const NodePhysics* physics, uint32_t n,
                         uint64_t* samples);
uint64_t v4_isqrt(uint64_t n);
// floor(log2 n) x ln 2 (Q16) for n of 2 or more, else 0.
uint64_t v4_ln_floor(uint64_t n);

// ---- L8 cards (l8.cpp) -----------------------------------------------------------
// Card c has the flag value 2c + 1.
uint32_t v4_card_flags(uint32_t card);
void v4_l8_table_init(L8Table* table);
void v4_l8_apply_card(NodePhysics* physics);
// Sets and applies a place's card and its held mark; 1 when done.
int32_t v4_l8_set_card(V4Host* host, uint32_t place, uint32_t card, int32_t held);
// One learning step: scores the current card in the current state and
// chooses the next (nothing while a card is held).
void v4_l8_learn(NodePhysics* physics);
