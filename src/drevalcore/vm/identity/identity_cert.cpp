// Identity certificates (see identity_cert.h).
#include "identity_cert.h"

#include "drevalcore/crypto/x509.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"

// Checks a user's certificate against a root key and keeps the resulting record, like the root key
// itself, as plain bytes inside the VM. Loading fills its output only after every check has
// passed, and installing accepts only a record so marked. Both getters return null until the
// matching flag in the VM is set.
static_assert(sizeof(IdentityCert) == sizeof(VM::identity_cert), "the VM holds one IdentityCert");

int32_t identity_cert_load(IdentityCert* out, const uint8_t* cert, uint64_t length, const uint8_t* root_pubkey,
                           const uint8_t* uuid, uint32_t rights) {
  if (!out || !cert || !root_pubkey || !uuid || length == 0) return -1;
  if (x509_verify_signature(cert, length, root_pubkey) != 0) return -1;
  uint8_t serial[16];
  uint64_t serial_length = 0;
  // Exactly 16 bytes are required because the comparison below reads all 16; a shorter serial
  // would leave part of the buffer unset.
  if (x509_serial(cert, length, serial, sizeof serial, &serial_length) != 0 || serial_length != 16) return -1;
  if (rt::memcmp(serial, uuid, 16) != 0) return -1;
  uint8_t key[32];
  if (x509_subject_key(cert, length, key) != 0) return -1;
  rt::memcpy(out->public_key, key, 32);
  out->installed = 1;
  out->pad[0] = out->pad[1] = out->pad[2] = 0;
  out->rights = rights;
  return 0;
}

bool identity_cert_has_rights(const IdentityCert* cert, uint32_t mask) {
  // Every bit must be present: rights 5 satisfies mask 4 but not mask 6, since 5 & 6 is 4.
  return cert && cert->installed && (cert->rights & mask) == mask;
}

const IdentityCert* vm_identity_cert(VM* vm) {
  if (!vm) return nullptr;
  const auto* c = reinterpret_cast<const IdentityCert*>(vm->identity_cert);
  return c->installed ? c : nullptr;
}

int32_t vm_identity_cert_install(VM* vm, const IdentityCert* cert) {
  if (!vm || !cert || !cert->installed) return -1;
  rt::memcpy(vm->identity_cert, cert, sizeof(IdentityCert));
  return 0;
}

const uint8_t* vm_root_pubkey(VM* vm) { return vm && vm->root_key_loaded ? vm->root_pubkey : nullptr; }

int32_t vm_root_pubkey_set(VM* vm, const uint8_t* key) {
  if (!vm || !key) return -1;
  rt::memcpy(vm->root_pubkey, key, 32);
  vm->root_key_loaded = 1;
  return 0;
}
