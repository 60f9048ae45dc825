// The Stadium's opcode and block patrons: not built in this tree.
#include "stadium_opcodes.h"

#include "drevalcore/console/console.h"

void stadium_blocks_init() {}

void stadium_opcodes_init() {}

void stadium_opcode_feed(VmId, const uint64_t*, uint64_t) {}

void stadium_opcodes_reset(VmId) {}

void stadium_opcodes_report(VmId) { console_println("Stadium: opcode patrons are not available"); }
