// The v4 POST: a built-in table of cases, each a few Forth lines with the
// data stack and output they must leave, run over Hera before she is handed
// to the console. The runner sends every line through a line runner that
// captures the output, collects the node's data stack afterwards, judges the
// case by its check kind and prints a line for each failure, then the totals.
#pragma once

#include "mesh/node.h"

// Flags of a case: bits 0..2 the check kind, then the two marks.
constexpr uint32_t POST_KIND_MASK = 7;
constexpr uint32_t POST_FULL_RUN_ONLY = 8;
constexpr uint32_t POST_FRESH = 0x10;

// Check kinds: what a case needs to pass.
enum PostKind : uint32_t {
  POST_EXACT = 0,   // depth, every cell and the output exactly
  POST_DEPTH = 1,   // the depth
  POST_OUTPUT = 2,  // the depth and the output exactly
  POST_ERROR = 3,   // some line ended in an error
  POST_PREFIX = 4,  // the depth and the output's beginning
};

constexpr uint32_t POST_CAPTURE_BYTES = 1024;
constexpr uint32_t POST_STACK_CELLS = 1024;
constexpr uint32_t POST_FAIL_OUTPUT_MAX = 255;  // output shown in a failure line
constexpr uint32_t POST_FAIL_STACK_MAX = 32;    // cells shown, the nearest the top

struct PostCase {
  const char* name;  // "WORD.case"
  const char* const* lines;
  uint32_t line_count;
  uint32_t flags;
  const int64_t* stack;  // deepest cell first, or null
  uint32_t depth;
  const uint8_t* output;  // or null
  uint32_t output_length;
};

// Line results of the line runner.
constexpr int32_t POST_LINE_QUIT = 0;
constexpr int32_t POST_LINE_DONE = 1;
constexpr int32_t POST_LINE_ERROR = 2;
constexpr int32_t POST_LINE_LOST = -1;  // the node did not come back

struct PostRunner {
  void* user;
  NodeState* node;  // the node whose data stack is examined
  // Runs one line with its output captured into out (at most capacity bytes
  // kept, every byte counted in out_length); 0, 1 or 2 as the line ended, -1
  // when it did not come back.
  int32_t (*run_line)(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                      uint32_t* out_length);
  void (*write)(void* user, const char* text, uint32_t length);
  uint32_t full_run;
};

struct PostTotals {
  uint32_t tests;
  uint32_t passed;
  uint32_t failed;
};

// One row of the table as it is written: up to four lines, up to eight
// expected cells (deepest first), the output or null. The runner's cases are
// made from these rows.
constexpr uint32_t POST_ROW_LINES = 4;
constexpr uint32_t POST_ROW_CELLS = 8;
struct PostRow {
  const char* name;
  uint32_t flags;
  const char* lines[POST_ROW_LINES];  // the first null ends them
  uint32_t depth;
  int64_t stack[POST_ROW_CELLS];
  const char* output;  // NUL-terminated, or null
};

// The rows of the built-in table and their count.
const PostRow* v4_post_rows(uint32_t* count);
// The built-in table and its count, made from the rows.
const PostCase* v4_post_table(uint32_t* count);
// Runs the cases; 1 when no case failed, else 0.
int32_t v4_post_run(const PostRunner* runner, const PostCase* cases, uint32_t count, PostTotals* totals);
// A NUL-terminated text through the runner's writer.
void v4_post_print(const PostRunner* runner, const char* text);
// A signed decimal number through the runner's writer.
void v4_post_print_number(const PostRunner* runner, int64_t n);
// The cases a run would take: all in a full run, else those without flag 8.
uint32_t v4_post_case_count(const PostCase* cases, uint32_t count, uint32_t full_run);
