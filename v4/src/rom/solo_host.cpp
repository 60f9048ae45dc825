// The standalone host: one node booted without a mesh, complete with its own
// results. It assembles the system as the ROM boot does, makes the kernel
// words, loads the capsules into kernel blocks and LOADs them, seals the
// dictionary, runs the POST and COLD, and prints the verdict pair. Nothing
// on the system's boot path calls it; it is kept for booting one node on a
// host of its own.
//
// A line goes to the node as a type-1 message on the host in-queue; the node
// runs on the single-node fabric until its type-3 end comes back. Port-0
// requests are served here: the block requests, the kernel words, then the
// host's extra handler; anything else is refused with error 12 in NODE-ERROR.
// A write to any other port, or a read of one with no one on it, wakes the
// node with error 18 (no one is on that port).
#include "drevalcore/rt/rt.h"
#include "host/post.h"
#include "host/v4_host.h"
#include "mesh/message.h"
#include "rom/boot_host.h"

namespace {

constexpr uint64_t SOLO_CALL_LIMIT = 4000000000ull;
constexpr uint32_t SETTLE_STEPS = 4096;  // steps after the end message, back to where it waits
constexpr uint64_t REFUSED = 12;         // NODE-ERROR code: the request is refused
constexpr uint64_t NO_ONE = 18;          // NODE-ERROR code: no one is on that port
constexpr uint32_t TEXT_CELLS = MESSAGE_TEXT_MAX / 4;

constinit MessageBuffer outgoing = {};
constinit uint64_t incoming_header[MESSAGE_HEADER_CELLS] = {};
constinit uint64_t incoming_text[TEXT_CELLS] = {};

int32_t fail(const BootHost* h, const char* text) {
  v4_print(h->write, text);
  v4_print(h->write, "PARITY:FAIL\nPOST: FAILED\n");
  return 0;
}

// A port-0 request: the block requests, the kernel words, the extra handler.
void serve_request(BootHost* h, NodeState* n, int64_t request) {
  if (v4_block_request(v4_solo_blocks(), n, request)) return;
  if (request >= 1 && request <= static_cast<int64_t>(h->kernel_word_count) && h->kernel_word) {
    h->kernel_word(n, static_cast<uint32_t>(request));
    return;
  }
  if (h->extra_request && h->extra_request(h->user, n, request)) return;
  node_store(n, static_cast<uint64_t>(h->map->node_error), static_cast<int64_t>(REFUSED));
}

// What the node printed: into the buffer (counted beyond its capacity) or,
// with none, to the write callback a character at a time.
void take_printed(const BootHost* h, uint64_t length, uint8_t* out, uint32_t capacity, uint32_t* out_length) {
  for (uint64_t i = 0; i < length; i++) {
    char c = static_cast<char>(incoming_text[i / 4] >> (8 * (i % 4)));
    if (out) {
      if (*out_length < capacity) out[*out_length] = static_cast<uint8_t>(c);
    } else if (h->write) {
      h->write(&c, 1);
    }
    (*out_length)++;
  }
}

// After the end message the node finishes its way back to its wait.
void settle(BootHost* h) {
  NodeState* n = h->node;
  for (uint32_t i = 0; i < SETTLE_STEPS; i++) {
    if (n->stopped || n->wire_op_pending || n->port_write_pending) return;
    v4_solo_step(h);
  }
}

int32_t post_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                  uint32_t* out_length) {
  int32_t r = v4_solo_run(static_cast<BootHost*>(user), text, length, out, capacity, out_length);
  return (r == V4_LINE_QUIT || r == V4_LINE_DONE || r == V4_LINE_ERROR) ? r : POST_LINE_LOST;
}

void post_write(void* user, const char* text, uint32_t length) {
  const BootHost* h = static_cast<const BootHost*>(user);
  if (h->write) h->write(text, length);
}

}  // namespace

int32_t v4_solo_run(BootHost* h, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                    uint32_t* out_length) {
  uint32_t counted = 0;
  uint32_t* got = out_length ? out_length : &counted;
  *got = 0;
  if (length > V4_LINE_MAX) return V4_LINE_TOO_LONG;
  if (mesh_message_build(&outgoing, 0, MESSAGE_HOST_ID, MESSAGE_TEXT, reinterpret_cast<const uint8_t*>(text),
                         length) == 0)
    return V4_LINE_TOO_LONG;
  if (mesh_queue_put(v4_solo_in_queue(), outgoing.cells, outgoing.cells + MESSAGE_HEADER_CELLS) != MESH_DONE)
    return V4_LINE_REFUSED;

  NodeState* n = h->node;
  WireQueue* back = v4_solo_out_queue();
  for (uint64_t idle = 0; idle <= SOLO_CALL_LIMIT;) {
    uint32_t work = v4_solo_tick(h);
    if (n->stopped) return V4_LINE_STOPPED;
    for (;;) {
      incoming_text[0] = 0;  // an end without its cell reads as 0
      mesh_queue_first(back);
      if (mesh_queue_take(back, incoming_header, incoming_text, TEXT_CELLS) != MESH_DONE) break;
      uint64_t type = incoming_header[MESSAGE_TYPE];
      if (type == MESSAGE_PRINTED) {
        take_printed(h, incoming_header[MESSAGE_LENGTH], out, capacity, got);
      } else if (type == MESSAGE_ENDED) {
        settle(h);
        return static_cast<int32_t>(incoming_text[0]);
      }
    }
    if (work == 0) {
      // Asleep waiting for a message that only a next line brings.
      if (n->wire_do != WIRE_SLEEP_FOR_ROOM) return V4_LINE_MORE;
      idle++;
      continue;
    }
    if (n->port_write_pending) {
      if (n->port_write_port == 0) {
        int64_t request = n->port_write_value;
        node_clear_port_write(n);
        serve_request(h, n, request);
      } else if (!node_wake_with_error(n, NO_ONE)) {
        return V4_LINE_STOPPED;
      }
    } else if (n->port_read_pending && !n->delivered) {
      // The multiport waits for any port, and none but the host's has anyone.
      if (n->port_read_port == static_cast<int32_t>(NODE_IO_MULTIPORT) || !node_wake_with_error(n, NO_ONE))
        return V4_LINE_STOPPED;
    } else if (node_waiting_for_key(n, h->map)) {
      int32_t key = h->key ? h->key() : -2;
      if (key == -2) return V4_LINE_NEEDS_KEY;
      if (key >= 0) {
        uint8_t byte = static_cast<uint8_t>(key);
        node_feed_input(n, &byte, 1);
      }
    } else {
      idle++;
    }
  }
  return V4_LINE_STOPPED;
}

