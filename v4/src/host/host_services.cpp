// Host services for nodes: the port-0 device every placed node gets, the
// dispatcher that routes each request to the part of the host that serves
// it, the nucleus with Hera's feed, births and deaths of nodes, and the reset
// of a node's word accounts when it enters the system.
//
// A place's number is the index of its PortDevice in the host's array;
// every handler finds its place that way.
#include "host/physics.h"
#include "host/v4_host.h"
#include "host/word_accounts.h"
#include "rom/rom_image.h"

constinit V4Host* v4_host_current = nullptr;

namespace {

// The place of a port-0 device of the current host, or the place count.
uint32_t place_of(const V4Host* h, const PortDevice* device) {
  if (!h || !h->port_devices || device < h->port_devices || device >= h->port_devices + h->place_count)
    return h ? h->place_count : 0;
  return static_cast<uint32_t>(device - h->port_devices);
}

V4Host* host_of(uint64_t user) { return reinterpret_cast<V4Host*>(user); }

void refuse(const V4Host* h, NodeState* node) { node_store(node, static_cast<uint64_t>(h->map->node_error), REQ_REFUSED_ERROR); }

// Byte i of the counted name at a cell address, 0 outside RAM.
uint8_t name_byte(const NodeState* node, int64_t cell, uint32_t i) {
  int64_t at = cell + static_cast<int64_t>(i / 4);
  return static_cast<uint8_t>(static_cast<uint64_t>(v4_ram_cell(node, at)) >> (8 * (i % 4)));
}

bool name_is(const NodeState* node, int64_t xt, const char* name, uint32_t length) {
  int64_t na = v4_ram_cell(node, xt - 2);
  if (na < 0 || na >= xt) return false;
  if (name_byte(node, na, 0) != length) return false;
  for (uint32_t i = 0; i < length; i++)
    if (name_byte(node, na, i + 1) != static_cast<uint8_t>(name[i])) return false;
  return true;
}

}  // namespace

void v4_set_current_host(V4Host* host) { v4_host_current = host; }

const uint64_t* v4_host_rom_of(const V4Host* h, uint32_t* words) {
  if (h && h->host_rom) {
    *words = h->host_rom_words;
    return h->host_rom;
  }
  *words = v4_host_rom_words;
  return v4_host_rom;
}

const uint64_t* v4_mesh_rom_of(const V4Host* h, uint32_t* words) {
  if (h && h->mesh_rom) {
    *words = h->mesh_rom_words;
    return h->mesh_rom;
  }
  *words = v4_mesh_rom_words;
  return v4_mesh_rom;
}

int32_t v4_node_attach(V4Host* h, uint32_t place, NodeState* node, const uint64_t* rom, uint32_t words,
                       int32_t nucleus) {
  if (place >= h->place_count) return 0;
  const HostMap* map = h->map;
  node_set_depth_addresses(node, static_cast<uint64_t>(map->dstack_depth), static_cast<uint64_t>(map->rstack_depth));
  node_set_error_address(node, static_cast<uint64_t>(map->node_error));
  node_set_fault_vector(node, static_cast<uint64_t>(map->fault_vector));
  node_set_hook_window(node, static_cast<uint64_t>(map->heat_op), node->opcode_counters, &node->hooks);
  node_load_rom(node, rom, words);
  v4_blocks_init(&h->blocks[place], map->block_buffers);
  PortDevice* dev = &h->port_devices[place];
  dev->write = v4_kernel_request;
  dev->read = nucleus ? v4_nucleus_feed : nullptr;
  dev->device = dev;
  return mesh_attach_device(&h->mesh, place, V4_KERNEL_PORT, dev);
}

int32_t v4_kernel_request(PortDevice* device, uint64_t word) {
  V4Host* h = v4_host_current;
  uint32_t place = place_of(h, device);
  if (!h || place >= h->place_count) return 1;
  NodeState* node = mesh_node_at(&h->mesh, place);
  if (!node) return 1;
  int64_t request = static_cast<int64_t>(word);
  if (v4_block_request(&h->blocks[place], node, request)) return 1;
  if (request == REQ_TELL_DEFINED) {
    v4_word_defined(h, place, node, node_ds_pop(node));
    return 1;
  }
  if (request == REQ_TELL_FORGOTTEN) {
    v4_word_forgotten(h, place, node, node_ds_pop(node));
    return 1;
  }
  if (request <= REQ_PHYSICS_FIRST && request >= REQ_PHYSICS_LAST) {
    if (!v4_physics_request(h, place, node, request)) refuse(h, node);
    return 1;
  }
  if (request > 0 && place == h->hera_place && request <= static_cast<int64_t>(h->kernel_word_count) &&
      h->kernel_word) {
    h->kernel_word(node, static_cast<uint32_t>(request));
    return 1;
  }
  // The registry is set up once Hera has taken the nucleus; before that no
  // fabric request can be served.
  if (h->registry.mesh && mesh_fabric_request(&h->registry, place, request)) return 1;
  refuse(h, node);
  return 1;
}

