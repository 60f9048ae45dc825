// The v4 POST: a built-in table of cases, each a few Forth lines with the
// data stack and output they must leave, run over Hera before she is handed
// to the console.
//
// This room holds the entry points the bring-up calls. The table and the
// runner are not built in this tree: the table has no cases, and a POST
// without cases cannot pass, so the bring-up stops there with its own line.
#pragma once

#include "mesh/node.h"

struct PostCase;

struct PostRunner {
  void* user;
  NodeState* node;  // the node under test
  // Runs one line with its output captured; 0, 1 or 2 as the line ended, -1
  // when it did not come back.
  int32_t (*run_line)(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                      uint32_t* out_length);
  void (*write)(void* user, const char* text, uint32_t length);
  int32_t full_run;
};

// The built-in table and its count (from the generated data).
const PostCase* v4_post_table(uint32_t* count);
// 1 when every case passed, 0 otherwise.
int32_t v4_post_run(const PostRunner* runner, const PostCase* cases, uint32_t count);
