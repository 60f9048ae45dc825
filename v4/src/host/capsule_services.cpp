// Capsules for nodes: CAPSULE-OPEN, CAPSULE-CELL and CAPSULE-LINE, and
// loading a capsule into Hera.
//
// Opening "v4:nucleus-64.f18" hands the place the nucleus word by word
// (CAPSULE-CELL), which a parent relays to its newborn child. Opening any
// other capsule writes its text into kernel blocks and hands the place one
// line, "N LOAD" for the lowest of those blocks (CAPSULE-LINE), which the
// node then interprets.
#include "capsule/capsule_loader.h"
#include "drevalcore/rt/rt.h"
#include "host/v4_host.h"

namespace {

// The range points into this entry's own line buffer, so entries live in static storage: the text
// written when a capsule is opened must still be there when the place later asks for its line.
struct Opened {
  char line[V4_LOAD_LINE_MAX];
  V4OpenedRange range;
};

constinit Opened opened[V4_MAX_PLACES] = {};

V4Host* host_of(uint64_t user) { return reinterpret_cast<V4Host*>(user); }

void print_line_of(V4WriteFn write, const char* a, const char* b, const char* c, const char* d) {
  v4_print(write, a);
  v4_print(write, b);
  v4_print(write, c);
  v4_print(write, d);
}

}  // namespace

// Clearing the range leaves a null position, which makes v4_capsule_next_line answer -1 at once.
// The cell position is separate; v4_node_death zeroes it itself.
void v4_capsules_forget_place(uint32_t place) {
  if (place < V4_MAX_PLACES) opened[place].range = V4OpenedRange{};
}

void v4_capsules_forget_all() {
  for (uint32_t p = 0; p < V4_MAX_PLACES; p++) opened[p].range = V4OpenedRange{};
}

int32_t v4_capsule_open(uint64_t user, uint32_t place, const uint8_t* name, uint32_t length) {
  V4Host* h = host_of(user);
  if (place >= V4_MAX_PLACES || length == 0 || length > CAPSULE_NAME_MAX) return 0;
  constexpr uint32_t nucleus_length = sizeof V4_NUCLEUS_CAPSULE - 1;
  if (length == nucleus_length && rt::memcmp(name, V4_NUCLEUS_CAPSULE, nucleus_length) == 0) {
    // Positions are stored one above the word index, so that 0 can mean no nucleus is open: 1
    // stands for word 0.
    h->cell_positions[place] = 1;
    opened[place].range = V4OpenedRange{};
    return 1;
  }
  char text_name[CAPSULE_NAME_MAX + 1];
  for (uint32_t i = 0; i < length; i++) {
    // A NUL would cut the name short and look up another capsule.
    if (name[i] == 0) return 0;
    text_name[i] = static_cast<char>(name[i]);
  }
  text_name[length] = 0;
  uint64_t size = 0;
  const uint8_t* text = v4_capsule_payload(&h->boot, text_name, &size, nullptr, nullptr);
  if (!text) return 0;
  // Zero switches the place to line mode and abandons a nucleus it was still reading. A failed
  // lookup above returns before this and leaves the earlier opening as it was.
  h->cell_positions[place] = 0;
  int32_t n = v4_capsule_to_blocks(text, size, opened[place].line);
  if (n < 0) return 0;
  const uint8_t* line = reinterpret_cast<const uint8_t*>(opened[place].line);
  // Keep starts at 1 because this text has no block header before it, and without keep the line
  // would be skipped. For lowest block 7 the line is "7 LOAD" and n is 6; n of 0 gives an empty
  // range.
  opened[place].range = V4OpenedRange{line, line + n, 1};
  return 1;
}

