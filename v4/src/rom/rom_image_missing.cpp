// Stands in for the generated ROM images until the node tool chain writes
// them: both ROMs are empty, so the ROM boot loads no ROM, its first fetch at
// 0x8000 faults and it reports that the ROM did not assemble the system. The
// generated unit defines the same four symbols and replaces this file.
#include "rom/rom_image.h"

const uint64_t v4_host_rom[1] = {0};
const uint32_t v4_host_rom_words = 0;
const uint64_t v4_mesh_rom[1] = {0};
const uint32_t v4_mesh_rom_words = 0;
