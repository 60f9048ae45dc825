// Identity certificates of user VMs: the checked record a user VM carries
// once its X.509 certificate verified under the superuser's root key, and the
// root key itself, held by the VM that checks certificates (Hera).
//
// Usage: identity_cert_load checks a certificate (its signature under the root
// key, its serial against the drive's UUID) and fills the record;
// vm_identity_cert_install copies a checked record into a VM, and
// vm_identity_cert reads it back. The root key is loaded from the genesis
// marker by the superuser code (vorn.h) and read with vm_root_pubkey.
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
// serial is exactly the 16-byte uuid; -1 otherwise, out unchanged.
int32_t identity_cert_load(IdentityCert* out, const uint8_t* cert, uint64_t length, const uint8_t* root_pubkey,
                           const uint8_t* uuid, uint32_t rights);
// True when the cert is present, installed and holds every bit of the mask.
bool identity_cert_has_rights(const IdentityCert* cert, uint32_t mask);
// The VM's installed certificate, or null.
const IdentityCert* vm_identity_cert(VM* vm);
// Copies a checked certificate into the VM: 0, or -1 (no VM, no cert, or a
// record that is not installed).
int32_t vm_identity_cert_install(VM* vm, const IdentityCert* cert);
// The VM's 32-byte root public key when its root-key-loaded flag is set, else
// null.
const uint8_t* vm_root_pubkey(VM* vm);
// Loads the root key into the VM (sets the flag): 0, or -1 for null.
int32_t vm_root_pubkey_set(VM* vm, const uint8_t* key);
