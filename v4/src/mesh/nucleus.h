// The nucleus stream: a node's RAM written as port-executed load code, for a
// newborn node that executes from its multiport.
//
// Per run of cells s..e the stream holds the word "@p a! @p push nop nop", s,
// e - s, the word "@p !+ unext nop nop nop" and the cells s..e; last comes a
// jump to the entry. A run starts at a non-zero cell and ends at its last
// non-zero cell before four zero cells in a row, so short gaps stay inside.
//
// Runs never cover one of the node's memory-mapped registers (CONSOLE-TX, the
// I/O block, the depth registers, the hook window, NODE-ERROR): a store there
// would not reach RAM in the loading node but act on it (empty its return
// stack in the middle of the load, raise an error, print). Runs split around
// those addresses and their cells, which no load of the node can see as RAM
// anyway, are left out of the stream.
#pragma once

#include "node.h"

typedef void (*NucleusCollector)(void* user, uint64_t word);

constexpr InstructionWord NUCLEUS_RUN_HEAD = 0x47D1DE70;  // @p a! @p push nop nop
constexpr InstructionWord NUCLEUS_RUN_LOAD = 0x4349CE70;  // @p !+ unext nop nop nop
constexpr InstructionWord NUCLEUS_JUMP = 0x10000000;      // jump in slot 0
constexpr uint32_t NUCLEUS_ENTRY_MASK = 0x7FFFFFF;        // the 27-bit address of slot 0

// The number of words produced.
uint32_t v4_nucleus_serialize(const NodeState* node, uint64_t entry, NucleusCollector collector, void* user);
// 1 when addr is one of the node's memory-mapped registers that a store
// intercepts.
int32_t v4_nucleus_skips(const NodeState* node, uint64_t addr);
