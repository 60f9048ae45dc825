// VM id generator and text form.
//
// splitmix64 drawn two steps per id (low word, then high word), 16 ids per
// batch, each shaped as a version-4 UUID value: version nibble 4 in bits
// 12..15 of the low word, variant bits 10 at the top of the high word.
#include "vm_id.h"

namespace {

constexpr uint64_t GOLDEN_SEED = 0x9E3779B97F4A7C15ull;
constexpr uint32_t BATCH = 16;

struct VmIdGenerator {
  uint64_t state;
  uint32_t seeded;
  uint32_t index;  // next unused entry; BATCH when the batch is used up
  VmId batch[BATCH];
};

constinit VmIdGenerator gen = {0, 0, BATCH, {}};

uint64_t vm_id_splitmix64(uint64_t* state) {
  *state += GOLDEN_SEED;
  uint64_t z = *state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void vm_id_refill() {
  for (uint32_t i = 0; i < BATCH; i++) {
    uint64_t lo = vm_id_splitmix64(&gen.state);
    uint64_t hi = vm_id_splitmix64(&gen.state);
    gen.batch[i].lo = (lo & ~0xF000ull) | 0x4000ull;
    gen.batch[i].hi = (hi & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  }
  gen.index = 0;
}

}  // namespace

void vm_id_seed(uint64_t seed) {
  gen.state = seed;
  gen.seeded = 1;
  vm_id_refill();
}

VmId vm_id_next() {
  if (!gen.seeded) vm_id_seed(GOLDEN_SEED);
  if (gen.index >= BATCH) vm_id_refill();
  return gen.batch[gen.index++];
}

void vm_id_format(VmId id, char* text) {
  if (!text) return;
  static constexpr char HEX[] = "0123456789abcdef";
  uint32_t out = 0;
  for (uint32_t d = 0; d < 32; d++) {
    if (d == 8 || d == 12 || d == 16 || d == 20) text[out++] = '-';
    uint64_t word = d < 16 ? id.lo : id.hi;
    uint32_t shift = 60 - 4 * (d % 16);
    text[out++] = HEX[(word >> shift) & 0xF];
  }
  text[out] = 0;
}
