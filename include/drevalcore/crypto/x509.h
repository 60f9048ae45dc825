// A minimal DER reader and writer and the certificate operations the system
// needs, all for Ed25519 certificates (algorithm OID 1.3.101.112): a
// certificate's subject key and serial, its signature check, and building
// the small version-1 certificate written to identity drives.
//
// Results are 0 for success and -1 for failure unless said otherwise. Every
// read is bounded by an end address and every write by the end of its
// buffer; nothing is read or written outside them. Failures carry no message.
// The reader accepts only the exact shapes described at each operation:
// names, validity and extensions are skipped, never interpreted.
#pragma once

#include "drevalcore/rt/types.h"

// One TLV read: its value bytes and their length (the tag is returned beside).
struct DerTlv {
  const uint8_t* value;
  uint64_t length;
};

// Reads the TLV at *cursor (below end) and advances *cursor past its value.
// Lengths: short form, or 0x81..0x84 followed by that many big-endian bytes;
// 0x80 (indefinite) and longer forms fail, as does a value past end.
int32_t der_read_tlv(const uint8_t** cursor, const uint8_t* end, uint8_t* tag, DerTlv* tlv);
// Writes tag, one length byte and the value; -1 when length >= 128 or fewer
// than length + 2 bytes remain before end.
int32_t der_write_tlv(uint8_t** cursor, uint8_t* end, uint8_t tag, const uint8_t* value,
                      uint64_t length);
// INTEGER of the big-endian bytes, with 0x00 put in front when the first
// byte's top bit is set; at most 23 value bytes in all.
int32_t der_write_integer(uint8_t** cursor, uint8_t* end, const uint8_t* bytes, uint64_t length);
// The 7-byte Ed25519 algorithm identifier 30 05 06 03 2B 65 70.
int32_t der_write_ed25519_alg(uint8_t** cursor, uint8_t* end);

// The certificate's 32-byte Ed25519 subject public key into key_out.
int32_t x509_subject_key(const uint8_t* cert, uint64_t length, uint8_t key_out[32]);
// The serial number's bytes and their count; a leading 0x00 is dropped when
// it only pads a byte with its top bit set. -1 when they do not fit in
// capacity.
int32_t x509_serial(const uint8_t* cert, uint64_t length, uint8_t* out, uint64_t capacity,
                    uint64_t* out_length);
// 0 when the certificate's signature over its TBS element verifies under the
// issuer's public key.
int32_t x509_verify_signature(const uint8_t* cert, uint64_t length, const uint8_t issuer_key[32]);
// Builds the certificate of the subject key and 16-byte serial, signed with
// the Ed25519 key of the issuer seed: 154 bytes, 155 when the serial's first
// byte is 0x80 or more. The length written, or 0 when it does not fit in
// capacity or an argument is null.
uint64_t x509_build_cert(uint8_t* out, uint64_t capacity, const uint8_t subject_key[32],
                         const uint8_t serial[16], const uint8_t issuer_seed[32]);
