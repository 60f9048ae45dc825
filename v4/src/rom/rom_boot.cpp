// The ROM boot and system assembly.
//
// The sources are fed into the node's console input only while it is empty;
// each source is followed by "\n" and FS, the last by one EOT, after which
// nothing more is fed. The ROM counts every newline fed (the "\n" after each
// source included), so a source's first line is the line count of all the
// sources before it, each counting its newlines plus one; an error line from
// (ERRLINE) is mapped back to a source and a line of it that way.
//
// The start: once the ROM jumps below 0x8000 the image record must be there
// and P must be its entry; then the system runs on the single-node fabric
// until nothing moves, and must be asleep on wire operation 8.
#include "rom/boot_host.h"
#include "rom/rom_image.h"

namespace {

constexpr int64_t ROM_START = static_cast<int64_t>(NODE_ROM_BASE + V4_ROM_START_ENTRY);

struct Source {
  const uint8_t* text;
  uint64_t length;
  uint32_t first_line;
};

struct Feed {
  Source sources[V4_SYSTEM_SOURCE_COUNT];
  uint32_t current;  // source being fed; V4_SYSTEM_SOURCE_COUNT once all text is sent
  uint64_t offset;   // bytes of the current source sent
  uint32_t tail;     // bytes of its "\n" FS sent
  bool ended;        // the EOT was fed
};

constexpr uint8_t SOURCE_TAIL[2] = {'\n', V4_SOURCE_END};

// Fills the node's empty console input with as much of the text as it takes.
void feed(Feed* f, NodeState* node) {
  while (!f->ended) {
    if (f->current == V4_SYSTEM_SOURCE_COUNT) {
      uint8_t eot = V4_TEXT_END;
      if (node_feed_input(node, &eot, 1) == 1) f->ended = true;
      return;
    }
    Source* s = &f->sources[f->current];
    if (f->offset < s->length) {
      uint64_t want = s->length - f->offset;
      uint32_t n = want > NODE_INPUT_MAX ? NODE_INPUT_MAX : static_cast<uint32_t>(want);
      uint32_t took = node_feed_input(node, s->text + f->offset, n);
      f->offset += took;
      if (took < n) return;
      continue;
    }
    uint32_t took = node_feed_input(node, SOURCE_TAIL + f->tail, 2 - f->tail);
    f->tail += took;
    if (f->tail < 2) return;
    f->current++;
    f->offset = 0;
    f->tail = 0;
  }
}

uint32_t lines_of(const uint8_t* text, uint64_t length) {
  uint32_t lines = 1;
  for (uint64_t i = 0; i < length; i++)
    if (text[i] == '\n') lines++;
  return lines;
}

void report_rom_error(const BootHost* h, const Feed* f, int64_t code) {
  uint32_t line = static_cast<uint32_t>(v4_ram_cell(h->node, h->map->errline));
  uint32_t s = 0;
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++)
    if (f->sources[i].first_line <= line) s = i;
  v4_print(h->write, "V4: ");
  v4_print(h->write, V4_SYSTEM_SOURCES[s]);
  v4_print(h->write, " line ");
  v4_print_u32(h->write, line - f->sources[s].first_line + 1);
  v4_print(h->write, ": ");
  v4_print(h->write, v4_rom_error_text(code));
  v4_print(h->write, "\n");
}

bool input_empty(const NodeState* n) { return n->input_position == n->input_length; }

// The start checks, once the ROM has jumped into RAM.
int32_t start_system(BootHost* h, uint64_t steps) {
  NodeState* n = h->node;
  n->input_length = 0;
  n->input_position = 0;
  uint32_t words = 0;
  const uint64_t* rom = v4_boot_rom(h, &words);
  v4_print(h->write, "PARITY:V4_ROM words=");
  v4_print_u32(h->write, words);
  v4_print(h->write, " rom_hash=");
  v4_print_hex64(h->write, v4_rom_hash_of(rom, words));
  v4_print(h->write, " instructions=");
  v4_print_u32(h->write, static_cast<uint32_t>(h->hooks->instructions));
  v4_print(h->write, "\n");
  if (!node_read_image_record(n, h->map) || n->P != h->map->entry) {
    v4_print(h->write,
             "V4: the system the ROM assembled has no image record, or did not start where it says it waits\n");
    return 0;
  }
  node_set_fault_vector(n, static_cast<uint64_t>(h->map->fault_vector));
  h->steps = steps;
  for (;;) {
    // A node that waits on a port read can never be answered here: no port
    // but the host port has anyone on it.
    if (n->stopped || n->port_write_pending || (n->port_read_pending && !n->delivered) ||
        steps >= V4_START_STEP_LIMIT)
      break;
    steps++;
    h->steps = steps;
    if (v4_solo_tick(h) == 0) {
      if (n->wire_op_pending && n->wire_do == WIRE_SLEEP) return 1;
      break;
    }
  }
  v4_print(h->write, "V4: the system did not come to where it waits\n");
  return 0;
}

}  // namespace

int32_t v4_rom_boot(BootHost* h) {
  if (!node_setup_from_map(h->node, h->hooks, h->counters, h->map)) {
    v4_print(h->write, "V4: the memory map is not for this build of the engine\n");
    return 0;
  }
  mesh_queue_clear(v4_solo_in_queue());
  mesh_queue_clear(v4_solo_out_queue());
  v4_blocks_init(v4_solo_blocks(), h->map->block_buffers);
  return v4_rom_assemble_system(h);
}

int32_t v4_rom_assemble_system(BootHost* h) {
  // Kept off the stack: the kernel runs on a small one.
  static Feed f;
  f = Feed{};
  uint32_t line = 0;
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++) {
    const CapsuleDescriptor* d = nullptr;
    const uint8_t* text = v4_capsule_find(h, V4_SYSTEM_SOURCES[i], &d);
    if (!text) return 0;
    f.sources[i] = Source{text, d->payload_length, line};
    line += lines_of(text, d->payload_length);
    v4_print(h->write, "PARITY:V4_F18 name=");
    v4_print(h->write, V4_SYSTEM_SOURCES[i]);
    v4_print(h->write, " capsule_hash=");
    v4_print_hex64(h->write, d->hash);
    v4_print(h->write, "\n");
  }

  NodeState* n = h->node;
  uint32_t rom_words = 0;
  const uint64_t* rom = v4_boot_rom(h, &rom_words);
  node_load_rom(n, rom, rom_words);
  n->P = ROM_START;

  uint64_t steps = 0;
  h->assembly_steps = 0;
  h->steps = 0;
  while (n->P >= static_cast<int64_t>(NODE_ROM_BASE)) {
    if (input_empty(n)) feed(&f, n);
    if (steps >= V4_ASSEMBLY_STEP_LIMIT) {
      v4_print(h->write, "V4: the machine's ROM did not assemble the system\n");
      return 0;
    }
    node_step(n, h->hooks, h->counters);
    if (n->stopped) {
      v4_print(h->write, "V4: the machine's ROM did not assemble the system\n");
      return 0;
    }
    steps++;
    if (steps % V4_ROM_ERROR_POLL == 0) {
      int64_t code = v4_ram_cell(n, h->map->failed);
      if (code != 0) {
        report_rom_error(h, &f, code);
        return 0;
      }
    }
  }
  h->assembly_steps = steps;
  return start_system(h, steps);
}
