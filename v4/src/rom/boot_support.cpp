// What the ROM boot shares with the bring-up: the capsule lookup with its
// checks, the ROM hash, the word count of a node's dictionary, the ROM's
// error texts and the small print operations.
#include "drevalcore/rt/rt.h"
#include "rom/boot_host.h"
#include "rom/rom_errors.h"
#include "rom/rom_image.h"

namespace {

// Filled by v4_capsule_image on each use of the built-in tables. The pointer handed out refers to
// this one shared object, so it stays valid after the call.
constinit V4CapsuleImage builtin_image = {};

void print_capsule_line(V4WriteFn write, const char* name, const char* middle, const char* tail) {
  v4_print(write, "V4: capsule ");
  v4_print(write, name);
  v4_print(write, middle);
  if (tail) v4_print(write, tail);
  v4_print(write, "\n");
}

}  // namespace

const char* const V4_SYSTEM_SOURCES[V4_SYSTEM_SOURCE_COUNT] = {
    "v4:sys:map-64.f18",  "v4:sys:core.f18",   "v4:sys:input.f18",  "v4:sys:dict.f18",
    "v4:sys:codegen.f18", "v4:sys:compile.f18", "v4:sys:quit.f18",  "v4:sys:forth.f18",
    "v4:sys:numout.f18",  "v4:sys:words.f18",  "v4:sys:system.f18", "v4:sys:qmath.f18",
    "v4:sys:blocks.f18",  "v4:sys:log.f18",    "v4:sys:acl.f18",    "v4:sys:end.f18",
};

const char* v4_rom_error_text(int64_t code) {
  // Entry 0 of the table holds the text for unknown codes, so valid codes index it directly from
  // 1.
  return (code >= 1 && code <= static_cast<int64_t>(V4_ROM_ERROR_CODE_COUNT)) ? V4_ROM_ERROR_TEXT[code]
                                                                    : V4_ROM_ERROR_TEXT[0];
}

const V4CapsuleImage* v4_capsule_image(const BootHost* host) {
  // A host image replaces all five tables together; descriptors, names, signatures and arena refer
  // to one another and must not be mixed.
  if (host && host->capsules) return host->capsules;
  builtin_image.dir = capsule_get_directory();
  builtin_image.descs = capsule_get_descriptors();
  builtin_image.names = capsule_get_names();
  builtin_image.sigs = capsule_get_signatures();
  builtin_image.arena = capsule_get_arena();
  return &builtin_image;
}

const uint64_t* v4_boot_rom(const BootHost* host, uint32_t* words) {
  if (host && host->rom) {
    *words = host->rom_words;
    return host->rom;
  }
  *words = v4_host_rom_words;
  return v4_host_rom;
}

const uint8_t* v4_capsule_find(const BootHost* host, const char* name, const CapsuleDescriptor** out) {
  const V4CapsuleImage* img = v4_capsule_image(host);
  V4WriteFn write = host->write;
  const CapsuleDescriptor* d = capsule_find_by_name(img->dir, img->descs, img->names, name);
  if (!d) {
    print_capsule_line(write, name, " is not in this binary", nullptr);
    return nullptr;
  }
  // The descriptor is validated against the arena before its signature is checked and its payload
  // is located, so a bad one goes no further.
  int32_t check = capsule_validate(d, img->arena, img->dir->arena_size, 1);
  if (check != CAPSULE_VALID) {
    print_capsule_line(write, name, ": ", capsule_check_name(check));
    return nullptr;
  }
  // d points into img->descs, so the pointer difference is its index, which the signature check
  // needs.
  int32_t index = static_cast<int32_t>(d - img->descs);
  int32_t sig = capsule_sig_check(img->descs, img->names, img->sigs, img->arena, static_cast<int32_t>(img->dir->count),
                                  index);
  if (sig != CAPSULE_SIG_OK) {
    print_capsule_line(write, name, " signature: ", capsule_sig_name(sig));
    if (sig == CAPSULE_SIG_INVALID) return nullptr;
  }
  const uint8_t* payload = capsule_payload(d, img->arena);
  if (!payload) {
    print_capsule_line(write, name, " has no payload", nullptr);
    return nullptr;
  }
  if (out) *out = d;
  return payload;
}

const uint8_t* v4_capsule_payload(const BootHost* host, const char* name, uint64_t* length, uint64_t* id,
                                  uint64_t* hash) {
  const CapsuleDescriptor* d = nullptr;
  const uint8_t* payload = v4_capsule_find(host, name, &d);
  // On failure the outputs are left untouched; on success each is written only if its pointer is
  // not null.
  if (!payload) return nullptr;
  if (length) *length = d->payload_length;
  if (id) *id = d->id;
  if (hash) *hash = d->hash;
  return payload;
}

uint64_t v4_rom_hash_of(const uint64_t* words, uint32_t count) {
  // A null ROM hashes like an empty one: the FNV starting value with no words mixed in.
  return words ? node_fnv_words(NODE_FNV_OFFSET, words, count) : NODE_FNV_OFFSET;
}

uint64_t v4_rom_hash() { return v4_rom_hash_of(v4_host_rom, v4_host_rom_words); }

int64_t v4_ram_cell(const NodeState* node, int64_t addr) {
  return (addr >= 0 && addr < static_cast<int64_t>(NODE_RAM_WORDS)) ? node->ram[addr] : 0;
}

uint32_t v4_word_count(const NodeState* node, const HostMap* map) {
  uint32_t count = 0;
  int64_t v = v4_ram_cell(node, map->latest);
  // v - 1 holds the link to the next word, so the lower bound 1 keeps the index from going
  // negative, and a link of 0 ends the chain. The count limit ends the walk when damaged links
  // form a loop.
  while (v >= 1 && v <= 0x7FFF && count < NODE_RAM_WORDS) {
    count++;
    v = node->ram[v - 1];
  }
  return count;
}

void v4_print(V4WriteFn write, const char* text) {
  if (write && text) write(text, static_cast<uint32_t>(rt::strlen(text)));
}

void v4_print_u32(V4WriteFn write, uint32_t n) {
  // Ten digits for 4294967295 and the NUL fit in 12.
  char digits[12];
  uint32_t i = sizeof digits;
  digits[--i] = 0;
  // Digits are written backwards from the end of the buffer. The body runs at least once, so 0
  // prints as "0".
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  v4_print(write, digits + i);
}

void v4_print_i64(V4WriteFn write, int64_t v) {
  char digits[24];
  uint32_t i = sizeof digits;
  digits[--i] = 0;
  // Negating as unsigned gives the lowest int64_t its magnitude 9223372036854775808, where a
  // signed negation would overflow.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[--i] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (v < 0) digits[--i] = '-';
  v4_print(write, digits + i);
}

void v4_print_hex64(V4WriteFn write, uint64_t v) {
  char text[19] = "0x";
  // The top four bits come first: i = 0 shifts by 60 and i = 15 by 0, so 0x1F prints with fourteen
  // leading zeros and then "1f".
  for (uint32_t i = 0; i < 16; i++) text[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  text[18] = 0;
  v4_print(write, text);
}
