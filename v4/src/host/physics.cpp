// Node physics (see physics.h): the tick and its catch-up, heat decay and the
// dictionary sweep, the traces and their windows, and the statistics that
// fit the traced heat with the fixed-point inference.
#include "host/physics.h"

#include "drevalcore/rt/rt.h"
#include "host/word_accounts.h"

namespace {

constexpr uint64_t WINDOW_GROWTH_DOUBLES = 3276;  // 5 % of 65536
constexpr uint32_t REPEAT_SPAN = 32;
constexpr uint32_t REPEAT_LOOK_BACK = 8;

constinit uint64_t samples[V4_TRACE_ENTRIES] = {};
constinit uint32_t newest[V4_TRACE_ENTRIES] = {};

int64_t cell(const NodeState* node, int64_t addr) {
  return static_cast<uint64_t>(addr) < NODE_RAM_WORDS ? node->ram[addr] : 0;
}

uint32_t newest_count(const PhysicsTrace* t) {
  return t->count < t->window ? static_cast<uint32_t>(t->count) : t->window;
}

uint32_t clamp_window(uint64_t w) {
  if (w < V4_TRACE_WINDOW_MIN) return V4_TRACE_WINDOW_MIN;
  if (w > V4_TRACE_WINDOW_MAX) return V4_TRACE_WINDOW_MAX;
  return static_cast<uint32_t>(w);
}

}  // namespace

NodePhysics* v4_physics_of(const V4Host* h, uint32_t place) {
  if (!h || !h->physics || place >= h->place_count) return nullptr;
  return &h->physics[place];
}

void v4_physics_tick(V4Host* h) {
  if (!h->clock) return;
  uint64_t now;
  if (h->clock_epoch) {
    if (!v4_physics_due(h)) return;
    uint64_t epoch = *h->clock_epoch;
    // The count first: a move after it is seen at the next mesh tick.
    h->clock_epoch_seen = epoch;
    now = h->clock_read = h->clock(h->user);
  } else {
    now = h->clock(h->user);
  }
  // A clock that jumped is caught up a few ticks per mesh tick, so that a
  // long pause does not stall the mesh; decay counts elapsed ticks, so the
  // later ticks lose nothing.
  for (uint32_t k = 0; k < V4_PHYSICS_CATCH_UP && h->physics_tick < now; k++) {
    h->physics_tick++;
    if (!h->physics) continue;
    for (uint32_t p = 0; p < h->place_count; p++)
      if (h->physics[p].on && mesh_node_at(&h->mesh, p)) v4_node_physics_tick(h, p, &h->physics[p]);
  }
}

void v4_node_physics_tick(V4Host* h, uint32_t place, NodePhysics* ph) {
  // The opcodes counted since the last tick were executed at the old tick.
  if (const NodeState* node = mesh_node_at(&h->mesh, place)) v4_opcode_fold(ph, node->opcode_counters);
  ph->tick = h->physics_tick;
  if (ph->tick - ph->last_adoption >= V4_STATISTICS_EVERY) v4_heat_statistics(h, place, ph);
  v4_heat_decay_sweep(h, place, ph);
  v4_window_adapt(&ph->words);
  v4_opcode_heat_decay(ph);
  v4_l8_learn(ph);
  v4_opcode_hook_sync(h, place);
}

void v4_physics_start(V4Host* h, uint32_t place) {
  NodePhysics* ph = v4_physics_of(h, place);
  if (!ph) return;
  rt::memset(ph, 0, sizeof *ph);
  ph->tick = h->physics_tick;
  ph->on = 1;
  ph->decay_rate = V4_DECAY_RATE_START;
  ph->opcode_decay_rate = V4_DECAY_RATE_START;
  ph->words.window = V4_TRACE_WINDOW_MAX;
  ph->opcodes.window = V4_TRACE_WINDOW_MAX;
  v4_l8_table_init(&ph->l8);
  // Opcodes count from here on.
  if (const NodeState* node = mesh_node_at(&h->mesh, place))
    for (uint32_t op = 0; op < NODE_OPCODES; op++) ph->opcode_seen[op] = node->opcode_counters[op];
}

void v4_physics_off(V4Host* h, uint32_t place) {
  if (NodePhysics* ph = v4_physics_of(h, place)) ph->on = 0;
}

