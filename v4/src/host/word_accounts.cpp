// Node word accounts (see word_accounts.h): the accounts and the word-start
// bitmap, the node's reports of entries made and forgotten, name lookups,
// the hot list, and the call and opcode hooks on the node's step.
//
// The call hook runs on every call of every node: a few range checks, a
// bitmap test and some additions, with no lookup by name. Opcodes are
// counted by the node's step anyway (its 32 opcode counters); their heat is
// folded in from those counters by the physics tick, and while the trace
// switch is on the step puts each opcode onto the opcode trace itself (see
// physics.h).
#include "host/word_accounts.h"

#include "host/physics.h"

namespace {

// A RAM cell; 0 outside RAM. No memory-mapped effects.
inline int64_t cell(const NodeState* node, int64_t addr) {
  return static_cast<uint64_t>(addr) < NODE_RAM_WORDS ? node->ram[addr] : 0;
}

inline bool in_word_range(int64_t a) { return a >= V4_WORD_FIRST && a <= V4_WORD_LAST; }

uint8_t* starts_of(const V4Host* h, uint32_t place) {
  return h->word_starts ? h->word_starts + static_cast<uint64_t>(place) * V4_WORD_START_BYTES : nullptr;
}

inline bool bit_set(const uint8_t* starts, int64_t a) {
  return in_word_range(a) && (starts[a >> 3] >> (a & 7)) & 1;
}

// The place of a port-0 device of the host; the place count or more when it
// is none of them (a device below the array wraps to a large index). The
// hooks are installed only with a device of the host's array as their user;
// the index check keeps every access inside the place arrays.
inline uint64_t place_index(const V4Host* h, const void* device) {
  return (reinterpret_cast<uintptr_t>(device) - reinterpret_cast<uintptr_t>(h->port_devices)) / sizeof(PortDevice);
}

// The call hook's slow path, out of line so that its fast path stays small:
// decay for the ticks since an account was last charged.
[[gnu::noinline]] void catch_up(WordAccount* a, const NodePhysics* ph) {
  v4_heat_decay(a, ph, ph->tick - a->last_tick);
  a->last_tick = ph->tick;
}

inline int64_t ttl_check(NodeState* node, const HostMap* map, int64_t target) {
  int64_t callx = map->acl_callx, busy = map->acl_busy;
  if (callx <= 0 || busy <= 0 || cell(node, busy) != 0 || target <= 3) return target;
  int64_t a = cell(node, callx);
  if (a <= 0 || a >= static_cast<int64_t>(NODE_RAM_WORDS)) return target;
  if (static_cast<uint64_t>(target - 3) >= NODE_RAM_WORDS) return target;
  int64_t& flags = node->ram[target - 3];
  if ((flags & V4_ENTRY_TTL_MASK) != 0 && (flags & V4_ENTRY_DENIED) == 0) {
    flags -= 1ll << V4_ENTRY_TTL_SHIFT;
    return target;
  }
  // The access-check word rechecks the word and runs it.
  if (node->ds.depth >= NODE_DATA_DEPTH_MAX) return target;
  node_ds_push(node, target);
  return a;
}

// Byte i of the counted name at a cell address.
uint8_t name_byte(const NodeState* node, int64_t name, uint32_t i) {
  return static_cast<uint8_t>(static_cast<uint64_t>(cell(node, name + i / 4)) >> (8 * (i % 4)));
}

// Byte b of node RAM by byte address; 0 outside RAM.
uint8_t ram_byte(const NodeState* node, int64_t b) {
  if (b < 0 || b >= static_cast<int64_t>(NODE_RAM_WORDS) * 4) return 0;
  return static_cast<uint8_t>(static_cast<uint64_t>(node->ram[b / 4]) >> (8 * (b % 4)));
}

bool same_name(const NodeState* node, int64_t a, int64_t b) {
  if (!in_word_range(a) || !in_word_range(b)) return false;
  int64_t na = cell(node, a - 2), nb = cell(node, b - 2);
  uint32_t count = name_byte(node, na, 0) & 0x1F;
  if (count != (name_byte(node, nb, 0) & 0x1F)) return false;
  for (uint32_t k = 0; k < (count + 4) / 4; k++)
    if (cell(node, na + k) != cell(node, nb + k)) return false;
  return true;
}

// Whether the entry at xt is named by length bytes at byte address name.
bool named(const NodeState* node, int64_t xt, int64_t name, uint32_t length) {
  if (cell(node, xt - 3) & V4_ENTRY_HIDDEN) return false;
  int64_t na = cell(node, xt - 2);
  if (name_byte(node, na, 0) != length) return false;
  for (uint32_t i = 0; i < length; i++)
    if (name_byte(node, na, i + 1) != ram_byte(node, name + i)) return false;
  return true;
}

inline uint16_t ewma(uint64_t heat, uint16_t old) {
  if (heat == 0) return 0;
  uint64_t scaled = heat >= 256 ? 65535 : heat * 256;
  return static_cast<uint16_t>((scaled + 3ull * old) / 4);
}

int64_t search_chain(const NodeState* node, int64_t xt, int64_t name, uint32_t length) {
  for (uint32_t n = 0; n < V4_CHAIN_MAX && in_word_range(xt); n++) {
    if (named(node, xt, name, length)) return xt;
    xt = node->ram[xt - 1];
  }
  return 0;
}

}  // namespace

