// The physics requests -21..-42 (see word_accounts.h), served on the node's
// own data stack: arguments popped, results pushed, a double pushed as the
// value then 0. The word-name requests take a byte address and a length.
//
// Before anything is popped, a request whose results would take the stack
// past its 1024 cells is refused with error 12: pushing onto a full stack
// would silently lose its deepest cell.
#include "host/physics.h"
#include "host/word_accounts.h"

namespace {

constexpr uint32_t RAM_SAMPLES_MAX = 4096;

constinit uint64_t samples[V4_TRACE_ENTRIES] = {};
constinit int64_t hot_xts[V4_HOTTEST_MAX] = {};
constinit uint64_t hot_heats[V4_HOTTEST_MAX] = {};

enum Request : int64_t {
  FREEZE_WORD = -21,
  UNFREEZE_WORD = -22,
  FROZEN = -23,
  HEAT_STORE = -24,
  HEAT_FETCH = -25,
  Q_VARIANCE = -26,
  INFER_DECAY_SLOPE = -27,
  INFER_WINDOW_WIDTH = -28,
  INFER_RUN = -29,
  INFER_WINDOW_FETCH = -30,
  INFER_DECAY_FETCH = -31,
  INFER_VARIANCE_FETCH = -32,
  INFER_FIT_FETCH = -33,
  INFER_EARLY_EXIT_FETCH = -34,
  ENTROPY_FETCH = -35,
  ENTROPY_STORE = -36,
  RESET_ENTROPY = -37,
  HOT_COUNT = -38,
  HOT_AT = -39,
  XT_HEAT = -40,
  L8_CARD_FETCH = -41,
  L8_HOLD = -42,
};

// Cells each request takes and leaves, from -21 down to -42.
struct Shape {
  uint8_t pops;
  uint8_t pushes;
};
constexpr Shape SHAPES[] = {
    {2, 0}, {2, 0}, {2, 1}, {3, 0}, {2, 1}, {2, 2}, {2, 2}, {2, 1}, {0, 0}, {0, 1}, {0, 2},
    {0, 2}, {0, 2}, {0, 1}, {1, 1}, {2, 0}, {0, 0}, {0, 1}, {1, 2}, {1, 1}, {0, 2}, {1, 0},
};
static_assert(DV_ARRAY_COUNT(SHAPES) == 22, "one shape per request -21..-42");

// The cells a request takes are on the stack and the ones it leaves fit: a
// request short of its arguments is refused, never run on what is not there.
bool results_fit(const NodeState* node, int64_t request) {
  const Shape& s = SHAPES[-request + FREEZE_WORD];
  uint32_t depth = node->ds.depth;
  if (depth < s.pops) return false;
  uint32_t after = (depth > s.pops ? depth - s.pops : 0) + s.pushes;
  return after <= NODE_DATA_DEPTH_MAX;
}

void push_double(NodeState* node, uint64_t v) {
  node_ds_push(node, static_cast<int64_t>(v));
  node_ds_push(node, 0);
}

void raise_refused(const V4Host* h, NodeState* node) {
  node_store(node, static_cast<uint64_t>(h->map->node_error), REQ_REFUSED_ERROR);
}

// ( baddr u -- ): the account of the word so named, or null.
WordAccount* named_account(V4Host* h, uint32_t place, NodeState* node) {
  int64_t length = node_ds_pop(node);
  int64_t name = node_ds_pop(node);
  int64_t xt = v4_find_word(h->map, node, name, length);
  return xt ? v4_account_of(h, place, xt) : nullptr;
}

// ( addr u -- ): u cells of node RAM from addr into the samples; 0 when they
// do not lie in RAM or u is not 1..4096.
uint32_t ram_samples(NodeState* node) {
  int64_t u = node_ds_pop(node);
  int64_t addr = node_ds_pop(node);
  if (u <= 0 || u > static_cast<int64_t>(RAM_SAMPLES_MAX) || addr < 0 ||
      addr > static_cast<int64_t>(NODE_RAM_WORDS) - u)
    return 0;
  for (int64_t i = 0; i < u; i++) samples[i] = static_cast<uint64_t>(node->ram[addr + i]);
  return static_cast<uint32_t>(u);
}

void infer_run(V4Host* h, uint32_t place, NodePhysics* ph) {
  uint32_t n = ph->words.count < ph->words.window ? static_cast<uint32_t>(ph->words.count) : ph->words.window;
  n = v4_traced_heats(h, place, ph, n, samples);
  v4_infer_run(samples, n, ph->window_inference, ph->slope_inference, &ph->inference);
}

}  // namespace

