// libFuzzer harness for capsule images: the input is read as a directory (48
// bytes), its descriptors (64 bytes each), name slots (512 bytes each) and the
// arena (the rest), and every lookup, validation and signature check runs
// over it the way the system's callers use them: a signature is checked only
// for a capsule that validated. Results are thrown away.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 -Iinclude \
//       tests/fuzz/capsule_dir_fuzz.cpp src/drevalcore/capsule/capsule_image.cpp src/drevalcore/capsule/capsule_validate.cpp src/crypto/xxh64.cpp \
//       src/crypto/x509.cpp src/crypto/ed25519.cpp -o capsule_dir_fuzz
//   ./capsule_dir_fuzz -max_total_time=60 CORPUS_DIR
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "drevalcore/capsule/capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(CapsuleDirectory)) return 0;
  CapsuleDirectory dir;
  memcpy(&dir, data, sizeof dir);
  size_t rest = size - sizeof dir;
  const size_t per = sizeof(CapsuleDescriptor) + sizeof(CapsuleName) + sizeof(CapsuleSignature);
  if (dir.count > rest / per) dir.count = static_cast<uint32_t>(rest / per);
  const size_t n = dir.count;
  // Aligned copies of the tables, as the generated image has them.
  std::vector<CapsuleDescriptor> descs(n ? n : 1);
  std::vector<CapsuleName> names(n ? n : 1);
  std::vector<CapsuleSignature> sigs(n ? n : 1);
  const uint8_t* p = data + sizeof dir;
  memcpy(descs.data(), p, n * sizeof(CapsuleDescriptor));
  p += n * sizeof(CapsuleDescriptor);
  memcpy(names.data(), p, n * sizeof(CapsuleName));
  p += n * sizeof(CapsuleName);
  memcpy(sigs.data(), p, n * sizeof(CapsuleSignature));
  p += n * sizeof(CapsuleSignature);
  // Every caller passes the directory's arena size, which is never 0 for an
  // image with payloads (a size of 0 turns the bounds check off).
  if (p == data + size) return 0;
  std::vector<uint8_t> arena(p, data + size);
  const uint64_t arena_size = arena.size();
  dir.arena = arena.data();
  dir.arena_size = arena_size;

  capsule_root_key_reset_for_tests();
  (void)capsule_find_mama_init(&dir, descs.data());
  (void)capsule_find_by_id(&dir, descs.data(), n ? descs[0].id : 0);
  (void)capsule_find_by_name(&dir, descs.data(), names.data(), "init.4th");
  (void)capsule_find_by_name(&dir, descs.data(), names.data(), "fonts:JetBrainsMono-Regular.ttf");
  for (size_t i = 0; i < n; i++) {
    int32_t check = capsule_validate(&descs[i], arena.data(), arena_size, 1);
    (void)capsule_check_name(check);
    if (check != CAPSULE_VALID) continue;
    (void)capsule_payload(&descs[i], arena.data());
    int32_t sig = capsule_sig_check(descs.data(), names.data(), sigs.data(), arena.data(), static_cast<int32_t>(n),
                                    static_cast<int32_t>(i));
    (void)capsule_sig_name(sig);
  }
  return 0;
}
