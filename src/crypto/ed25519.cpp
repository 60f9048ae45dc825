// Ed25519: field arithmetic modulo p = 2^255 - 19 in five signed 51-bit
// limbs, projective points with one unified addition, bit-serial scalar
// arithmetic modulo the group order L, and the sign and verify procedures
// built from them. Plain rather than fast: one scalar multiplication is 256
// doublings and 256 additions; one decoding costs an inversion and an
// exponentiation. Every field value leaves an operation carried, so its
// limbs stay near 51 bits and products fit the 128-bit accumulators.
//
// Signing handles a secret scalar, so the steps that see it take the same
// path whatever its bits: the scalar multiplication adds at every bit and
// keeps the sum by a mask, and the reductions modulo L subtract by a mask.
#include "drevalcore/crypto/ed25519.h"

#include "drevalcore/crypto/sha512.h"

namespace {

constexpr int64_t MASK51 = (static_cast<int64_t>(1) << 51) - 1;

// The curve's constants, 32 little-endian bytes each.
constexpr uint8_t BASE_X[32] = {
    0x1a, 0xd5, 0x25, 0x8f, 0x60, 0x2d, 0x56, 0xc9, 0xb2, 0xa7, 0x25, 0x95, 0x60, 0xc7, 0x2c, 0x69,
    0x5c, 0xdc, 0xd6, 0xfd, 0x31, 0xe2, 0xa4, 0xc0, 0xfe, 0x53, 0x6e, 0xcd, 0xd3, 0x36, 0x69, 0x21};
constexpr uint8_t BASE_Y[32] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr uint8_t CURVE_D[32] = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
// (p + 3) / 8, the exponent of the square-root candidate.
constexpr uint8_t SQRT_EXP[32] = {
    0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
// A square root of -1 modulo p.
constexpr uint8_t SQRT_M1[32] = {
    0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f, 0xad, 0x06, 0x18, 0x43, 0x2f,
    0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00, 0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
constexpr uint8_t FIELD_P[32] = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t ORDER_L[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// One carry pass over 64-bit or wide limbs; the mask keeps the low 51 bits,
// so a negative limb gives a negative carry and a non-negative remainder.
template <typename Limb>
void carry_pass(Limb v[5]) {
  for (int32_t i = 0; i < 4; i++) {
    Limb c = v[i] >> 51;
    v[i] &= MASK51;
    v[i + 1] += c;
  }
  Limb c = v[4] >> 51;
  v[4] &= MASK51;
  v[0] += 19 * c;
}

// Wide limbs t0..t4 (already folded) to a carried field element.
void reduce_wide(Ed25519Field* out, __int128 t[5]) {
  carry_pass(t);
  for (int32_t i = 0; i < 5; i++) out->v[i] = static_cast<int64_t>(t[i]);
  ed25519_field_carry(out);
}

void bytes_copy(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) dst[i] = src[i];
}

uint32_t load32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The low 32 bits of v, little-endian.
void store32_le(uint8_t* p, uint64_t v) {
  for (int32_t k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// out = bit ? b : a, without a branch on bit.
void field_select(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b, uint32_t bit) {
  int64_t mask = -static_cast<int64_t>(bit & 1u);
  for (int32_t i = 0; i < 5; i++) out->v[i] = (a->v[i] & ~mask) | (b->v[i] & mask);
}

// s - L into d; returns the final borrow (1 when s < L).
uint32_t scalar_minus_order(uint8_t d[32], const uint8_t s[32]) {
  int32_t borrow = 0;
  for (int32_t i = 0; i < 32; i++) {
    int32_t x = static_cast<int32_t>(s[i]) - ORDER_L[i] - borrow;
    borrow = (x >> 8) & 1;  // x is in -256..255
    d[i] = static_cast<uint8_t>(x);
  }
  return static_cast<uint32_t>(borrow);
}

void base_mult(Ed25519Point* out, const uint8_t k[32]) {
  Ed25519Point b;
  ed25519_base_point(&b);
  ed25519_scalar_mult(out, k, &b);
}

// k = SHA-512(R || A || message) mod L, the challenge signer and verifier
// both form.
void challenge(uint8_t k[32], const uint8_t r[32], const uint8_t a[32], const uint8_t* message, uint64_t length) {
  uint8_t h[64];
  Sha512State st;
  sha512_init(&st);
  sha512_update(&st, r, 32);
  sha512_update(&st, a, 32);
  sha512_update(&st, message, length);
  sha512_final(&st, h);
  ed25519_scalar_reduce(k, h);
}

}  // namespace

// ---- Field ----------------------------------------------------------------

void ed25519_field_zero(Ed25519Field* out) {
  for (int32_t i = 0; i < 5; i++) out->v[i] = 0;
}

void ed25519_field_one(Ed25519Field* out) {
  ed25519_field_zero(out);
  out->v[0] = 1;
}

void ed25519_field_copy(Ed25519Field* out, const Ed25519Field* a) { *out = *a; }

void ed25519_field_carry(Ed25519Field* a) {
  carry_pass(a->v);
  carry_pass(a->v);
}

void ed25519_field_add(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b) {
  for (int32_t i = 0; i < 5; i++) out->v[i] = a->v[i] + b->v[i];
  ed25519_field_carry(out);
}

void ed25519_field_sub(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b) {
  for (int32_t i = 0; i < 5; i++) out->v[i] = a->v[i] - b->v[i];
  ed25519_field_carry(out);
}

void ed25519_field_neg(Ed25519Field* out, const Ed25519Field* a) {
  for (int32_t i = 0; i < 5; i++) out->v[i] = -a->v[i];
  ed25519_field_carry(out);
}

void ed25519_field_mul(Ed25519Field* out, const Ed25519Field* a, const Ed25519Field* b) {
  __int128 t[9] = {};
  for (int32_t i = 0; i < 5; i++) {
    for (int32_t j = 0; j < 5; j++) t[i + j] += static_cast<__int128>(a->v[i]) * b->v[j];
  }
  // 2^255 = 19 (mod p): positions 5..8 fold into 0..3.
  for (int32_t i = 8; i >= 5; i--) t[i - 5] += 19 * t[i];
  reduce_wide(out, t);
}

void ed25519_field_sq(Ed25519Field* out, const Ed25519Field* a) { ed25519_field_mul(out, a, a); }

void ed25519_field_mul_small(Ed25519Field* out, const Ed25519Field* a, uint32_t c) {
  __int128 t[5];
  for (int32_t i = 0; i < 5; i++) t[i] = static_cast<__int128>(a->v[i]) * c;
  reduce_wide(out, t);
}

void ed25519_field_pow(Ed25519Field* out, const Ed25519Field* a, const uint8_t e[32]) {
  Ed25519Field base = *a, r;
  ed25519_field_one(&r);
  for (int32_t i = 255; i >= 0; i--) {
    ed25519_field_sq(&r, &r);
    if (ed25519_scalar_bit(e, 32, static_cast<uint32_t>(i))) ed25519_field_mul(&r, &r, &base);
  }
  *out = r;
}

void ed25519_field_invert(Ed25519Field* out, const Ed25519Field* a) {
  uint8_t p_minus_2[32];
  bytes_copy(p_minus_2, FIELD_P, 32);
  p_minus_2[0] = static_cast<uint8_t>(p_minus_2[0] - 2);  // 0xED - 2: no borrow
  ed25519_field_pow(out, a, p_minus_2);
}

void ed25519_field_from_bytes(Ed25519Field* out, const uint8_t in[32]) {
  uint64_t acc = 0;
  uint32_t bits = 0, limb = 0;
  for (int32_t i = 0; i < 32 && limb < 5; i++) {
    acc |= static_cast<uint64_t>(in[i]) << bits;
    bits += 8;
    if (bits >= 51) {
      out->v[limb++] = static_cast<int64_t>(acc & static_cast<uint64_t>(MASK51));
      acc >>= 51;
      bits -= 51;
    }
  }
}

void ed25519_field_to_bytes(uint8_t out[32], const Ed25519Field* a) {
  int64_t v[5];
  for (int32_t i = 0; i < 5; i++) v[i] = a->v[i];
  carry_pass(v);
  carry_pass(v);
  // After the first pass limb 0 is off by at most 19 x 2^12, so the second
  // pass leaves every limb, limb 0 included, in [0, 2^51): a negative value
  // has become its representative below 2^255 and packs as it stands.
  // The value is now below 2^255 < 2p: one trial subtraction of p.
  int64_t d[5];
  int64_t borrow = 0;
  for (int32_t i = 0; i < 5; i++) {
    int64_t pl = (i == 0) ? MASK51 - 18 : MASK51;
    d[i] = v[i] - pl - borrow;
    borrow = d[i] < 0 ? 1 : 0;
    d[i] &= MASK51;
  }
  int64_t keep = -borrow;  // all ones: the value was below p
  for (int32_t i = 0; i < 5; i++) v[i] = (v[i] & keep) | (d[i] & ~keep);
  uint64_t acc = 0;
  uint32_t bits = 0, o = 0;
  for (int32_t i = 0; i < 5; i++) {
    acc |= static_cast<uint64_t>(v[i]) << bits;
    bits += 51;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  out[o] = static_cast<uint8_t>(acc);  // the last 7 bits; bit 255 is zero
}

int32_t ed25519_field_equal(const Ed25519Field* a, const Ed25519Field* b) {
  uint8_t x[32], y[32];
  ed25519_field_to_bytes(x, a);
  ed25519_field_to_bytes(y, b);
  for (int32_t i = 0; i < 32; i++) {
    if (x[i] != y[i]) return 0;
  }
  return 1;
}

int32_t ed25519_field_is_negative(const Ed25519Field* a) {
  uint8_t x[32];
  ed25519_field_to_bytes(x, a);
  return x[0] & 1;
}

// ---- Points ---------------------------------------------------------------

void ed25519_base_point(Ed25519Point* out) {
  ed25519_field_from_bytes(&out->X, BASE_X);
  ed25519_field_from_bytes(&out->Y, BASE_Y);
  ed25519_field_one(&out->Z);
}

void ed25519_point_identity(Ed25519Point* out) {
  ed25519_field_zero(&out->X);
  ed25519_field_one(&out->Y);
  ed25519_field_one(&out->Z);
}

void ed25519_point_add(Ed25519Point* out, const Ed25519Point* p, const Ed25519Point* q) {
  Ed25519Field a, b, c, d, e, f, g, dc, s1, s2, t;
  Ed25519Field curve_d;
  ed25519_field_from_bytes(&curve_d, CURVE_D);
  ed25519_field_mul(&a, &p->Z, &q->Z);
  ed25519_field_sq(&b, &a);
  ed25519_field_mul(&c, &p->X, &q->X);
  ed25519_field_mul(&d, &p->Y, &q->Y);
  ed25519_field_mul(&dc, &curve_d, &c);
  ed25519_field_mul(&e, &dc, &d);
  ed25519_field_sub(&f, &b, &e);
  ed25519_field_add(&g, &b, &e);
  ed25519_field_add(&s1, &p->X, &p->Y);
  ed25519_field_add(&s2, &q->X, &q->Y);
  ed25519_field_mul(&t, &s1, &s2);
  ed25519_field_sub(&t, &t, &c);
  ed25519_field_sub(&t, &t, &d);
  Ed25519Point r;
  ed25519_field_mul(&r.X, &a, &f);
  ed25519_field_mul(&r.X, &r.X, &t);
  ed25519_field_add(&t, &d, &c);  // D - aC with a = -1
  ed25519_field_mul(&r.Y, &a, &g);
  ed25519_field_mul(&r.Y, &r.Y, &t);
  ed25519_field_mul(&r.Z, &f, &g);
  *out = r;
}

void ed25519_scalar_mult(Ed25519Point* out, const uint8_t k[32], const Ed25519Point* p) {
  Ed25519Point base = *p, q;
  ed25519_point_identity(&q);
  for (int32_t i = 255; i >= 0; i--) {
    ed25519_point_add(&q, &q, &q);
    // Q + P is formed at every bit and kept only when the bit is set.
    Ed25519Point sum;
    ed25519_point_add(&sum, &q, &base);
    uint32_t bit = ed25519_scalar_bit(k, 32, static_cast<uint32_t>(i));
    field_select(&q.X, &q.X, &sum.X, bit);
    field_select(&q.Y, &q.Y, &sum.Y, bit);
    field_select(&q.Z, &q.Z, &sum.Z, bit);
  }
  *out = q;
}

void ed25519_point_encode(uint8_t out[32], const Ed25519Point* p) {
  Ed25519Field zinv, x, y;
  ed25519_field_invert(&zinv, &p->Z);
  ed25519_field_mul(&x, &p->X, &zinv);
  ed25519_field_mul(&y, &p->Y, &zinv);
  ed25519_field_to_bytes(out, &y);
  if (ed25519_field_is_negative(&x)) out[31] |= 0x80;
}

int32_t ed25519_point_decode(Ed25519Point* out, const uint8_t in[32]) {
  uint32_t sign = in[31] >> 7;
  Ed25519Field y, yy, one, u, v, vinv, t, x, xx, curve_d, i;
  ed25519_field_from_bytes(&y, in);
  ed25519_field_one(&one);
  ed25519_field_from_bytes(&curve_d, CURVE_D);
  ed25519_field_sq(&yy, &y);
  ed25519_field_sub(&u, &yy, &one);
  ed25519_field_mul(&v, &curve_d, &yy);
  ed25519_field_add(&v, &v, &one);
  ed25519_field_invert(&vinv, &v);
  ed25519_field_mul(&t, &u, &vinv);
  ed25519_field_pow(&x, &t, SQRT_EXP);
  ed25519_field_sq(&xx, &x);
  if (!ed25519_field_equal(&xx, &t)) {
    ed25519_field_from_bytes(&i, SQRT_M1);
    ed25519_field_mul(&x, &x, &i);
    ed25519_field_sq(&xx, &x);
    if (!ed25519_field_equal(&xx, &t)) return -1;
  }
  if (static_cast<uint32_t>(ed25519_field_is_negative(&x)) != sign) ed25519_field_neg(&x, &x);
  Ed25519Field zero;
  ed25519_field_zero(&zero);
  if (sign && ed25519_field_equal(&x, &zero)) return -1;
  out->X = x;
  out->Y = y;
  ed25519_field_one(&out->Z);
  return 0;
}

// ---- Scalars --------------------------------------------------------------

int32_t ed25519_scalar_compare(const uint8_t a[32], const uint8_t b[32]) {
  for (int32_t i = 31; i >= 0; i--) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

int32_t ed25519_scalar_is_canonical(const uint8_t s[32]) {
  return ed25519_scalar_compare(s, ORDER_L) < 0 ? 1 : 0;
}

uint32_t ed25519_scalar_bit(const uint8_t* s, uint32_t length, uint32_t n) {
  if (n / 8 >= length) return 0;
  return (s[n / 8] >> (n % 8)) & 1u;
}

void ed25519_scalar_sub_order(uint8_t s[32]) { (void)scalar_minus_order(s, s); }

void ed25519_scalar_reduce(uint8_t out[32], const uint8_t in[64]) {
  // The accumulator stays below L < 2^253, so one doubling still fits.
  uint8_t acc[32] = {};
  for (int32_t i = 511; i >= 0; i--) {
    uint32_t carry = ed25519_scalar_bit(in, 64, static_cast<uint32_t>(i));
    for (int32_t j = 0; j < 32; j++) {
      uint32_t b = (static_cast<uint32_t>(acc[j]) << 1) | carry;
      acc[j] = static_cast<uint8_t>(b);
      carry = b >> 8;
    }
    // L is subtracted when the accumulator is not below it: the difference
    // is kept by a mask drawn from the borrow.
    uint8_t diff[32];
    uint8_t keep = static_cast<uint8_t>(scalar_minus_order(diff, acc) - 1u);  // 0xFF: acc >= L
    for (int32_t j = 0; j < 32; j++) acc[j] = static_cast<uint8_t>((diff[j] & keep) | (acc[j] & ~keep));
  }
  bytes_copy(out, acc, 32);
}

void ed25519_scalar_mul_wide(uint8_t out[64], const uint8_t a[32], const uint8_t b[32]) {
  uint32_t la[8], lb[8], r[16] = {};
  for (int32_t i = 0; i < 8; i++) {
    la[i] = load32_le(a + 4 * i);
    lb[i] = load32_le(b + 4 * i);
  }
  for (int32_t i = 0; i < 8; i++) {
    uint64_t carry = 0;
    for (int32_t j = 0; j < 8; j++) {
      uint64_t cur = static_cast<uint64_t>(la[i]) * lb[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    r[i + 8] = static_cast<uint32_t>(carry);
  }
  for (int32_t i = 0; i < 16; i++) store32_le(out + 4 * i, r[i]);
}

void ed25519_scalar_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                           const uint8_t c[32]) {
  uint8_t wide[64];
  ed25519_scalar_mul_wide(wide, a, b);
  // c added as eight 32-bit limbs, the carry running through all sixteen.
  uint64_t carry = 0;
  for (int32_t i = 0; i < 16; i++) {
    uint64_t add = i < 8 ? load32_le(c + 4 * i) : 0;
    uint64_t sum = load32_le(wide + 4 * i) + add + carry;
    store32_le(wide + 4 * i, sum);
    carry = sum >> 32;
  }
  ed25519_scalar_reduce(out, wide);
}

// ---- Keys and signatures ----------------------------------------------------

void ed25519_clamp(uint8_t scalar[32]) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x7F;
  scalar[31] |= 0x40;
}

void ed25519_expand_seed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]) {
  uint8_t h[64];
  sha512(seed, 32, h);
  bytes_copy(scalar, h, 32);
  ed25519_clamp(scalar);
  bytes_copy(prefix, h + 32, 32);
}

void ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]) {
  if (!seed || !public_key) return;
  uint8_t a[32], prefix[32];
  ed25519_expand_seed(seed, a, prefix);
  Ed25519Point pa;
  base_mult(&pa, a);
  ed25519_point_encode(public_key, &pa);
}

void ed25519_sign(const uint8_t seed[32], const uint8_t* message, uint64_t length,
                  uint8_t signature[64]) {
  if (!seed || !signature || (!message && length)) return;
  uint8_t a[32], prefix[32], pub[32], r[32], k[32], h[64];
  ed25519_expand_seed(seed, a, prefix);
  Ed25519Point p;
  base_mult(&p, a);
  ed25519_point_encode(pub, &p);

  Sha512State st;
  sha512_init(&st);
  sha512_update(&st, prefix, 32);
  sha512_update(&st, message, length);
  sha512_final(&st, h);
  ed25519_scalar_reduce(r, h);
  base_mult(&p, r);
  ed25519_point_encode(signature, &p);  // R

  challenge(k, signature, pub, message, length);
  ed25519_scalar_muladd(signature + 32, k, a, r);  // S
}

int32_t ed25519_verify(const uint8_t public_key[32], const uint8_t* message, uint64_t length,
                       const uint8_t signature[64]) {
  if (!public_key || !signature || (!message && length)) return 0;
  if (!ed25519_scalar_is_canonical(signature + 32)) return 0;
  Ed25519Point a, r;
  if (ed25519_point_decode(&a, public_key) != 0) return 0;
  if (ed25519_point_decode(&r, signature) != 0) return 0;

  uint8_t k[32];
  challenge(k, signature, public_key, message, length);

  Ed25519Point sb, ka, rhs;
  base_mult(&sb, signature + 32);
  ed25519_scalar_mult(&ka, k, &a);
  ed25519_point_add(&rhs, &r, &ka);
  uint8_t left[32], right[32];
  ed25519_point_encode(left, &sb);
  ed25519_point_encode(right, &rhs);
  uint8_t diff = 0;
  for (int32_t i = 0; i < 32; i++) diff |= static_cast<uint8_t>(left[i] ^ right[i]);
  return diff == 0 ? 1 : 0;
}
