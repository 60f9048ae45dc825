// Identity certificates of user VMs: the checked record a user VM carries
// once its X.509 certificate verified under the superuser's root key, and the
// root key itself, held by the VM that checks certificates.
//
// This build has no certificate store in the VM records and no certificate
// check: no VM carries a certificate or a root key, every load is refused and
// every install fails. Callers treat these answers as "not available".
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

struct IdentityCert {
  uint8_t public_key[32];  // the certificate's subject key
  uint8_t installed;       // 1 once checked and installed
  uint8_t pad[3];
  uint32_t rights;         // rights mask
};
static_assert(sizeof(IdentityCert) == 40, "an identity certificate record is 40 bytes");

// 0 with out filled when the certificate verifies under root_pubkey and its
// serial equals the 16-byte uuid; -1 otherwise. Here: always -1.
int32_t identity_cert_load(IdentityCert* out, const uint8_t* cert, uint64_t length, const uint8_t* root_pubkey,
                           const uint8_t* uuid, uint32_t rights);
// The VM's installed certificate, or null. Here: always null.
const IdentityCert* vm_identity_cert(VM* vm);
// Copies a checked certificate into the VM: 0, or -1. Here: always -1.
int32_t vm_identity_cert_install(VM* vm, const IdentityCert* cert);
// The VM's 32-byte root public key when its root-key-loaded flag is set, else
// null. Here: always null.
const uint8_t* vm_root_pubkey(VM* vm);