uint64_t v4_word_account_bytes() { return sizeof(WordAccount); }

uint16_t v4_ewma(uint64_t heat, uint16_t old) { return ewma(heat, old); }

int32_t v4_word_start(const V4Host* h, uint32_t place, int64_t address) {
  if (!h || place >= h->place_count) return 0;
  const uint8_t* starts = starts_of(h, place);
  return starts && bit_set(starts, address) ? 1 : 0;
}

WordAccount* v4_accounts_of_place(const V4Host* h, uint32_t place) {
  if (!h || !h->word_accounts || place >= h->place_count) return nullptr;
  return h->word_accounts + static_cast<uint64_t>(place) * V4_ACCOUNTS_PER_PLACE;
}

WordAccount* v4_account_of(V4Host* h, uint32_t place, int64_t xt) {
  v4_set_current_host(h);
  WordAccount* row = v4_accounts_of_place(h, place);
  if (!row || !h->word_starts) return nullptr;
  const NodeState* node = mesh_node_at(&h->mesh, place);
  if (!node || !bit_set(starts_of(h, place), xt)) return nullptr;
  uint64_t id = static_cast<uint64_t>(node->ram[xt - 4]);
  if (id >= V4_ACCOUNTS_PER_PLACE || row[id].xt != xt) return nullptr;
  return &row[id];
}

WordAccount* v4_account_of_word(V4Host* h, uint32_t place, const NodeState* node, int64_t address) {
  WordAccount* a = v4_account_of(h, place, address);
  if (!a && address > V4_WORD_FIRST && (cell(node, address - 4) & V4_ENTRY_DATA))
    a = v4_account_of(h, place, address - 1);
  return a;
}

void v4_account_reset(V4Host* h, WordAccount* a) {
  if (!a) return;
  if (a->release != 0 && h && h->free)
    h->free(h->user, reinterpret_cast<void*>(static_cast<uintptr_t>(a->release)));
  *a = WordAccount{};
}

void v4_accounts_clear_place(V4Host* h, uint32_t place) {
  WordAccount* row = v4_accounts_of_place(h, place);
  if (!row) return;
  if (uint8_t* starts = starts_of(h, place))
    for (uint32_t i = 0; i < V4_WORD_START_BYTES; i++) starts[i] = 0;
  for (uint32_t i = 0; i < V4_ACCOUNTS_PER_PLACE; i++) {
    row[i].executions = 0;
    row[i].since_drain = 0;
    row[i].xt = 0;
  }
}

void v4_drain_word_counts(V4Host* h, uint32_t place, V4WordCountCollector collector, void* user) {
  WordAccount* row = v4_accounts_of_place(h, place);
  if (!row || !collector) return;
  for (uint32_t i = 0; i < V4_ACCOUNTS_PER_PLACE; i++) {
    if (row[i].since_drain == 0) continue;
    collector(user, i, row[i].since_drain);
    row[i].since_drain = 0;
  }
}

void v4_word_defined(V4Host* h, uint32_t place, NodeState* node, int64_t xt) {
  WordAccount* row = v4_accounts_of_place(h, place);
  uint8_t* starts = row ? starts_of(h, place) : nullptr;
  if (!starts || !in_word_range(xt)) return;
  starts[xt >> 3] = static_cast<uint8_t>(starts[xt >> 3] | (1u << (xt & 7)));
  v4_hot_list_prune(h, place, 0, xt);
  uint64_t id = static_cast<uint64_t>(node->ram[xt - 4]);
  if (id >= V4_ACCOUNTS_PER_PLACE) return;
  // A word defined anew starts from nothing, whatever the ID held before.
  v4_account_reset(h, &row[id]);
  row[id].xt = xt;
}

void v4_word_forgotten(V4Host* h, uint32_t place, NodeState* node, int64_t address) {
  WordAccount* row = v4_accounts_of_place(h, place);
  uint8_t* starts = row ? starts_of(h, place) : nullptr;
  if (!starts) return;
  if (address < V4_WORD_FIRST) address = V4_WORD_FIRST;
  v4_hot_list_prune(h, place, address, 0);
  for (int64_t a = address; a <= V4_WORD_LAST; a++) {
    if ((a & 7) == 0 && starts[a >> 3] == 0) {
      a += 7;  // a whole byte of the bitmap without a word start
      continue;
    }
    if (!bit_set(starts, a)) continue;
    starts[a >> 3] = static_cast<uint8_t>(starts[a >> 3] & ~(1u << (a & 7)));
    uint64_t id = static_cast<uint64_t>(node->ram[a - 4]);
    if (id >= V4_ACCOUNTS_PER_PLACE || row[id].xt != a) continue;
    v4_account_reset(h, &row[id]);
    if (h->word_forgotten) h->word_forgotten(h->user, place, static_cast<uint32_t>(id));
  }
}