int32_t v4_solo_load_capsule(BootHost* h, const char* name) {
  const CapsuleDescriptor* d = nullptr;
  const uint8_t* text = v4_capsule_find(h, name, &d);
  if (!text) return 0;
  uint32_t lowest = 0;
  int32_t blocks = v4_capsule_write_blocks(text, text + d->payload_length, &lowest);
  if (blocks < 0) {
    v4_print(h->write, "V4: ");
    v4_print(h->write, name);
    v4_print(h->write, " could not be placed in RAM\n");
    return 0;
  }
  if (blocks > 0) {
    char line[24];
    int32_t length = rt::snprintf(line, sizeof line, "%u LOAD", lowest);
    int32_t r = v4_solo_run(h, line, static_cast<uint32_t>(length), nullptr, 0, nullptr);
    if (r != V4_LINE_DONE) {
      v4_print(h->write, "V4: ");
      v4_print(h->write, name);
      v4_print(h->write, r == V4_LINE_ERROR  ? " ended in an error: "
                         : r == V4_LINE_QUIT ? " ended with QUIT: "
                         : r == V4_LINE_NEEDS_KEY ? " reads the keyboard: "
                                                  : " stopped the node: ");
      v4_print(h->write, line);
      v4_print(h->write, "\n");
      return 0;
    }
  }
  v4_print(h->write, "PARITY:V4_CAPSULE name=");
  v4_print(h->write, name);
  v4_print(h->write, " capsule_id=");
  v4_print_hex64(h->write, d->id);
  v4_print(h->write, " capsule_hash=");
  v4_print_hex64(h->write, d->hash);
  v4_print(h->write, " dict_hash=");
  v4_print_hex64(h->write, node_dict_hash(h->node, h->map));
  v4_print(h->write, "\n");
  return 1;
}

int32_t v4_solo_boot(BootHost* h) {
  if (!v4_rom_boot(h)) return fail(h, "");
  NodeState* n = h->node;
  for (uint32_t i = 1; i <= h->kernel_word_count; i++) {
    const char* name = h->kernel_word_names ? h->kernel_word_names[i - 1] : nullptr;
    if (!name) name = "";
    // One byte more than a line may hold: a name that does not fit shows.
    char line[V4_KERNEL_WORD_LINE_MAX + 2];
    int32_t length = rt::snprintf(line, sizeof line, "%u KERNEL-WORD %s", i, name);
    if (length < 0 || length > static_cast<int32_t>(V4_KERNEL_WORD_LINE_MAX) ||
        v4_solo_run(h, line, static_cast<uint32_t>(length), nullptr, 0, nullptr) != V4_LINE_DONE) {
      v4_print(h->write, "V4: kernel word ");
      v4_print(h->write, name);
      return fail(h, " could not be made\n");
    }
  }
  if (!v4_solo_load_capsule(h, "v4:forth79.4th")) return fail(h, "");
  for (uint32_t i = 0; i < h->capsule_count; i++)
    if (!v4_solo_load_capsule(h, h->capsule_names[i])) return fail(h, "");
  node_seal(n, h->map);

  uint32_t count = h->post_cases ? h->post_count : 0;
  const PostCase* cases = h->post_cases ? h->post_cases : v4_post_table(&count);
  PostRunner runner = {h, n, post_line, post_write, 1};
  PostTotals totals{};
  // A POST without cases has shown nothing: it has not passed.
  if (count == 0) return fail(h, "V4: this binary has no POST cases, so the POST cannot pass\n");
  if (v4_post_run(&runner, cases, count, &totals) != 1) return fail(h, "V4: POST reported failures\n");

  node_ds_reset(n);
  uint8_t none = 0;
  uint32_t discarded = 0;
  int32_t r = v4_solo_run(h, "COLD", 4, &none, 0, &discarded);
  if (r != V4_LINE_DONE && r != V4_LINE_QUIT) return fail(h, "V4: the node did not come back to the system after POST\n");

  v4_print(h->write, "PARITY:V4_SYSTEM word_count=");
  v4_print_u32(h->write, v4_word_count(n, h->map));
  v4_print(h->write, " dict_hash=");
  v4_print_hex64(h->write, node_dict_hash(n, h->map));
  v4_print(h->write, "\nPARITY:OK\nPOST: PASSED\n");
  return 1;
}
