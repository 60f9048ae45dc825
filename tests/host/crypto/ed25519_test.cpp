// Ed25519: the published test vectors (key, signature, verification),
// refusals (S at or above L, undecodable keys, altered messages and
// signatures), canonical encoding of field values whose limbs went negative
// or past p, the scalar arithmetic modulo L and the seed clamping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/crypto/ed25519.h"
#include "fixtures/hex_text.h"

namespace {

using hextext::hex;
using hextext::unhex;

// All four fields are hex text. The tests turn inputs into bytes with unhex and compare results as
// text, so the digits here must be in the lower case that hex produces.
struct RfcVector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// Other tests pick entries by position. AlteredMessageSignatureOrKeyIsRefused flips msg[0] of
// RFC[1], so that entry needs a message of at least one byte, and it uses RFC[0] as a different
// signer.
const RfcVector RFC[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

// The group order L, lowest byte first like every scalar here: the last byte 0x10 stands for 0x10
// * 2^248 = 2^252.
const char* ORDER_L_HEX = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

int32_t verify(const std::vector<uint8_t>& pk, const std::vector<uint8_t>& msg,
               const std::vector<uint8_t>& sig) {
  // No length is passed for the key or the signature, so pk must hold 32 bytes and sig 64. The
  // result is 1 for accepted and 0 for refused.
  return ed25519_verify(pk.data(), msg.data(), msg.size(), sig.data());
}

TEST(Ed25519, PublishedVectorsKeySignVerify) {
  for (const RfcVector& v : RFC) {
    std::vector<uint8_t> seed = unhex(v.seed), msg = unhex(v.message);
    uint8_t pk[32], sig[64];
    ed25519_public_key(seed.data(), pk);
    EXPECT_EQ(hex(pk, 32), v.public_key);
    // Ed25519 signing uses no random input, so the same seed and message give the same 64 bytes
    // and the signature can be compared as text.
    ed25519_sign(seed.data(), msg.data(), msg.size(), sig);
    EXPECT_EQ(hex(sig, 64), v.signature);
    EXPECT_EQ(verify(unhex(v.public_key), msg, unhex(v.signature)), 1);
  }
}

TEST(Ed25519, AlteredMessageSignatureOrKeyIsRefused) {
  const RfcVector& v = RFC[1];
  std::vector<uint8_t> pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
  std::vector<uint8_t> m2 = msg;
  m2[0] ^= 0x01;  // 0x72 -> 0x73
  EXPECT_EQ(verify(pk, m2, sig), 0);
  // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of S. The top byte of this S is 0x00 and
  // becomes 0x04, still below the 0x10 that tops L, so the range check lets it through and the
  // group equation has to refuse it.
  for (size_t byte : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    std::vector<uint8_t> s2 = sig;
    s2[byte] ^= 0x04;
    EXPECT_EQ(verify(pk, msg, s2), 0) << "signature byte " << byte;
  }
  EXPECT_EQ(verify(unhex(RFC[0].public_key), msg, sig), 0);  // another signer's key
}

TEST(Ed25519, ScalarAtOrAboveOrderIsRefused) {
  const RfcVector& v = RFC[0];
  std::vector<uint8_t> pk = unhex(v.public_key), msg, sig = unhex(v.signature);
  std::vector<uint8_t> order = unhex(ORDER_L_HEX);
  // S + L satisfies the group equation as well; only the range check refuses it.
  std::vector<uint8_t> malleable = sig;
  uint32_t carry = 0;
  // Adds L to S byte by byte from the low end. The first step is 0x5f + 0xed = 0x14c: 0x4c is
  // stored and 1 carried. S is below L, so the sum is below 2L and fits in 32 bytes; no carry is
  // left at the end.
  for (int i = 0; i < 32; i++) {
    uint32_t s = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_EQ(verify(pk, msg, malleable), 0);
  std::vector<uint8_t> at_l = sig;
  // S equal to L is the smallest value the range check has to refuse.
  for (int i = 0; i < 32; i++) at_l[32 + i] = order[i];
  EXPECT_EQ(verify(pk, msg, at_l), 0);
  EXPECT_EQ(ed25519_scalar_is_canonical(order.data()), 0);
  // The low byte goes from 0xed to 0xec without a borrow, which gives L - 1, the largest canonical
  // scalar.
  order[0]--;
  EXPECT_EQ(ed25519_scalar_is_canonical(order.data()), 1);
}

TEST(Ed25519, UndecodableKeysAreRefused) {
  std::vector<uint8_t> msg, sig = unhex(RFC[0].signature);
  // y = 1 gives x = 0, which has no negative form.
  std::vector<uint8_t> zero_x_negative(32, 0);
  // y is stored low byte first, so this sets y = 1. The top bit of byte 31 is not part of y but
  // the sign of x.
  zero_x_negative[0] = 1;
  zero_x_negative[31] = 0x80;
  // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square.
  std::vector<uint8_t> non_square(32, 0);
  non_square[0] = 2;
  Ed25519Point p;
  EXPECT_EQ(ed25519_point_decode(&p, zero_x_negative.data()), -1);
  EXPECT_EQ(ed25519_point_decode(&p, non_square.data()), -1);
  EXPECT_EQ(verify(zero_x_negative, msg, sig), 0);
  EXPECT_EQ(verify(non_square, msg, sig), 0);
  // A y at or above p is taken modulo p: p + 1 decodes to the neutral element.
  std::vector<uint8_t> p_plus_1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  ASSERT_EQ(ed25519_point_decode(&p, p_plus_1.data()), 0);
  uint8_t enc[32];
  ed25519_point_encode(enc, &p);
  EXPECT_EQ(hex(enc, 32), "0100000000000000000000000000000000000000000000000000000000000000");
  // A null key is answered with 0, like any other refusal.
  EXPECT_EQ(ed25519_verify(nullptr, msg.data(), 0, sig.data()), 0);
}

TEST(Ed25519, CanonicalEncodingAfterNegativeOrWideLimbs) {
  Ed25519Field zero, one, r;
  ed25519_field_zero(&zero);
  ed25519_field_one(&one);
  uint8_t out[32];
  const char* p_minus_1 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  // 0 - 1 may leave a negative limb; the encoder has to bring it to the one form in 0 .. p - 1.
  // The negation below must reach the same bytes.
  ed25519_field_sub(&r, &zero, &one);
  ed25519_field_to_bytes(out, &r);
  EXPECT_EQ(hex(out, 32), p_minus_1);
  ed25519_field_neg(&r, &one);
  ed25519_field_to_bytes(out, &r);
  EXPECT_EQ(hex(out, 32), p_minus_1);

  // A full 51-bit limb. Five of them span 255 bits, so p = 2^255 - 19 has the low limb M - 18 and
  // M in the other four.
  constexpr int64_t M = (int64_t{1} << 51) - 1;
  struct Case {
    Ed25519Field limbs;
    const char* canonical;
  };
  // The second case is 5 - 2^51, which is 2^255 - 14 - 2^51 modulo p: the low byte is 0x100 - 14 =
  // 0xf2, and bit 51, which is bit 3 of byte 6, is clear, giving 0xf7. The third borrows 2^204 in
  // the same way and clears bit 4 of byte 25.
  const Case cases[] = {
      {{{-1, 0, 0, 0, 0}}, p_minus_1},
      {{{5 - (int64_t{1} << 51), 0, 0, 0, 0}},
       "f2fffffffffff7ffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {{{5, 0, 0, 0, -1}}, "f2ffffffffffffffffffffffffffffffffffffffffffffffffefffffffffff7f"},
      {{{M - 18, M, M, M, M}}, "0000000000000000000000000000000000000000000000000000000000000000"},  // p
      {{{M - 17, M, M, M, M}}, "0100000000000000000000000000000000000000000000000000000000000000"},  // p + 1
      {{{M, M, M, M, M}}, "1200000000000000000000000000000000000000000000000000000000000000"},  // 2^255 - 1
      {{{M - 19, M, M, M, M}}, p_minus_1},
  };
  for (const Case& c : cases) {
    ed25519_field_to_bytes(out, &c.limbs);
    EXPECT_EQ(hex(out, 32), c.canonical);
  }
}

TEST(Ed25519, FieldInverseAndRoundTrip) {
  std::vector<uint8_t> bytes = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Ed25519Field a, inv, prod, one;
  ed25519_field_from_bytes(&a, bytes.data());
  uint8_t out[32];
  ed25519_field_to_bytes(out, &a);
  // The bytes come back unchanged only because the value is already below p (its top byte is
  // 0x1a); a larger one would return reduced.
  EXPECT_EQ(hex(out, 32), hex(bytes.data(), 32));
  ed25519_field_invert(&inv, &a);
  ed25519_field_mul(&prod, &a, &inv);
  ed25519_field_one(&one);
  EXPECT_EQ(ed25519_field_equal(&prod, &one), 1);
  // The largest 32-bit factor shows that it is taken as unsigned: as a signed -1 the result would
  // be p - 1.
  ed25519_field_mul_small(&prod, &one, 0xFFFFFFFFu);
  ed25519_field_to_bytes(out, &prod);
  EXPECT_EQ(hex(out, 32), "ffffffff00000000000000000000000000000000000000000000000000000000");
}

TEST(Ed25519, ScalarArithmeticModuloOrder) {
  std::vector<uint8_t> order = unhex(ORDER_L_HEX);
  uint8_t wide[64] = {}, out[32];
  // The input of the reduction is 64 bytes, low byte first, so L sits in the low half and the high
  // half stays zero.
  for (int i = 0; i < 32; i++) wide[i] = order[i];
  ed25519_scalar_reduce(out, wide);
  EXPECT_EQ(hex(out, 32), std::string(64, '0'));
  // The largest possible input, 2^512 - 1.
  for (uint8_t& b : wide) b = 0xFF;
  ed25519_scalar_reduce(out, wide);
  EXPECT_EQ(hex(out, 32), "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903");

  // (L - 1)(L - 1) + (L - 1) = (L - 1) L, which is 0 modulo L.
  std::vector<uint8_t> lm1 = order;
  lm1[0]--;
  ed25519_scalar_muladd(out, lm1.data(), lm1.data(), lm1.data());
  EXPECT_EQ(hex(out, 32), std::string(64, '0'));
  // 2 * 3 + 4 = 10, small enough that no reduction takes place.
  uint8_t a[32] = {2}, b[32] = {3}, c[32] = {4};
  ed25519_scalar_muladd(out, a, b, c);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(ed25519_scalar_bit(a, 32, 1), 1u);
  // Bit 256 lies just past the 32 bytes and has to read as 0.
  EXPECT_EQ(ed25519_scalar_bit(a, 32, 256), 0u);
}

TEST(Ed25519, SeedExpansionClampsTheScalar) {
  for (const RfcVector& v : RFC) {
    std::vector<uint8_t> seed = unhex(v.seed);
    uint8_t scalar[32], prefix[32];
    ed25519_expand_seed(seed.data(), scalar, prefix);
    // The low three bits are clear, so the scalar is a multiple of 8; in the top byte, bit 7 is
    // clear and bit 6 is set.
    EXPECT_EQ(scalar[0] & 0x07, 0);
    EXPECT_EQ(scalar[31] & 0xC0, 0x40);
  }
  // All ones show which bits clamping clears, all zeros which it sets; byte 15 shows that the
  // middle is left alone.
  uint8_t ones[32], zeros[32] = {};
  for (uint8_t& b : ones) b = 0xFF;
  ed25519_clamp(ones);
  ed25519_clamp(zeros);
  EXPECT_EQ(ones[0], 0xF8);
  EXPECT_EQ(ones[31], 0x7F);
  EXPECT_EQ(ones[15], 0xFF);
  EXPECT_EQ(zeros[31], 0x40);
}

}  // namespace
