// The v4 dump: what a node looked like when v4 could not go on. Its fault,
// its registers, both stacks and, for each return address, the word it lies
// in (found through the node's own FORTH chain), and the console line that
// was being run when one is given. Every line starts with "V4 DUMP:".
#pragma once

#include "mesh/node.h"

struct V4Host;

typedef void (*V4DumpWriter)(void* user, const char* text, uint32_t length);

// The line is shown when given with a length above 0.
void v4_dump(const NodeState* node, const HostMap* map, const char* line, uint32_t line_length, V4DumpWriter writer,
             void* user);
const char* v4_fault_name(uint32_t kind);
void v4_dump_return_address(V4DumpWriter writer, void* user, const NodeState* node, const HostMap* map,
                            int64_t address);
// The newest entry of the FORTH chain whose xt is at or below the address; 0
// when none is.
int64_t v4_word_containing(const NodeState* node, const HostMap* map, int64_t address);
void v4_dump_print(V4DumpWriter writer, void* user, const char* text);
void v4_dump_print_number(V4DumpWriter writer, void* user, int64_t n);
// Byte i of the counted name at a cell address, 0 outside RAM.
uint8_t v4_name_byte(const NodeState* node, int64_t name_address, uint32_t i);

// The dump of the host's Hera (with the line) and of every stopped node, each
// under its line "V4 DUMP: the node at place NN", Hera's ending " (Hera)".
void v4_dump_host(const V4Host* host, const char* line, uint32_t line_length, V4DumpWriter writer, void* user);