int32_t v4_capsule_cell(uint64_t user, uint32_t place, uint64_t* word) {
  V4Host* h = host_of(user);
  if (place >= V4_MAX_PLACES) return 0;
  uint32_t pos = h->cell_positions[place];
  // With a nucleus of 3 words, positions 1 to 3 yield words 0 to 2; position 4 answers 0 and stays
  // put, so asking again gives the same end.
  if (pos == 0 || pos - 1 >= h->nucleus_length) return 0;
  *word = h->nucleus[pos - 1];
  h->cell_positions[place] = pos + 1;
  return 1;
}

int32_t v4_capsule_line(uint64_t user, uint32_t place, uint8_t* buffer) {
  V4Host* h = host_of(user);
  if (place >= V4_MAX_PLACES || h->cell_positions[place] != 0) return -1;
  return v4_capsule_next_line(&opened[place].range, buffer, CAPSULE_LINE_MAX);
}

int32_t v4_capsule_next_line(V4OpenedRange* r, uint8_t* buffer, uint32_t capacity) {
  while (r->at && r->at < r->end) {
    const uint8_t* next = nullptr;
    if (capsule_parse_block_header(r->at, r->end, nullptr, &next)) {
      r->keep = 1;
      r->at = next;
      continue;
    }
    const uint8_t* line = r->at;
    const uint8_t* nl = line;
    while (nl < r->end && *nl != '\n') nl++;
    // A carriage return is dropped only before a newline: "ab\r\n" yields 2 bytes, while "ab\r" at
    // the end of the text yields 3.
    const uint8_t* stop = (nl < r->end && nl > line && nl[-1] == '\r') ? nl - 1 : nl;
    uint64_t n = static_cast<uint64_t>(stop - line);
    r->at = nl < r->end ? nl + 1 : r->end;
    if (!r->keep) continue;
    if (n > capacity) {
      // An overlong line is not cut but ends the whole range, so later calls also answer -1 and
      // nothing after it is handed out.
      r->at = r->end;
      return -1;
    }
    rt::memcpy(buffer, line, n);
    if (n > 0) return static_cast<int32_t>(n);
  }
  return -1;
}

// Negative means failure and 0 means no blocks were written; in both cases the line buffer is left
// untouched, so callers must check the result before using it.
int32_t v4_capsule_to_blocks(const uint8_t* text, uint64_t length, char* line) {
  uint32_t lowest = 0;
  int32_t blocks = v4_capsule_write_blocks(text, text + length, &lowest);
  if (blocks <= 0) return blocks;
  return rt::snprintf(line, V4_LOAD_LINE_MAX, "%u LOAD", lowest);
}

int32_t v4_load_capsule(V4Host* h, const char* name) {
  uint64_t size = 0, id = 0, hash = 0;
  const uint8_t* text = v4_capsule_payload(&h->boot, name, &size, &id, &hash);
  if (!text) return 0;
  char line[V4_LOAD_LINE_MAX];
  int32_t n = v4_capsule_to_blocks(text, size, line);
  if (n < 0) {
    print_line_of(h->write, "V4: ", name, " could not be placed in RAM\n", "");
    return 0;
  }
  // A capsule that fills no blocks has nothing to run and still counts as loaded. Otherwise only
  // V4_LINE_DONE will do; V4_LINE_QUIT fails the load too.
  if (n > 0 && v4_console_line(h, V4_HERA_ID, line, static_cast<uint32_t>(n)) != V4_LINE_DONE) {
    print_line_of(h->write, "V4: ", name, " did not complete: ", line);
    v4_print(h->write, "\n");
    return 0;
  }
  v4_print(h->write, "PARITY:V4_CAPSULE name=");
  v4_print(h->write, name);
  v4_print(h->write, " capsule_id=");
  v4_print_hex64(h->write, id);
  v4_print(h->write, " capsule_hash=");
  v4_print_hex64(h->write, hash);
  v4_print(h->write, " dict_hash=");
  v4_print_hex64(h->write, node_dict_hash(h->hera, h->map));
  v4_print(h->write, "\n");
  return 1;
}
