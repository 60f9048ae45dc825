// X.509 reader. This build has no DER reader yet: no certificate can be read,
// so every request fails.
#include "drevalcore/x509.h"

int32_t x509_subject_key(const uint8_t*, uint64_t, uint8_t[32]) { return -1; }