void v4_opcode_fold(NodePhysics* ph, const uint64_t* counters) {
  for (uint32_t op = 0; op < NODE_OPCODES; op++) {
    // Counters only grow while a node holds the place; one below what was
    // seen belongs to a node placed since, which counted from 0.
    uint64_t delta = counters[op] >= ph->opcode_seen[op] ? counters[op] - ph->opcode_seen[op] : counters[op];
    ph->opcode_seen[op] = counters[op];
    OpcodeHeat* e = &ph->opcode[op];
    // Once the heat is 256 or more every step has the same input, and once a
    // step leaves the EWMA unchanged the rest leave it too: at most about 300
    // steps per opcode.
    for (; delta != 0; delta--) {
      e->heat++;
      uint16_t next = v4_ewma(e->heat, e->ewma);
      if (e->heat >= 256 && next == e->ewma) {
        e->heat += delta - 1;
        break;
      }
      e->ewma = next;
    }
  }
}

void v4_opcode_hook_sync(V4Host* h, uint32_t place) {
  NodePhysics* ph = v4_physics_of(h, place);
  NodeState* node = ph ? mesh_node_at(&h->mesh, place) : nullptr;
  if (!node) return;
  node->hooks.opcode_trace = ph->trace ? &ph->opcodes : nullptr;
  node->hooks.opcode_trace_event = v4_opcode_trace_event;
}

uint64_t v4_heat_less(uint64_t heat, uint64_t elapsed, uint64_t rate) {
  // elapsed x rate may pass 64 bits after a long pause: then all heat goes.
  if (rate != 0 && elapsed > ~0ull / rate) return 0;
  uint64_t drop = (elapsed * rate) >> 16;
  return heat > drop ? heat - drop : 0;
}

void v4_heat_decay(WordAccount* a, const NodePhysics* ph, uint64_t elapsed) {
  if ((a->flags & V4_ACCOUNT_FROZEN) || elapsed == 0 || !ph->decay) return;
  a->heat = v4_heat_less(a->heat, elapsed, ph->decay_rate);
}

void v4_heat_decay_sweep(V4Host* h, uint32_t place, NodePhysics* ph) {
  NodeState* node = mesh_node_at(&h->mesh, place);
  WordAccount* row = v4_accounts_of_place(h, place);
  if (!node || !row) return;
  int64_t xt = v4_word_start(h, place, ph->sweep) ? ph->sweep : cell(node, h->map->latest);
  for (uint32_t k = 0; k < V4_SWEEP_ENTRIES && v4_word_start(h, place, xt); k++) {
    uint64_t id = static_cast<uint64_t>(node->ram[xt - 4]);
    if (id < V4_ACCOUNTS_PER_PLACE && row[id].xt == xt) {
      v4_heat_decay(&row[id], ph, ph->tick - row[id].last_tick);
      row[id].last_tick = ph->tick;
    }
    xt = node->ram[xt - 1];
  }
  ph->sweep = v4_word_start(h, place, xt) ? xt : 0;
}

void v4_opcode_heat_decay(NodePhysics* ph) {
  for (uint32_t op = 0; op < NODE_OPCODES; op++) {
    OpcodeHeat* e = &ph->opcode[op];
    if (!(e->flags & V4_OPCODE_PINNED) && e->last_tick != ph->tick && ph->decay)
      e->heat = v4_heat_less(e->heat, ph->tick - e->last_tick, ph->opcode_decay_rate);
    e->last_tick = ph->tick;
  }
  v4_window_adapt(&ph->opcodes);
}

void v4_trace_event(PhysicsTrace* t) {
  if (t->next_event == 0) t->next_event = V4_TRACE_WARM;  // a cleared trace
  if (t->count < t->next_event) return;
  if (t->warm) t->check_due = 1;
  t->warm = 1;
  t->next_event = t->count + V4_TRACE_CHECK_EVERY;
}

void v4_opcode_trace_event(NodeTrace* t) { v4_trace_event(static_cast<PhysicsTrace*>(t)); }

uint32_t v4_trace_newest(const PhysicsTrace* t, uint32_t n, uint32_t* out) {
  uint64_t have = t->count < V4_TRACE_ENTRIES ? t->count : V4_TRACE_ENTRIES;
  if (n > have) n = static_cast<uint32_t>(have);
  uint32_t first = (v4_trace_head(t) + V4_TRACE_ENTRIES - n) % V4_TRACE_ENTRIES;
  for (uint32_t i = 0; i < n; i++) out[i] = t->ring[(first + i) % V4_TRACE_ENTRIES];
  return n;
}