int32_t v4_heat_request(V4Host* h, uint32_t place, NodeState* node, int64_t request) {
  if (!results_fit(node, request)) {
    raise_refused(h, node);
    return 1;
  }
  NodePhysics* ph = v4_physics_of(h, place);
  switch (request) {
    case ENTROPY_FETCH: {
      WordAccount* a = v4_account_of_word(h, place, node, node_ds_pop(node));
      if (!a) {
        raise_refused(h, node);
        break;
      }
      node_ds_push(node, static_cast<int64_t>(a->heat));
      break;
    }
    case ENTROPY_STORE: {
      int64_t address = node_ds_pop(node);
      int64_t heat = node_ds_pop(node);
      WordAccount* a = v4_account_of_word(h, place, node, address);
      if (!a) {
        raise_refused(h, node);
        break;
      }
      a->heat = static_cast<uint64_t>(heat);
      if (ph) a->last_tick = ph->tick;
      break;
    }
    case RESET_ENTROPY:
      if (WordAccount* row = v4_accounts_of_place(h, place))
        for (uint32_t i = 0; i < V4_ACCOUNTS_PER_PLACE; i++)
          if (row[i].xt != 0 && row[i].heat != 0) {
            row[i].heat = 0;
            row[i].ewma = 0;
          }
      break;
    case HOT_COUNT:
      node_ds_push(node, v4_hottest_words(h, place, node, hot_xts, hot_heats, V4_HOTTEST_MAX));
      break;
    case HOT_AT: {
      int64_t i = node_ds_pop(node);
      uint32_t count = v4_hottest_words(h, place, node, hot_xts, hot_heats, V4_HOTTEST_MAX);
      bool inside = i >= 0 && i < static_cast<int64_t>(count);
      node_ds_push(node, inside ? hot_xts[i] : 0);
      node_ds_push(node, inside ? static_cast<int64_t>(hot_heats[i]) : 0);
      break;
    }
    case XT_HEAT: {
      WordAccount* a = v4_account_of(h, place, node_ds_pop(node));
      node_ds_push(node, a ? static_cast<int64_t>(a->heat) : 0);
      break;
    }
    default:
      raise_refused(h, node);
      break;
  }
  return 1;
}

int32_t v4_physics_request(V4Host* h, uint32_t place, NodeState* node, int64_t request) {
  if (request > FREEZE_WORD || request < L8_HOLD) return 0;
  if (request <= ENTROPY_FETCH && request >= XT_HEAT) return v4_heat_request(h, place, node, request);
  if (!results_fit(node, request)) return 0;
  NodePhysics* ph = v4_physics_of(h, place);
  switch (request) {
    case FREEZE_WORD:
    case UNFREEZE_WORD:
      if (WordAccount* a = named_account(h, place, node)) {
        if (request == FREEZE_WORD) a->flags = static_cast<uint8_t>(a->flags | V4_ACCOUNT_FROZEN);
        else a->flags = static_cast<uint8_t>(a->flags & ~V4_ACCOUNT_FROZEN);
      }
      return 1;
    case FROZEN: {
      WordAccount* a = named_account(h, place, node);
      node_ds_push(node, a && (a->flags & V4_ACCOUNT_FROZEN) ? -1 : 0);
      return 1;
    }
    case HEAT_STORE: {
      WordAccount* a = named_account(h, place, node);
      int64_t heat = node_ds_pop(node);
      if (a) {
        a->heat = static_cast<uint64_t>(heat);
        if (ph) a->last_tick = ph->tick;
      }
      return 1;
    }
    case HEAT_FETCH: {
      WordAccount* a = named_account(h, place, node);
      node_ds_push(node, a ? static_cast<int64_t>(a->heat) : 0);
      return 1;
    }
    case Q_VARIANCE: {
      uint32_t n = ram_samples(node);
      push_double(node, n ? v4_infer_variance(samples, n) : 0);
      return 1;
    }
    case INFER_DECAY_SLOPE: {
      uint32_t n = ram_samples(node);
      push_double(node, n ? v4_infer_decay_slope(samples, n) : 0);
      return 1;
    }
    case INFER_WINDOW_WIDTH: {
      uint32_t n = ram_samples(node);
      node_ds_push(node, n ? v4_infer_window_width(samples, n) : 0);
      return 1;
    }
    case INFER_RUN:
      if (ph) infer_run(h, place, ph);
      return 1;
    case INFER_WINDOW_FETCH:
      node_ds_push(node, ph ? ph->inference.adaptive_window_width : 0);
      return 1;
    case INFER_DECAY_FETCH:
      push_double(node, ph ? ph->inference.adaptive_decay_slope : 0);
      return 1;
    case INFER_VARIANCE_FETCH:
      push_double(node, ph ? ph->inference.window_variance_q48 : 0);
      return 1;
    case INFER_FIT_FETCH:
      push_double(node, ph ? ph->inference.slope_fit_quality_q48 : 0);
      return 1;
    case INFER_EARLY_EXIT_FETCH:
      node_ds_push(node, ph && ph->inference.early_exit ? 1 : 0);
      return 1;
    case L8_CARD_FETCH:
      node_ds_push(node, ph ? ph->l8.card : 0);
      node_ds_push(node, ph ? static_cast<int64_t>(ph->card_changes) : 0);
      return 1;
    case L8_HOLD: {
      if (node->ds.depth == 0) return 0;
      int64_t card = node_ds_pop(node);
      if (!ph) return 1;
      if (card >= 0 && card < static_cast<int64_t>(V4_L8_CARDS))
        v4_l8_set_card(h, place, static_cast<uint32_t>(card), 1);
      else if (card == -1)
        v4_l8_set_card(h, place, ph->l8.card, 0);
      return 1;
    }
    default:
      return 0;
  }
}
