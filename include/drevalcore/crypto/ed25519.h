// Ed25519 signatures (pure Ed25519: no context, no pre-hash): the public key
// of a 32-byte seed, signing and verifying.
//
// Callers use the three operations at the top. The building blocks below are
// plain and small rather than fast: field elements are five signed 64-bit
// limbs in radix 2^51 modulo p = 2^255 - 19, points are projective (X : Y : Z)
// on -x^2 + y^2 = 1 + d x^2 y^2 with one unified addition, and scalar
// multiplication and the reduction modulo the group order L are bit-serial.
// Every building block writes its result into a caller-given place, which may
// be one of its inputs. The scalar multiplication and the reductions modulo L
// take the same path whatever the scalar's bits, since signing feeds them the
// secret scalar; decoding and comparisons see only public values.
#pragma once

#include "drevalcore/rt/types.h"

// Public key of a seed: encode([a]B) with a the clamped secret scalar.
void ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]);
// R (32 bytes) then S (32 bytes); recomputes the public key from the seed.
void ed25519_sign(const uint8_t seed[32], const uint8_t* message, uint64_t length,
                  uint8_t signature[64]);
// 1 when the signature of the message verifies under the public key, else 0.
// Checks in order: S below L, the key decodes, R decodes; then the
// cofactorless equation encode([S]B) == encode(R + [k]A).
int32_t ed25519_verify(const uint8_t public_key[32], const uint8_t* message, uint64_t length,
                       const uint8_t signature[64]);

// ---- Building blocks ----------------------------------------------------

// value = v[0] + v[1] 2^51 + ... + v[4] 2^204 (mod p); limbs may be negative.
struct Ed25519Field {
  int64_t v[5];
};

// Projective point: affine x = X/Z, y = Y/Z. Neutral element (0 : 1 : 1).
struct Ed25519Point {
  Ed25519Field X, Y, Z;
};

// Seed expansion: SHA-512 of the seed; the first half clamped is the secret
// scalar, the second half the nonce prefix.
void ed25519_expand_seed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]);
// Byte 0 AND 0xF8; byte 31 AND 0x7F, then OR 0x40.
void ed25519_clamp(uint8_t scalar[32]);

void ed25519_base_point(Ed25519Point* out);
void ed25519_point_identity(Ed25519Point* out);
// Unified addition; also doubles (P + P).
void ed25519_point_add(Ed25519Point* out, const Ed25519Point* p, const Ed25519Point* q);
// [k]P by double-and-add over all 256 bits of k, from bit 255 down; the sum
// is formed at every bit and kept by a mask when the bit is set.
void ed25519_scalar_mult(Ed25519Point* out, const uint8_t k[32], const Ed25519Point* p);
// y little-endian with the low bit of x in bit 255.
void ed25519_point_encode(uint8_t out[32], const Ed25519Point* p);
// 0 with the point, or -1 when the bytes encode no point (y at or above p is
// taken modulo p).
int32_t ed25519_point_decode(Ed25519Point* out, const uint8_t in[32]);

void ed25519_field_zero(Ed25519Field* out);
void ed25519_field_one(Ed25519Field* out);
void ed25519_field_copy(Ed25519Field* out, const Ed25519Field* a);
// Limb-wise sum, difference and 0 - a, each followed by the carry step.
void ed25519_field_add(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b);
void ed25519_field_sub(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b);
void ed25519_field_neg(Ed25519Field* out, const Ed25519Field* a);
// Two passes of: limbs 0..3 carry into the next, limb 4 carries 19 times into
// limb 0 (arithmetic shifts, so a carry may be negative).
void ed25519_field_carry(Ed25519Field* a);
void ed25519_field_mul(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b);
void ed25519_field_sq(Ed25519Field* out, const Ed25519Field* a);
void ed25519_field_mul_small(Ed25519Field* out, const Ed25519Field* a, uint32_t c);
// a^(p - 2); the inverse of a non-zero a, 0 for 0.
void ed25519_field_invert(Ed25519Field* out, const Ed25519Field* a);
// a^e, e a 256-bit little-endian exponent, square-and-multiply from bit 255.
void ed25519_field_pow(Ed25519Field* out, const Ed25519Field* a, const uint8_t e[32]);
// 32 little-endian bytes to limbs; bit 255 is ignored.
void ed25519_field_from_bytes(Ed25519Field* out, const uint8_t in[32]);
// The canonical encoding: the value reduced below p, 32 little-endian bytes.
void ed25519_field_to_bytes(uint8_t out[32], const Ed25519Field* a);
// 1 when the canonical encodings are equal, else 0.
int32_t ed25519_field_equal(const Ed25519Field* a, const Ed25519Field* b);
// The low bit of the canonical encoding.
int32_t ed25519_field_is_negative(const Ed25519Field* a);

// 1 when the 32-byte little-endian scalar is below L, else 0.
int32_t ed25519_scalar_is_canonical(const uint8_t s[32]);
// -1, 0 or 1 comparing two 32-byte little-endian numbers.
int32_t ed25519_scalar_compare(const uint8_t a[32], const uint8_t b[32]);
// A 64-byte little-endian value modulo L.
void ed25519_scalar_reduce(uint8_t out[32], const uint8_t in[64]);
// Bit n of a little-endian byte string of the given length; 0 outside it.
uint32_t ed25519_scalar_bit(const uint8_t* s, uint32_t length, uint32_t n);
// s = s - L, byte by byte with borrow.
void ed25519_scalar_sub_order(uint8_t s[32]);
// (a x b + c) mod L.
void ed25519_scalar_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                           const uint8_t c[32]);
// The 64-byte product of two 32-byte scalars.
void ed25519_scalar_mul_wide(uint8_t out[64], const uint8_t a[32], const uint8_t b[32]);
