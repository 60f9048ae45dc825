// mkcert: writes a self-signed Ed25519 certificate in the system's own
// certificate format, for the image's certificate capsule.
//
//   mkcert OUT.der
//
// The key's 32-byte seed and the 16-byte serial are drawn from /dev/urandom
// at run time. The certificate carries only the public key; the seed is
// wiped from memory after signing and never written anywhere, so nothing can
// later be signed with this key. The file is written to a temporary name and
// renamed. Exit status 0 on success, 1 on an error.
#include <cstdio>
#include <string>

#include "drevalcore/crypto/ed25519.h"
#include "drevalcore/crypto/x509.h"

namespace {

bool random_bytes(uint8_t* out, size_t n) {
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f) return false;
  size_t got = std::fread(out, 1, n, f);
  std::fclose(f);
  return got == n;
}

void wipe(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkcert OUT.der\n");
    return 1;
  }
  uint8_t seed[32], serial[16], key[32], cert[512];
  if (!random_bytes(seed, sizeof(seed)) || !random_bytes(serial, sizeof(serial))) {
    std::fprintf(stderr, "mkcert: cannot read /dev/urandom\n");
    return 1;
  }
  ed25519_public_key(seed, key);
  uint64_t length = x509_build_cert(cert, sizeof(cert), key, serial, seed);
  wipe(seed, sizeof(seed));

  uint8_t check[32];
  if (length == 0 || x509_subject_key(cert, length, check) != 0 ||
      x509_verify_signature(cert, length, key) != 0) {
    std::fprintf(stderr, "mkcert: building the certificate failed\n");
    return 1;
  }

  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "mkcert: cannot write %s\n", tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(cert, 1, length, f) == length;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "mkcert: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("mkcert: %s (%llu bytes)\n", out.c_str(), static_cast<unsigned long long>(length));
  return 0;
}
