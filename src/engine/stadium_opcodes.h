// The Stadium's opcode and block patrons: two more feeders of the pool.
//
// Opcode patrons (v4 only): per quota slot 32 opcode slots, one per node
// opcode. Each feed of a node's 32 opcode counters decays the resident
// opcode patrons by a third of their heat per clock tick since the last feed
// and shares the node's spare reservoir heat (above the word floor) among the
// opcodes in proportion to how often each ran since the last feed, admitting
// a COOL patron with payload STADIUM_OPCODE_TAG + opcode for an opcode that
// has none.
//
// Block patrons (v3 and v4): every block a VM touches through BLOCK, BUFFER
// or UPDATE is a MIGRATE patron of that VM's quota (payload the LBN), so
// evicting it flushes the block. One open-addressed table of twice the
// pool's cell count, keyed by (slot, block) and shared by every slot, tracks
// the patron cells; a touch decays the patron like a word patron and draws
// 2048 more.
//
// Every handle (opcode slot, block entry) is checked before use: the cell
// must be resident in the same quota slot with the same payload and
// behaviour, so a patron lost to pressure, or a cell moved to another
// identity, is never acted on. Foreground only.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

constexpr uint32_t STADIUM_OPCODES = 32;

struct StadiumOpcodeSlot {
  int64_t cell;      // the opcode's patron, -1 none
  uint64_t tick;     // clock of the last feed that found it resident
  uint64_t counter;  // the node's counter at the last feed
};

// Slot indexes go up to 65534, so the slot field is unsigned and all ones
// means none.
constexpr uint16_t STADIUM_BLOCK_NO_SLOT = 0xFFFF;

enum StadiumBlockState : uint8_t { STADIUM_BLOCK_EMPTY = 0, STADIUM_BLOCK_USED = 1, STADIUM_BLOCK_TOMBSTONE = 2 };

struct StadiumBlockEntry {
  uint8_t state;   // StadiumBlockState
  uint8_t pad;
  uint16_t slot;   // quota slot, STADIUM_BLOCK_NO_SLOT in an entry never used
  uint32_t block;  // LBN
  int64_t cell;    // the patron, -1 none
  uint64_t clock;  // the VM's heat clock at admission or the last decay
};
static_assert(sizeof(StadiumBlockEntry) == 24, "block entry layout");

// ---- Opcode patrons ----------------------------------------------------------

// Creates the 32 opcode slots of every quota slot once.
void stadium_opcodes_init();
// One feed of a node's 32 opcode counters, stamped with the clock.
void stadium_opcode_feed(VmId id, const uint64_t* counters, uint64_t clock);
// The opcode's valid patron cell in a slot, or -1 (a stale opcode slot is
// cleared).
int64_t stadium_opcode_cell(uint64_t slot, uint32_t opcode);
// Heat of the opcode's valid patron, 0 when none.
uint64_t stadium_opcode_heat(VmId id, uint32_t opcode);
// Clears the 32 opcode slots of an identity (its node died).
void stadium_opcodes_reset(VmId id);
// "Stadium opcodes: N resident, hottest opcode K".
void stadium_opcodes_report(VmId id);

// ---- Block patrons -------------------------------------------------------------

// Creates the block table and the per-slot counters once.
void stadium_blocks_init();
// The block step of BLOCK, BUFFER and UPDATE, with the VM's heat clock.
void stadium_block_touch(VmId id, uint32_t block, uint64_t clock);
// A table position for (slot, block): the key's entry (*found set), else the
// first reusable entry on its probe path, else the table size (full).
uint64_t stadium_block_probe(int64_t slot, uint32_t block, bool* found);
// min(amount, reservoir - 21845) withdrawn and returned.
uint64_t stadium_block_draw(VmId id, uint64_t amount);
// The probe's start position for (slot, block).
uint64_t stadium_block_hash(int64_t slot, uint32_t block);
// The identity's block counters (0 without a slot); either out may be null.
void stadium_block_counters(VmId id, uint64_t* promotions, uint64_t* evictions);
// Heat of the identity's live block patrons.
uint64_t stadium_block_heat_sum(VmId id);
// Two lines: the counters, then the block patrons' heat and the reservoir.
void stadium_blocks_report(VmId id);

// The table itself, for checks: its entries and size (null and 0 before
// stadium_blocks_init).
const StadiumBlockEntry* stadium_block_table();
uint64_t stadium_block_table_size();

// A quota slot given to a new identity or freed: its opcode slots, block
// entries and block counters start again, so nothing of the old owner is
// taken for the new one's.
void stadium_opcodes_slot_reset(uint64_t slot);
void stadium_blocks_slot_reset(uint64_t slot);
