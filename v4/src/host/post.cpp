// The v4 POST runner: each case from its starting state, its lines with one
// shared capture, its stack collected top first, the verdict by its check
// kind, a line for each failure and the totals at the end.
#include "host/post.h"

namespace {

constexpr char FORGET_LINE[] = "DECIMAL FORTH DEFINITIONS FORGET (POST)";
constexpr char CREATE_LINE[] = "DECIMAL FORTH DEFINITIONS CREATE (POST)";
constexpr char PLAIN_LINE[] = "DECIMAL FORTH DEFINITIONS";

// One case's capture and collected stack; the POST runs one case at a time.
constinit uint8_t captured[POST_CAPTURE_BYTES] = {};
constinit int64_t collected[POST_STACK_CELLS] = {};  // top first

uint32_t text_length(const char* text) {
  uint32_t n = 0;
  while (text[n]) n++;
  return n;
}

void write(const PostRunner* r, const char* text, uint32_t length) {
  if (r->write && length) r->write(r->user, text, length);
}

// Runs a line whose output does not count; its result.
int32_t run_quiet(const PostRunner* r, const char* text, uint32_t length) {
  uint8_t ignored[1];
  uint32_t written = 0;
  return r->run_line(r->user, text, length, ignored, 0, &written);
}

void not_run(const PostRunner* r, const char* what, const char* name, uint32_t left) {
  v4_post_print(r, what);
  v4_post_print(r, name);
  v4_post_print(r, "; ");
  v4_post_print_number(r, left);
  v4_post_print(r, " not run\n");
}

bool bytes_equal(const uint8_t* a, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

struct Outcome {
  bool setup_failed = false;  // not put in its starting state
  bool spoiled = false;       // set-up failed or a line did not come back
  bool lost = false;     // the node did not come back
  bool quit = false;
  bool error = false;
  uint32_t length = 0;  // every byte written, kept or not
  uint32_t depth = 0;
};

bool passes(const PostCase& c, const Outcome& o) {
  if (o.spoiled || o.lost || o.quit) return false;
  uint32_t kind = c.flags & POST_KIND_MASK;
  if (kind == POST_ERROR) return o.error;
  if (o.error || o.depth != c.depth) return false;
  uint32_t kept = o.length < POST_CAPTURE_BYTES ? o.length : POST_CAPTURE_BYTES;
  switch (kind) {
    case POST_EXACT:
      if (o.depth > POST_STACK_CELLS || (o.depth && !c.stack)) return false;
      for (uint32_t i = 0; i < o.depth; i++)
        if (collected[i] != c.stack[c.depth - 1 - i]) return false;
      [[fallthrough]];
    case POST_OUTPUT:
      return o.length == c.output_length && o.length <= POST_CAPTURE_BYTES &&
             (o.length == 0 || (c.output && bytes_equal(captured, c.output, o.length)));
    case POST_PREFIX:
      return kept >= c.output_length && (c.output_length == 0 || (c.output && bytes_equal(captured, c.output, c.output_length)));
    case POST_DEPTH:
      return true;
    default:
      return false;  // no such kind: the table is wrong
  }
}

void print_failure(const PostRunner* r, const PostCase& c, const Outcome& o) {
  v4_post_print(r, "POST FAIL: ");
  v4_post_print(r, c.name);
  if (o.setup_failed) v4_post_print(r, " could not be put in its starting state:");
  if (o.quit) v4_post_print(r, " ended with QUIT:");
  v4_post_print(r, " out<");
  uint32_t kept = o.length < POST_CAPTURE_BYTES ? o.length : POST_CAPTURE_BYTES;
  write(r, reinterpret_cast<const char*>(captured), kept < POST_FAIL_OUTPUT_MAX ? kept : POST_FAIL_OUTPUT_MAX);
  v4_post_print(r, "> stack<");
  uint32_t held = o.depth < POST_STACK_CELLS ? o.depth : POST_STACK_CELLS;
  uint32_t shown = held < POST_FAIL_STACK_MAX ? held : POST_FAIL_STACK_MAX;
  for (uint32_t i = shown; i > 0; i--) {
    v4_post_print_number(r, collected[i - 1]);
    v4_post_print(r, " ");
  }
  v4_post_print(r, ">\n");
}

// Runs one case from its set-up line to its collected stack.
Outcome run_case(const PostRunner* r, const PostCase& c, bool create_marker) {
  Outcome o;
  node_ds_reset(r->node);
  const char* setup = create_marker ? CREATE_LINE : PLAIN_LINE;
  uint32_t written = 0;
  int32_t s = r->run_line(r->user, setup, text_length(setup), captured, POST_CAPTURE_BYTES, &written);
  o.length = written;
  if (s != POST_LINE_DONE) {
    o.setup_failed = o.spoiled = true;
    o.lost = s == POST_LINE_LOST;
  }
  node_ds_reset(r->node);
  for (uint32_t i = 0; i < c.line_count && !o.spoiled; i++) {
    uint32_t at = o.length < POST_CAPTURE_BYTES ? o.length : POST_CAPTURE_BYTES;
    written = 0;
    int32_t e = r->run_line(r->user, c.lines[i], text_length(c.lines[i]), captured + at, POST_CAPTURE_BYTES - at,
                            &written);
    o.length += written;
    if (e == POST_LINE_LOST) {
      o.spoiled = o.lost = true;
    } else if (e == POST_LINE_ERROR) {
      o.error = true;
    } else if (e == POST_LINE_QUIT) {
      o.quit = true;
    }
  }
  o.depth = r->node->ds.depth;
  for (uint32_t i = 0; i < o.depth; i++) {
    int64_t cell = node_ds_pop(r->node);
    if (i < POST_STACK_CELLS) collected[i] = cell;
  }
  node_ds_reset(r->node);
  return o;
}

}  // namespace

void v4_post_print(const PostRunner* runner, const char* text) { write(runner, text, text_length(text)); }

void v4_post_print_number(const PostRunner* runner, int64_t n) {
  char digits[24];
  uint32_t at = sizeof digits;
  // The magnitude as unsigned: the most negative number has no positive twin.
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    digits[--at] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (n < 0) digits[--at] = '-';
  write(runner, digits + at, sizeof digits - at);
}

uint32_t v4_post_case_count(const PostCase* cases, uint32_t count, uint32_t full_run) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++)
    if (full_run || !(cases[i].flags & POST_FULL_RUN_ONLY)) n++;
  return n;
}

