// X.509 certificates in DER, as far as the system reads them: the Ed25519
// subject key of a certificate.
#pragma once

#include "drevalcore/types.h"

// The certificate's 32-byte Ed25519 subject public key into key_out; 0, or -1
// when the certificate cannot be read.
int32_t x509_subject_key(const uint8_t* cert, uint64_t length, uint8_t key_out[32]);
