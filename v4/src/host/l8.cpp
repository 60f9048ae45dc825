// The L8 learner of a place (see physics.h): 64 cards in 8 states, each card
// a set of physics switches. Every physics tick scores the current card in
// the current state (how close the trace stayed to where the card was last
// scored, and whether the statistics had to adopt something new) and picks
// the card with the best value plus exploration bonus; a card never tried in
// a state scores highest, so every card is tried once per state first.
#include "host/physics.h"

namespace {

constexpr uint32_t VALUE_GOOD = 52428;
constexpr uint32_t VALUE_NEITHER = 26214;
constexpr uint32_t VALUE_ONE_OF = 6553;
constexpr uint32_t VALUE_BOTH = 3276;
constexpr uint32_t GOOD_FLAGS[] = {17, 23, 35, 39, 49};
constexpr uint32_t FLAG_LOW = 8;
constexpr uint32_t FLAG_HIGH = 64;
constexpr uint64_t HALF = 32768;
constexpr uint64_t ONE = 65536;
constexpr uint64_t SQRT2 = 92682;  // the square root of 2, Q16
constexpr uint64_t VALUE_KEEP = 64881;
constexpr uint64_t BONUS_SCALE = 6554;
constexpr uint32_t SCORE_MAX = 65535;
constexpr uint32_t WIDE_WINDOW = 3072;
constexpr uint32_t STATE_WIDE = 4, STATE_HITS = 2, STATE_REPEATS = 1;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint32_t start_value(uint32_t flags) {
  for (uint32_t g : GOOD_FLAGS)
    if (flags == g) return VALUE_GOOD;
  bool low = flags & FLAG_LOW, high = flags & FLAG_HIGH;
  if (low && high) return VALUE_BOTH;
  if (low || high) return VALUE_ONE_OF;
  return VALUE_NEITHER;
}

}  // namespace

uint32_t v4_card_flags(uint32_t card) { return card * 2 + 1; }

void v4_l8_table_init(L8Table* t) {
  *t = L8Table{};
  for (uint32_t c = 0; c < V4_L8_CARDS; c++) {
    uint32_t v = start_value(v4_card_flags(c));
    for (uint32_t s = 0; s < V4_L8_STATES; s++) t->value[s][c] = v;
  }
  t->card = V4_L8_START_CARD;
}

void v4_l8_apply_card(NodePhysics* ph) {
  uint32_t flags = v4_card_flags(ph->l8.card);
  ph->trace = (flags & V4_CARD_TRACE) ? 1 : 0;
  ph->decay = (flags & V4_CARD_DECAY) ? 1 : 0;
  ph->window_inference = (flags & V4_CARD_WINDOW) ? 1 : 0;
  ph->slope_inference = (flags & V4_CARD_SLOPE) ? 1 : 0;
}

int32_t v4_l8_set_card(V4Host* h, uint32_t place, uint32_t card, int32_t held) {
  NodePhysics* ph = v4_physics_of(h, place);
  if (!ph || card >= V4_L8_CARDS) return 0;
  ph->l8.card = static_cast<uint8_t>(card);
  ph->l8.held = held ? 1 : 0;
  v4_l8_apply_card(ph);
  v4_opcode_hook_sync(h, place);
  return 1;
}

void v4_l8_learn(NodePhysics* ph) {
  L8Table* t = &ph->l8;
  uint64_t r = v4_trace_repeat_rate(ph);
  uint64_t w = ph->words.window;
  if (t->held) return;

  uint64_t hits = ph->lookups - ph->misses;
  uint32_t state = (w >= WIDE_WINDOW ? STATE_WIDE : 0) +
                   (ph->lookups == 0 || hits * 100 >= ph->lookups * 15 ? STATE_HITS : 0) +
                   (r >= HALF ? STATE_REPEATS : 0);
  t->state = static_cast<uint8_t>(state);
  uint32_t card = t->card;

  // The reward: a half, none when the statistics adopted at this tick; for
  // an inference card tried before, three quarters of it is how close the
  // window and the repeat rate stayed to where they were when last scored.
  uint64_t reward = ph->last_adoption == ph->tick ? 0 : HALF;
  uint32_t flags = v4_card_flags(card);
  if ((flags & (V4_CARD_WINDOW | V4_CARD_SLOPE)) && t->tried[card]) {
    uint64_t lw = t->last_window[card];
    uint64_t dw = lw ? abs_diff(w, lw) * ONE / lw : 0;
    if (dw > ONE) dw = ONE;
    uint64_t dr = abs_diff(t->last_rate[card], r);
    if (dr > ONE) dr = ONE;
    uint64_t distance = v4_isqrt(dw * dw + dr * dr) * ONE / SQRT2;
    if (distance > ONE) distance = ONE;
    reward = ((ONE - distance) * 49152 + reward * 16384) / ONE;
  }

  int64_t value = static_cast<int64_t>(t->value[state][card] * VALUE_KEEP / ONE) +
                  (static_cast<int64_t>(reward) - static_cast<int64_t>(HALF)) * 16384 / static_cast<int64_t>(HALF);
  if (value < 0) value = 0;
  if (value > SCORE_MAX) value = SCORE_MAX;
  t->value[state][card] = static_cast<uint32_t>(value);
  t->visits[state][card]++;
  if (t->state_count[state] != 0xFFFFFFFFu) t->state_count[state]++;
  t->last_window[card] = static_cast<uint32_t>(w);
  t->last_rate[card] = static_cast<uint32_t>(r);
  t->tried[card] = 1;

  uint64_t bonus_base = t->state_count[state] ? v4_ln_floor(t->state_count[state]) : 1;
  uint32_t best = 0;
  uint64_t best_score = 0;
  for (uint32_t c = 0; c < V4_L8_CARDS; c++) {
    uint32_t visits = t->visits[state][c];
    uint64_t score = SCORE_MAX;
    if (visits != 0) {
      score = t->value[state][c] + v4_isqrt(bonus_base / visits) * BONUS_SCALE / 256;
      if (score > SCORE_MAX) score = SCORE_MAX;
    }
    if (c == 0 || score > best_score) {
      best = c;
      best_score = score;
    }
  }
  if (best != card) ph->card_changes++;
  t->card = static_cast<uint8_t>(best);
  v4_l8_apply_card(ph);
}
