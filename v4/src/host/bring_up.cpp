// Hera's bring-up: the ROM assembles the node system in the system node, its
// RAM becomes the nucleus, Hera takes the nucleus in from port 0 at place 0,
// is told who she is, makes the kernel words, loads the Forth capsules, is
// sealed, passes the POST, runs COLD and loads init.4th.
//
// Each stage prints its failure through the host's write callback and
// answers 0; v4_bring_up then prints the failed PARITY pair.
#include "drevalcore/rt/rt.h"
#include "host/post.h"
#include "host/v4_host.h"
#include "mesh/nucleus.h"

namespace {

// Hera's console port: the host reaches it only through its queues.
constinit PortDevice hera_console = {nullptr, nullptr, &hera_console};

constexpr char IDENTITY_LINE[] = "10 (ME) !  1 (CONSOLE) !  1 1 ROUTE";

int32_t fail(V4Host* h, const char* text) {
  v4_print(h->write, text);
  return 0;
}

bool hera_asleep_with_nucleus(const V4Host* h) {
  const NodeState* n = h->hera;
  return n->wire_op_pending && n->wire_do == WIRE_SLEEP && h->hera_feed == h->nucleus_length;
}

}  // namespace

int32_t v4_bring_up(V4Host* h) {
  v4_set_current_host(h);
  if (v4_bring_up_hera(h)) {
    v4_host_print("PARITY:OK\nPOST: PASSED\n");
    return 1;
  }
  v4_host_print("PARITY:FAIL\nPOST: FAILED\n");
  return 0;
}

int32_t v4_bring_up_hera(V4Host* h) {
  return v4_bring_up_system(h) && v4_bring_up_mesh(h) && v4_bring_up_identity(h) && v4_bring_up_capsules(h) &&
         v4_bring_up_post(h) && v4_bring_up_finish(h);
}

int32_t v4_bring_up_system(V4Host* h) {
  v4_set_current_host(h);
  if (h->place_count < 1 || h->place_count > V4_MAX_PLACES)
    return fail(h, "V4: the mesh has no room, or more than it can keep\n");

  NodeState* sys = h->system_node;
  h->boot = BootHost{};
  h->boot.node = sys;
  h->boot.hooks = &sys->hooks;
  h->boot.counters = sys->opcode_counters;
  h->boot.map = h->map;
  h->boot.write = h->write;
  h->boot.rom = h->host_rom;
  h->boot.rom_words = h->host_rom_words;
  h->boot.capsules = h->capsules;
  if (!v4_rom_boot(&h->boot)) return 0;

  h->nucleus_length = 0;
  h->hera_feed = 0;
  v4_nucleus_serialize(sys, static_cast<uint64_t>(h->map->entry), v4_nucleus_collect, h);
  if (h->nucleus_length == 0 || h->nucleus_length >= V4_NUCLEUS_MAX) return fail(h, "V4: the nucleus did not fit\n");
  return 1;
}

int32_t v4_bring_up_mesh(V4Host* h) {
  v4_set_current_host(h);
  h->physics_tick = 0;
  mesh_init(&h->mesh, h->places, h->place_count);
  mesh_init_queues(&h->mesh, h->queues, h->pool_size);
  mesh_set_dead_port_error(&h->mesh, V4_DEAD_PORT_ERROR);
  for (uint32_t p = 0; p < V4_MAX_PLACES; p++) h->cell_positions[p] = 0;
  v4_capsules_forget_all();
  h->registry = Registry{};  // set up once Hera has taken the nucleus

  NodeState* hera = h->hera;
  if (mesh_place_node(&h->mesh, hera, h->map->port) != 0) return fail(h, "V4: Hera is not at place 0\n");
  h->hera_place = 0;
  node_set_key(hera, static_cast<uint64_t>(h->map->console_rx), static_cast<uint64_t>(h->map->console_status));

  uint32_t words = 0;
  const uint64_t* rom = v4_host_rom_of(h, &words);
  if (!v4_node_attach(h, h->hera_place, hera, rom, words, 1) ||
      !mesh_attach_host_port(&h->mesh, h->hera_place, V4_HERA_CONSOLE_PORT, &hera_console))
    return fail(h, "V4: Hera's ports could not be wired\n");

  // Nothing outside the mesh moves it while she takes the nucleus in: a tick
  // with no work before she sleeps means she never will.
  for (uint64_t ticks = 0;; ticks++) {
    if (hera_asleep_with_nucleus(h)) return 1;
    if (hera->stopped || ticks >= V4_TICK_LIMIT) break;
    if (v4_tick(h) == 0 && !hera_asleep_with_nucleus(h)) break;
  }
  return fail(h, "V4: Hera did not take in the nucleus\n");
}