void v4_hot_list_prune(V4Host* h, uint32_t place, int64_t at_or_above, int64_t same_name_as) {
  int64_t hot = h->map->hot;
  if (hot <= 0 || hot + V4_HOT_FIRST + V4_HOT_LIST_MAX > static_cast<int64_t>(NODE_RAM_WORDS)) return;
  NodeState* node = mesh_node_at(&h->mesh, place);
  if (!node) return;
  int64_t* list = &node->ram[hot];
  int64_t count = list[V4_HOT_COUNT];
  if (count <= 0) return;
  if (count > static_cast<int64_t>(V4_HOT_LIST_MAX)) count = V4_HOT_LIST_MAX;
  int64_t* entries = list + V4_HOT_FIRST;
  for (int64_t i = count - 1; i >= 0; i--) {
    int64_t e = entries[i];
    bool drop = e == 0 || (at_or_above > 0 && e >= at_or_above) ||
                (same_name_as > 0 && e != same_name_as && same_name(node, e, same_name_as));
    if (!drop) continue;
    for (int64_t k = i; k + 1 < count; k++) entries[k] = entries[k + 1];
    count--;
    entries[count] = 0;
    list[V4_HOT_COUNT] = count;
    if (list[V4_HOT_NEXT] >= count) list[V4_HOT_NEXT] = 0;
  }
}

int64_t v4_find_word(const HostMap* map, const NodeState* node, int64_t name, int64_t length) {
  if (length <= 0) return 0;
  uint32_t n = length > static_cast<int64_t>(V4_NAME_MAX) ? V4_NAME_MAX : static_cast<uint32_t>(length);
  int64_t head = cell(node, map->context);
  if (int64_t xt = search_chain(node, cell(node, head), name, n)) return xt;
  return search_chain(node, cell(node, map->latest), name, n);
}

uint32_t v4_hottest_words(V4Host* h, uint32_t place, const NodeState* node, int64_t* xts, uint64_t* heats,
                          uint32_t maximum) {
  uint32_t count = 0;
  int64_t xt = cell(node, h->map->latest);
  for (uint32_t n = 0; n < V4_CHAIN_MAX && count < maximum && in_word_range(xt); n++) {
    WordAccount* a = v4_account_of(h, place, xt);
    if (a && a->heat != 0) {
      xts[count] = xt;
      heats[count] = a->heat;
      count++;
    }
    xt = node->ram[xt - 1];
  }
  // Insertion that moves an entry only past lower heats: equal heats keep
  // the chain's order, newest first.
  for (uint32_t i = 1; i < count; i++) {
    int64_t x = xts[i];
    uint64_t heat = heats[i];
    uint32_t j = i;
    for (; j > 0 && heats[j - 1] < heat; j--) {
      xts[j] = xts[j - 1];
      heats[j] = heats[j - 1];
    }
    xts[j] = x;
    heats[j] = heat;
  }
  return count;
}

int64_t v4_acl_ttl_check(NodeState* node, const HostMap* map, int64_t target) { return ttl_check(node, map, target); }

int64_t v4_call_hook(void* device, NodeState* node, int64_t target) {
  const V4Host* h = v4_host_current;
  if (!h || !h->word_accounts || !h->word_starts) return target;
  uint64_t place = place_index(h, device);
  if (place >= h->place_count) return target;
  const HostMap* map = h->map;
  int64_t from = node->P;
  bool checked = (from >= map->dict_w && from < map->dict_end) || from == map->exec + 1;
  if (!checked && from != map->runx + 1) return target;
  if (!bit_set(h->word_starts + place * V4_WORD_START_BYTES, target)) return target;
  uint64_t id = static_cast<uint64_t>(node->ram[target - 4]);
  if (id >= V4_ACCOUNTS_PER_PLACE) return target;
  WordAccount* a = h->word_accounts + place * V4_ACCOUNTS_PER_PLACE + id;
  if (h->physics) {
    NodePhysics* ph = h->physics + place;
    if (a->last_tick != ph->tick) catch_up(a, ph);
    a->heat++;
    a->ewma = ewma(a->heat, a->ewma);
    if (ph->trace) v4_trace_push(&ph->words, static_cast<uint32_t>(id));
  }
  a->executions++;
  a->since_drain++;
  // The interpreter's own call checks access itself.
  return checked ? ttl_check(node, map, target) : target;
}

void v4_opcode_hook(void* physics, NodeState*, uint32_t opcode) {
  NodePhysics* ph = static_cast<NodePhysics*>(physics);
  if (ph->trace && opcode < NODE_OPCODES) v4_trace_push(&ph->opcodes, opcode);
}
