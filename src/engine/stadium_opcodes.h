// The Stadium's opcode and block patrons: the v4 nodes' opcode counts and the
// block accesses of a VM, kept as patrons of their identity's quota.
//
// The tables are not built in this tree: the set-ups make nothing, a feed
// changes nothing and the report says the opcode patrons are not available.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

void stadium_blocks_init();
void stadium_opcodes_init();
// One feed of a node's 32 opcode counters, stamped with the clock.
void stadium_opcode_feed(VmId id, const uint64_t* counters, uint64_t clock);
// Clears the 32 opcode slots of an identity.
void stadium_opcodes_reset(VmId id);
void stadium_opcodes_report(VmId id);