void v4_window_adapt(PhysicsTrace* t) {
  if (!t->check_due) return;
  t->check_due = 0;
  if (!t->warm || t->count < 2) return;
  // The changes among the newest window entries, oldest first; entries never
  // written read as 0.
  uint32_t w = t->window > V4_TRACE_ENTRIES ? V4_TRACE_ENTRIES : t->window;
  uint32_t first = (v4_trace_head(t) + V4_TRACE_ENTRIES - w) % V4_TRACE_ENTRIES;
  uint64_t changes = 0;
  for (uint32_t i = 1; i < w; i++)
    if (t->ring[(first + i) % V4_TRACE_ENTRIES] != t->ring[(first + i - 1) % V4_TRACE_ENTRIES]) changes++;
  t->checks++;
  if (t->last_changes != 0) {
    uint64_t growth = changes > t->last_changes ? changes - t->last_changes : 0;
    if (growth * 65536 / t->last_changes >= WINDOW_GROWTH_DOUBLES) {
      if (t->window < V4_TRACE_WINDOW_MAX) t->window = clamp_window(static_cast<uint64_t>(t->window) * 2);
    } else if (t->window > V4_TRACE_WINDOW_MIN) {
      t->window = clamp_window(t->window / 2);
    }
  }
  t->last_changes = changes;
}

uint32_t v4_traced_heats(const V4Host* h, uint32_t place, const NodePhysics* ph, uint32_t n, uint64_t* out) {
  n = v4_trace_newest(&ph->words, n, newest);
  const WordAccount* row = v4_accounts_of_place(h, place);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t id = newest[i];
    out[i] = row && id < V4_ACCOUNTS_PER_PLACE && row[id].xt != 0 ? row[id].heat : 0;
  }
  return n;
}

void v4_heat_statistics(V4Host* h, uint32_t place, NodePhysics* ph) {
  if (!mesh_node_at(&h->mesh, place) || !ph->words.warm) return;
  v4_window_adapt(&ph->words);
  uint32_t n = v4_traced_heats(h, place, ph, newest_count(&ph->words), samples);
  InferResult* r = &ph->inference;
  v4_infer_run(samples, n, ph->window_inference, ph->slope_inference, r);
  ph->last_early_exit = r->early_exit;
  if (!r->early_exit) {
    // A window INFER-RUN left over a short trace is kept within 256..4096.
    if (r->adaptive_window_width != 0 && r->adaptive_window_width != ph->words.window)
      ph->words.window = clamp_window(r->adaptive_window_width);
    if (r->adaptive_decay_slope != 0 && r->adaptive_decay_slope != ph->decay_rate)
      ph->decay_rate = r->adaptive_decay_slope;
    ph->last_adoption = ph->tick;
  }
  v4_opcode_inference(ph);
}

void v4_opcode_inference(NodePhysics* ph) {
  if (!ph->opcodes.warm) return;
  uint32_t n = v4_trace_newest(&ph->opcodes, newest_count(&ph->opcodes), newest);
  for (uint32_t i = 0; i < n; i++) samples[i] = newest[i] < NODE_OPCODES ? ph->opcode[newest[i]].heat : 0;
  InferResult* r = &ph->opcode_inference;
  v4_infer_run(samples, n, ph->window_inference, ph->slope_inference, r);
  if (r->early_exit) return;
  if (r->adaptive_window_width != 0) ph->opcodes.window = clamp_window(r->adaptive_window_width);
  if (r->adaptive_decay_slope != 0) ph->opcode_decay_rate = r->adaptive_decay_slope;
}

uint64_t v4_trace_repeat_rate(const NodePhysics* ph) {
  uint32_t m = ph->words.count < REPEAT_SPAN ? static_cast<uint32_t>(ph->words.count) : REPEAT_SPAN;
  if (m <= REPEAT_LOOK_BACK) return 0;
  uint32_t ids[REPEAT_SPAN];
  m = v4_trace_newest(&ph->words, m, ids);
  uint64_t repeats = 0;
  for (uint32_t j = REPEAT_LOOK_BACK; j < m; j++)
    for (uint32_t k = j - REPEAT_LOOK_BACK; k < j; k++)
      if (ids[k] == ids[j]) {
        repeats++;
        break;
      }
  return repeats * 65536 / (m - REPEAT_LOOK_BACK);
}

uint64_t v4_isqrt(uint64_t n) {
  if (n == 0) return 0;
  uint64_t x = n / 2 + (n & 1);  // (n + 1) / 2 without overflow
  uint64_t y = (x + n / x) / 2;
  while (y < x) {
    x = y;
    y = (x + n / x) / 2;
  }
  return x;
}

uint64_t v4_ln_floor(uint64_t n) {
  if (n < 2) return 0;
  uint64_t log2 = 0;
  while (n >>= 1) log2++;
  return log2 * V4_Q48_LN2;
}