int32_t v4_nucleus_feed(PortDevice* device, uint64_t* word) {
  V4Host* h = v4_host_current;
  if (!h || place_of(h, device) != h->hera_place || h->hera_feed >= h->nucleus_length) return 0;
  *word = h->nucleus[h->hera_feed++];
  return 1;
}

void v4_nucleus_collect(void* user, uint64_t word) {
  V4Host* h = static_cast<V4Host*>(user);
  // Words past the end are dropped; a full nucleus fails the bring-up.
  if (h->nucleus_length < V4_NUCLEUS_MAX) h->nucleus[h->nucleus_length++] = word;
}

int32_t v4_node_birth(uint64_t user) {
  V4Host* h = host_of(user);
  if (!h->alloc_node) return -1;
  NodeState* node = h->alloc_node(h->user);
  if (!node) return -1;
  int32_t place = mesh_place_node(&h->mesh, node, h->map->port);
  uint32_t words = 0;
  const uint64_t* rom = v4_mesh_rom_of(h, &words);
  if (place < 0 || place >= static_cast<int32_t>(V4_MAX_PLACES) ||
      !v4_node_attach(h, static_cast<uint32_t>(place), node, rom, words, 0)) {
    if (place >= 0) mesh_remove_node(&h->mesh, static_cast<uint32_t>(place));
    if (h->free_node) h->free_node(h->user, node);
    return -1;
  }
  h->cell_positions[place] = 0;
  if (h->on_birth) h->on_birth(h->user, static_cast<uint32_t>(place));
  return place;
}

void v4_node_death(uint64_t user, uint32_t place, NodeState* node) {
  V4Host* h = host_of(user);
  if (place < V4_MAX_PLACES) h->cell_positions[place] = 0;
  v4_capsules_forget_place(place);
  if (place < h->place_count) {
    // Without word accounts (and physics) there is nothing of the place's
    // to clear; the records are not there to touch.
    if (h->physics) v4_physics_off(h, place);
    if (h->word_accounts) v4_accounts_clear_place(h, place);
  }
  if (h->on_death) h->on_death(h->user, place);
  if (h->free_node) h->free_node(h->user, node);
}

void v4_node_parity(uint64_t user, uint32_t place, int64_t id, NodeState* node) {
  V4Host* h = host_of(user);
  if (mesh_node_at(&h->mesh, place) == node) v4_accounts_reset(h, place, node);
  if (h->on_parity) h->on_parity(h->user, place, id, node);
}

void v4_find_tell_words(const NodeState* node, const HostMap* map, int64_t* defined, int64_t* forgotten) {
  static constexpr char DEFINED[] = "(TELL-DEFINED)";
  static constexpr char FORGOTTEN[] = "(TELL-FORGOTTEN)";
  *defined = 0;
  *forgotten = 0;
  int64_t xt = v4_ram_cell(node, map->latest);
  for (uint32_t n = 0; n < NODE_RAM_WORDS && xt >= 5 && xt <= 0x7FFF; n++) {
    if (!*defined && name_is(node, xt, DEFINED, sizeof DEFINED - 1)) *defined = xt;
    if (!*forgotten && name_is(node, xt, FORGOTTEN, sizeof FORGOTTEN - 1)) *forgotten = xt;
    xt = node->ram[xt - 1];
  }
}

void v4_accounts_reset(V4Host* h, uint32_t place, NodeState* node) {
  if (!h->word_accounts || place >= h->place_count) return;
  uint8_t* starts = h->word_starts ? h->word_starts + static_cast<uint64_t>(place) * V4_WORD_START_BYTES : nullptr;
  if (starts)
    for (uint32_t i = 0; i < V4_WORD_START_BYTES; i++) starts[i] = 0;
  WordAccount* row = v4_accounts_of_place(h, place);
  for (uint32_t i = 0; i < V4_ACCOUNTS_PER_PLACE; i++) v4_account_reset(h, &row[i]);
  int64_t xt = v4_ram_cell(node, h->map->latest);
  for (uint32_t n = 0; n < NODE_RAM_WORDS && xt >= 5 && xt <= 0x7FFF; n++) {
    v4_word_defined(h, place, node, xt);
    xt = node->ram[xt - 1];
  }
  int64_t defined = 0, forgotten = 0;
  v4_find_tell_words(node, h->map, &defined, &forgotten);
  if (defined && forgotten) {
    node_store(node, static_cast<uint64_t>(h->map->word_defined), defined);
    node_store(node, static_cast<uint64_t>(h->map->word_forgotten), forgotten);
  }
  if (h->physics) v4_physics_start(h, place);
  node->hooks.call_hook = v4_call_hook;
  node->hooks.call_hook_user = &h->port_devices[place];
  // Opcodes heat the place's physics through its opcode counters; the step
  // traces them while the trace switch is on (off at the start).
  node->hooks.opcode_hook = nullptr;
  node->hooks.opcode_trace = nullptr;
  v4_opcode_hook_sync(h, place);
}