int32_t v4_bring_up_identity(V4Host* h) {
  v4_set_current_host(h);
  mesh_registry_init(&h->registry, &h->mesh, h->registry_entries, h->place_count, h->hera_place);
  h->registry.birth = v4_node_birth;
  h->registry.death = v4_node_death;
  h->registry.capsule_open = v4_capsule_open;
  h->registry.capsule_cell = v4_capsule_cell;
  h->registry.capsule_line = v4_capsule_line;
  h->registry.parity = v4_node_parity;
  h->registry.user = reinterpret_cast<uint64_t>(h);

  int32_t r = v4_console_line(h, 0, IDENTITY_LINE, sizeof IDENTITY_LINE - 1);
  if (r != V4_LINE_DONE) {
    v4_print(h->write, "V4: Hera was not told who she is: it ended ");
    v4_print_i64(h->write, r);
    return fail(h, "\n");
  }
  if (!mesh_registry_add(&h->registry, V4_HERA_ID, h->hera_place, 0))
    return fail(h, "V4: Hera not entered in the registry\n");

  for (uint32_t n = 1; n <= h->kernel_word_count; n++) {
    const char* name = h->kernel_words[n - 1];
    // One byte more than a line may hold: a name that does not fit shows.
    char line[V4_KERNEL_WORD_LINE_MAX + 2];
    int32_t length = rt::snprintf(line, sizeof line, "%u KERNEL-WORD %s", n, name);
    if (length < 0 || length > static_cast<int32_t>(V4_KERNEL_WORD_LINE_MAX) ||
        v4_console_line(h, V4_HERA_ID, line, static_cast<uint32_t>(length)) != V4_LINE_DONE) {
      v4_print(h->write, "V4: kernel word ");
      v4_print(h->write, name);
      return fail(h, " could not be made\n");
    }
  }
  return 1;
}

int32_t v4_bring_up_capsules(V4Host* h) {
  v4_set_current_host(h);
  if (!v4_load_capsule(h, "v4:forth79.4th")) return 0;
  for (uint32_t i = 0; i < h->host_capsule_count; i++)
    if (!v4_load_capsule(h, h->host_capsules[i])) return 0;
  node_seal(h->hera, h->map);
  v4_accounts_reset(h, h->hera_place, h->hera);
  return 1;
}

int32_t v4_bring_up_post(V4Host* h) {
  v4_set_current_host(h);
  uint32_t count = 0;
  const PostCase* cases = v4_post_table(&count);
  // A POST without cases has shown nothing: it has not passed.
  if (count == 0) return fail(h, "V4: this binary has no POST cases, so the POST cannot pass\n");
  PostRunner runner = {h, h->hera, v4_post_run_line, v4_post_write, 1};
  PostTotals totals{};
  if (v4_post_run(&runner, cases, count, &totals) != 1) return fail(h, "V4: POST reported failures\n");
  return 1;
}

int32_t v4_bring_up_finish(V4Host* h) {
  v4_set_current_host(h);
  node_ds_reset(h->hera);
  uint32_t written = 0;
  int32_t r = v4_console_line_captured(h, V4_HERA_ID, "COLD", 4, nullptr, 0, &written);
  if (r != V4_LINE_DONE && r != V4_LINE_QUIT) return fail(h, "V4: Hera did not come back to the system after POST\n");

  v4_print(h->write, "PARITY:V4_SYSTEM word_count=");
  v4_print_u32(h->write, v4_word_count(h->hera, h->map));
  v4_print(h->write, " dict_hash=");
  v4_print_hex64(h->write, node_dict_hash(h->hera, h->map));
  v4_print(h->write, "\n");

  if (!v4_load_capsule(h, "v4:init.4th")) return fail(h, "V4: init.4th did not complete\n");
  return 1;
}
