// The two ROM images every v4 start runs on, generated at build time by the
// node tool chain (tools/) from the ROM sources in capsules/v4/rom/.
//
// The host ROM is the system node's: an assembler of the node source
// notation, started at V4_ROM_START_ENTRY. The mesh ROM is every later
// node's: the shared maths only, at the same addresses as in the host ROM,
// so that one nucleus runs on both. Counts come from the generated data;
// nothing else in the tree spells them as literals.
#pragma once

#include <stdint.h>

// Entry table at the ROM base: one jump per entry.
enum V4RomEntry : uint32_t {
  V4_ROM_UM_STAR = 0,   // UM*
  V4_ROM_UM_SLASH_MOD,  // UM/MOD
  V4_ROM_D_PLUS,        // D+
  V4_ROM_DNEGATE,       // DNEGATE
  V4_ROM_Q_STAR,        // Q.*
  V4_ROM_Q_SLASH,       // Q./
  V4_ROM_KEY,
  V4_ROM_TOKEN,
  V4_ROM_NUMBER,
  V4_ROM_FIND,
  V4_ROM_DEFINE,
  V4_ROM_OPCODE,
  V4_ROM_OP,
  V4_ROM_LIT,
  V4_ROM_BRANCH,
  V4_ROM_BRANCH_FWD,    // BRANCH>
  V4_ROM_RESOLVE,
  V4_ROM_LABEL,
  V4_ROM_START_ENTRY,   // ROM: where the system node starts
  V4_ROM_ENTRY_COUNT
};
constexpr uint32_t V4_ROM_SHARED_ENTRIES = 6;  // entries 0..5, in both ROMs

extern const uint64_t v4_host_rom[];
extern const uint32_t v4_host_rom_words;
extern const uint64_t v4_mesh_rom[];
extern const uint32_t v4_mesh_rom_words;
