// libFuzzer harness for DER certificates: the input is an exact-size copy
// read as a certificate by the subject-key, serial and signature readers
// (the signature under a fixed key), and walked TLV by TLV as a flat list.
// Results are thrown away.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 -Iinclude \
//       tests/fuzz/der_fuzz.cpp src/x509.cpp src/ed25519.cpp src/sha512.cpp -o der_fuzz
//   ./der_fuzz -max_total_time=60 CORPUS_DIR
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "drevalcore/crypto/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> cert(data, data + size);  // exact size: overreads are caught
  const uint8_t* p = cert.data();
  uint8_t key[32] = {};
  uint8_t serial[24];
  uint64_t serial_length = 0;
  (void)x509_subject_key(p, size, key);
  (void)x509_serial(p, size, serial, sizeof serial, &serial_length);
  (void)x509_verify_signature(p, size, key);

  const uint8_t* cur = p;
  const uint8_t* end = p + size;
  uint8_t tag;
  DerTlv tlv;
  while (der_read_tlv(&cur, end, &tag, &tlv) == 0) {
  }  // each read that succeeds moves the cursor on by at least two bytes
  return 0;
}