int32_t v4_post_run(const PostRunner* runner, const PostCase* cases, uint32_t count, PostTotals* totals) {
  *totals = PostTotals{0, 0, 0};
  bool create_marker = false;  // the next case that runs creates (POST)
  bool marker_made = false;    // a (POST) marker stands in the dictionary
  for (uint32_t i = 0; i < count; i++) {
    const PostCase& c = cases[i];
    if (c.flags & POST_FRESH) {
      // Back to the dictionary the POST started with: only a marker that was
      // made can be forgotten. The next case that runs makes it again.
      if (marker_made && run_quiet(runner, FORGET_LINE, sizeof FORGET_LINE - 1) == POST_LINE_LOST) {
        totals->failed++;
        not_run(runner, "POST: the node did not come back from putting the dictionary back before ", c.name, count - i);
        break;
      }
      marker_made = false;
      create_marker = true;
    }
    // A case this run skips leaves the mark as it was.
    if ((c.flags & POST_FULL_RUN_ONLY) && !runner->full_run) continue;
    Outcome o = run_case(runner, c, create_marker);
    if (create_marker && !o.setup_failed) marker_made = true;
    create_marker = false;
    totals->tests++;
    if (passes(c, o)) {
      totals->passed++;
      continue;
    }
    totals->failed++;
    print_failure(runner, c, o);
    if (o.lost) {
      not_run(runner, "POST: the node did not come back from ", c.name, count - i - 1);
      break;
    }
  }
  v4_post_print(runner, "PARITY:V4_POST tests=");
  v4_post_print_number(runner, totals->tests);
  v4_post_print(runner, " pass=");
  v4_post_print_number(runner, totals->passed);
  v4_post_print(runner, " fail=");
  v4_post_print_number(runner, totals->failed);
  v4_post_print(runner, "\n");
  return totals->failed == 0 ? 1 : 0;
}
