// Identity certificates: not available in this build (see the header).
#include "identity_cert.h"

int32_t identity_cert_load(IdentityCert*, const uint8_t*, uint64_t, const uint8_t*, const uint8_t*, uint32_t) {
  return -1;
}

const IdentityCert* vm_identity_cert(VM*) { return nullptr; }

int32_t vm_identity_cert_install(VM*, const IdentityCert*) { return -1; }

const uint8_t* vm_root_pubkey(VM*) { return nullptr; }
