// DER and certificates: TLV length forms and hostile lengths, the writers'
// bounds, the exact bytes of built certificates (154 and 155 bytes) read
// back through subject key, serial and signature check, the optional
// explicit version, a foreign algorithm OID and truncated certificates; the
// image's certificate capsule yields its subject key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/crypto/ed25519.h"
#include "drevalcore/crypto/x509.h"
#include "fixtures/hex_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

using hextext::hex;
using hextext::unhex;

// One DER TLV with the shortest length form.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  // Lengths up to 127 fit in the length byte itself; from 128 on, its top bit marks the long form.
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    // 0x81 announces one length byte, so content may be at most 255 bytes: 200 becomes 81 C8. The
    // certificates put together here stay below that.
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins the parts in order without adding headers. In the calls below, a part written {0} is a
// single zero byte.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes ALG = unhex("300506032b6570");
// RFC 8032 test keys (public; used here only as fixtures).
const Bytes SUBJECT_KEY = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes ISSUER_SEED = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
// Must be the public key of ISSUER_SEED: certificates are signed with the seed and checked with
// this key.
const Bytes ISSUER_KEY = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

// The length adds up as 3 header bytes + 77 of TBS + 7 of algorithm + 67 of signature BIT STRING =
// 154, and the outer length byte 0x97 is the 151 after the header. Tests below address bytes by
// these offsets.
const char* CERT_154 =
    "308197304b0210000102030405060708090a0b0c0d0e0f300506032b6570300030003000302a300506032b6570"
    "032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a300506032b6570034100"
    "235c61ce1d1f8f1ea88f8b169ff84e903a65159c7bb43af03a4be6806e6693f96a4d9684f6fc458d46548840466e"
    "5a19b61e0364da220fdc47e4b42ec3a68c06";
// The serial starts with 0x80, so its INTEGER takes a 0x00 pad (02 11 00 80 ..). That one byte
// also raises the TBS length from 4b to 4c and the outer one from 97 to 98.
const char* CERT_155 =
    "308198304c021100800102030405060708090a0b0c0d0e0f300506032b6570300030003000302a300506032b6570"
    "032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a300506032b6570034100"
    "9972a4e207846f0999d83ca46f189ec44b48121e31068ccffba3c0c6a44e8f57ebc4e961b813f35591d210a58af4"
    "4765685ee415ed8675f40bd4946adbb09d0d";

// Gives the 16 bytes 00 01 .. 0F with the first one replaced, as that byte decides whether the
// INTEGER needs a sign pad.
Bytes serial_from(uint8_t first) {
  Bytes s(16);
  for (int i = 0; i < 16; i++) s[i] = static_cast<uint8_t>(i);
  s[0] = first;
  if (first == 0x80) s[1] = 1;  // 80 01 02 .. 0F
  return s;
}

// Builds a certificate while telling the builder only about capacity; the eight 0xEE bytes behind
// it reveal a write past that limit. A refusal returns 0, which becomes an empty vector.
Bytes build(const Bytes& serial, uint64_t capacity) {
  Bytes out(capacity + 8, 0xEE);
  uint64_t n = x509_build_cert(out.data(), capacity, SUBJECT_KEY.data(), serial.data(),
                               ISSUER_SEED.data());
  for (uint64_t i = capacity; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "wrote past capacity";
  out.resize(n);
  return out;
}

// A certificate assembled from parts; the signature bytes are filler.
Bytes assemble(const Bytes& tbs_content) {
  // The zero in front of the 64 filler bytes is the BIT STRING's count of unused bits. The
  // signature cannot verify, so this serves only readers that do not check it.
  return tlv(0x30, cat({tlv(0x30, tbs_content), ALG, tlv(0x03, cat({{0}, Bytes(64, 0x11)}))}));
}

// serial_integer is a whole TLV, not just the value, so callers can pass odd or wrong ones. The
// three empty SEQUENCEs stand in the places of issuer, validity and subject, and the key
// information follows as the sixth element.
Bytes tbs_content(const Bytes& serial_integer, const Bytes& oid = unhex("2b6570")) {
  Bytes spki = tlv(0x30, cat({tlv(0x30, tlv(0x06, oid)), tlv(0x03, cat({{0}, SUBJECT_KEY}))}));
  return cat({serial_integer, ALG, tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), spki});
}

// ---- TLV reading --------------------------------------------------------

TEST(Der, ReadLengthForms) {
  // The length field is compared only where result is 0.
  struct Case {
    const char* name;
    Bytes input;
    int32_t result;
    uint64_t length;
  };
  // The length 3 spread over four bytes: leading zeros in the length are accepted, though DER
  // writers would use the short form.
  Bytes long4 = unhex("0484000000030a0b0c");
  const Case cases[] = {
      {"short", unhex("0403aabbcc"), 0, 3},
      {"empty value", unhex("0500"), 0, 0},
      {"one length byte", cat({unhex("0481c8"), Bytes(200, 7)}), 0, 200},
      {"four length bytes", long4, 0, 3},
      {"indefinite 0x80", unhex("0480aabb0000"), -1, 0},
      {"five length bytes 0x85", unhex("0485000000000100"), -1, 0},
      {"value one byte past end", unhex("0404aabbcc"), -1, 0},
      {"long length past end by one", cat({unhex("048200c9"), Bytes(200, 7)}), -1, 0},
      {"length bytes missing", unhex("0482"), -1, 0},
      {"length bytes cut short", unhex("048400"), -1, 0},
      {"tag only", unhex("30"), -1, 0},
      {"nothing", Bytes{}, -1, 0},
      // A 4-byte length near 2^32 must not wrap a cursor back into bounds.
      {"huge length", unhex("0484ffffffff00"), -1, 0},
      {"huge length 2", unhex("0484fffffffa0102"), -1, 0},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so that any read past the end is caught.
    const Bytes input = c.input;
    const uint8_t* begin = input.data();
    const uint8_t* cur = begin;
    const uint8_t* end = begin + input.size();
    uint8_t tag = 0;
    DerTlv t{};
    EXPECT_EQ(der_read_tlv(&cur, end, &tag, &t), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(t.length, c.length) << c.name;
      // Each accepted input is a single TLV, so both the cursor and the end of the value must land
      // on the end of the buffer.
      EXPECT_EQ(cur, end) << c.name;
      EXPECT_EQ(t.value + t.length, end) << c.name;
      EXPECT_EQ(tag, input[0]) << c.name;
    } else {
      EXPECT_EQ(cur, begin) << c.name << ": cursor moved on failure";
    }
  }
}

TEST(Der, ReadAdvancesThroughSiblingsAndStopsAtEnd) {
  // Four siblings: 02 01 05, 30 00, 04 02 61 62 and 05 00. Their lengths 1, 0, 2 and 0 add up to
  // the 3 checked below.
  Bytes buf = unhex("0201053000040261620500");
  const uint8_t* cur = buf.data();
  const uint8_t* end = buf.data() + buf.size();
  uint8_t tags[4];
  uint64_t lengths[4];
  DerTlv t;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(der_read_tlv(&cur, end, &tags[i], &t), 0);
    lengths[i] = t.length;
  }
  EXPECT_EQ(hex(tags, 4), "02300405");
  EXPECT_EQ(lengths[0] + lengths[1] + lengths[2] + lengths[3], 3u);
  uint8_t tag;
  // The cursor now equals end, which has to be an error and not a read of the next byte.
  EXPECT_EQ(der_read_tlv(&cur, end, &tag, &t), -1);
  EXPECT_EQ(der_read_tlv(nullptr, end, &tag, &t), -1);
}

// ---- Writing ------------------------------------------------------------

TEST(Der, WritersStayInsideTheirBuffer) {
  uint8_t buf[200];
  uint8_t* cur = buf;
  Bytes v(127, 0x55);
  // Tag, length byte and 127 value bytes take 129 bytes, just what the buffer offers.
  EXPECT_EQ(der_write_tlv(&cur, buf + 129, 0x04, v.data(), 127), 0);
  EXPECT_EQ(cur, buf + 129);
  cur = buf;
  EXPECT_EQ(der_write_tlv(&cur, buf + 128, 0x04, v.data(), 127), -1);  // one byte short
  EXPECT_EQ(cur, buf);
  Bytes v128(128, 0x55);
  // There is room for 200 bytes, so this refusal comes from the length and not from the space.
  EXPECT_EQ(der_write_tlv(&cur, buf + 200, 0x04, v128.data(), 128), -1);  // long form not written

  // A first byte of 0x80 or more would read as a negative INTEGER, so the writer puts 0x00 in
  // front and the length grows from 2 to 3. The cursor is still at buf because the refused writes
  // did not move it.
  Bytes top_bit = unhex("80ff");
  ASSERT_EQ(der_write_integer(&cur, buf + 200, top_bit.data(), 2), 0);
  EXPECT_EQ(hex(buf, 5), "02030080ff");
  cur = buf;
  // 0x7f has its top bit clear, so no pad is added.
  Bytes plain = unhex("7f01");
  ASSERT_EQ(der_write_integer(&cur, buf + 200, plain.data(), 2), 0);
  EXPECT_EQ(hex(buf, 4), "02027f01");
  // 23 bytes is the longest value accepted; with tag and length it ends at offset 25. The 24-byte
  // write that follows has 175 bytes of room and is refused for its size alone.
  Bytes wide(23, 0x01), too_wide(24, 0x01);
  cur = buf;
  EXPECT_EQ(der_write_integer(&cur, buf + 200, wide.data(), 23), 0);
  EXPECT_EQ(cur, buf + 25);
  EXPECT_EQ(der_write_integer(&cur, buf + 200, too_wide.data(), 24), -1);

  cur = buf;
  // The algorithm takes seven bytes. The refusal must leave the cursor at buf, as the next write
  // starts there without a reset.
  EXPECT_EQ(der_write_ed25519_alg(&cur, buf + 6), -1);
  ASSERT_EQ(der_write_ed25519_alg(&cur, buf + 7), 0);
  EXPECT_EQ(hex(buf, 7), "300506032b6570");
}

// ---- Certificates -------------------------------------------------------

TEST(X509, BuiltCertificatesHaveTheExactBytesAndReadBack) {
  // A null expected means that only the length and the read-back are checked.
  struct Case {
    uint8_t first_serial_byte;
    const char* expected;
    uint64_t length;
  };
  // 0x7F is the largest first byte that needs no pad, so it stays at 154; 0x80 is the smallest
  // that does and gives 155.
  const Case cases[] = {{0x00, CERT_154, 154}, {0x80, CERT_155, 155}, {0x7F, nullptr, 154}};
  for (const Case& c : cases) {
    Bytes serial = serial_from(c.first_serial_byte);
    Bytes cert = build(serial, 400);
    ASSERT_EQ(cert.size(), c.length);
    if (c.expected) {
      EXPECT_EQ(hex(cert.data(), cert.size()), c.expected);
    }

    EXPECT_EQ(x509_verify_signature(cert.data(), cert.size(), ISSUER_KEY.data()), 0);
    // The subject key is inside the certificate but did not sign it, so checking with it has to
    // fail.
    EXPECT_EQ(x509_verify_signature(cert.data(), cert.size(), SUBJECT_KEY.data()), -1);
    uint8_t key[32];
    ASSERT_EQ(x509_subject_key(cert.data(), cert.size(), key), 0);
    EXPECT_EQ(hex(key, 32), hex(SUBJECT_KEY.data(), 32));
    uint8_t out[16];
    uint64_t n = 0;
    ASSERT_EQ(x509_serial(cert.data(), cert.size(), out, sizeof(out), &n), 0);
    // The serial comes back as the 16 bytes given to the builder, also for 0x80, where the pad
    // stored in front is dropped again.
    EXPECT_EQ(hex(out, n), hex(serial.data(), 16));
    // The serial needs 16 bytes, so room for 15 is refused instead of being filled with a
    // shortened serial.
    EXPECT_EQ(x509_serial(cert.data(), cert.size(), out, 15, &n), -1);

    // Exactly the length fits; one byte less gives 0 and writes nothing past it.
    EXPECT_EQ(build(serial, c.length).size(), c.length);
    EXPECT_EQ(build(serial, c.length - 1).size(), 0u);
  }
  EXPECT_EQ(build(serial_from(0), 153).size(), 0u);
}

TEST(X509, AlteredCertificateFailsTheSignatureCheck) {
  Bytes cert = unhex(CERT_154);
  // Byte 5 is the tag of the serial, 60 lies in the subject key (48 to 79), 100 in the R half of
  // the signature and 153 is its last byte. So damage to the structure, the signed content and
  // either half of the signature is covered.
  for (size_t at : {size_t{5}, size_t{60}, size_t{100}, size_t{153}}) {
    Bytes bad = cert;
    bad[at] ^= 0x01;
    EXPECT_EQ(x509_verify_signature(bad.data(), bad.size(), ISSUER_KEY.data()), -1) << "byte " << at;
  }
}

TEST(X509, ExplicitVersionIsSkipped) {
  Bytes serial = tlv(0x02, serial_from(0));
  Bytes plain = assemble(tbs_content(serial));
  // The version is an INTEGER inside the context tag A0, placed before the serial: A0 03 02 01 02.
  // The readers must step over it, or they would take it for the serial and count the later
  // elements one off.
  Bytes versioned = assemble(cat({tlv(0xA0, tlv(0x02, {0x02})), tbs_content(serial)}));
  for (const Bytes& cert : {plain, versioned}) {
    uint8_t key[32], out[16];
    uint64_t n = 0;
    ASSERT_EQ(x509_subject_key(cert.data(), cert.size(), key), 0);
    EXPECT_EQ(hex(key, 32), hex(SUBJECT_KEY.data(), 32));
    ASSERT_EQ(x509_serial(cert.data(), cert.size(), out, 16, &n), 0);
    EXPECT_EQ(hex(out, n), hex(serial_from(0).data(), 16));
  }
}

TEST(X509, SerialForms) {
  struct Case {
    Bytes integer;
    const char* bytes;
  };
  // A leading 0x00 is a sign pad only when the next byte has its top bit set: 00 FF loses it, 00
  // 01 keeps it, and a lone 00 stays because it is the whole value.
  const Case cases[] = {
      {unhex("021100ff0102030405060708090a0b0c0d0e0f"), "ff0102030405060708090a0b0c0d0e0f"},
      {unhex("020100"), "00"},
      {unhex("021100800102030405060708090a0b0c0d0e0f"), "800102030405060708090a0b0c0d0e0f"},
      // A serial that starts with 0x00 keeps it: only a sign pad is dropped.
      {unhex("0210000102030405060708090a0b0c0d0e0f"), "000102030405060708090a0b0c0d0e0f"},
      {unhex("02020001"), "0001"},
      {unhex("020105"), "05"},
  };
  for (const Case& c : cases) {
    Bytes cert = assemble(tbs_content(c.integer));
    uint8_t out[32];
    uint64_t n = 0;
    ASSERT_EQ(x509_serial(cert.data(), cert.size(), out, sizeof(out), &n), 0) << c.bytes;
    EXPECT_EQ(hex(out, n), c.bytes);
  }
  // The first TBS element must be an INTEGER.
  Bytes not_integer = assemble(tbs_content(unhex("040105")));
  uint8_t out[32];
  uint64_t n = 0;
  EXPECT_EQ(x509_serial(not_integer.data(), not_integer.size(), out, sizeof(out), &n), -1);
}

TEST(X509, OtherShapesAreRefused) {
  Bytes serial = tlv(0x02, serial_from(0));
  // The accepted form of the key information, so that in the "subject missing" case the absent
  // element is the only defect.
  Bytes spki_ok = tlv(0x30, cat({tlv(0x30, tlv(0x06, unhex("2b6570"))), tlv(0x03, cat({{0}, SUBJECT_KEY}))}));
  struct Case {
    const char* name;
    Bytes cert;
  };
  // Nearly every entry departs from a readable certificate in one place. The four-byte OID begins
  // with the right three bytes, so its length has to be compared too. The 32-byte bit string lacks
  // the unused-bits byte in front of the key. With the subject missing, the key information sits
  // in the subject's place and nothing follows it.
  const Case cases[] = {
      {"Ed448 OID", assemble(tbs_content(serial, unhex("2b6571")))},
      {"OID of four bytes", assemble(tbs_content(serial, unhex("2b657000")))},
      {"key bit string of 32 bytes",
       assemble(cat({serial, ALG, tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}),
                     tlv(0x30, cat({tlv(0x30, tlv(0x06, unhex("2b6570"))), tlv(0x03, SUBJECT_KEY)}))}))},
      {"unused bits not zero",
       assemble(cat({serial, ALG, tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}),
                     tlv(0x30, cat({tlv(0x30, tlv(0x06, unhex("2b6570"))), tlv(0x03, cat({{1}, SUBJECT_KEY}))}))}))},
      {"subject missing", assemble(cat({serial, ALG, tlv(0x30, {}), tlv(0x30, {}), spki_ok}))},
      {"TBS not a SEQUENCE", tlv(0x30, cat({tlv(0x31, tbs_content(serial)), ALG}))},
      {"outer not a SEQUENCE", tlv(0x31, tlv(0x30, tbs_content(serial)))},
      // A skipped element whose 4-byte length points far past the end.
      {"hostile skipped length", assemble(cat({serial, unhex("3084fffffff0"), ALG}))},
  };
  for (const Case& c : cases) {
    const Bytes cert = c.cert;  // exact size: reads past the end are caught
    uint8_t key[32];
    EXPECT_EQ(x509_subject_key(cert.data(), cert.size(), key), -1) << c.name;
  }
  uint8_t key[32];
  // A null certificate is refused even though the length claims ten bytes.
  EXPECT_EQ(x509_subject_key(nullptr, 10, key), -1);
}

TEST(X509, TruncatedCertificatesAreRefused) {
  Bytes cert = unhex(CERT_155);
  // Tries each proper prefix, from nothing to one byte short. The longer ones still contain the
  // whole key and serial, but must fail because the outer length no longer fits: at 154 bytes the
  // header announces 152 and 151 remain.
  for (size_t n = 0; n < cert.size(); n++) {
    const Bytes cut(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(n));
    uint8_t key[32], out[32];
    uint64_t len = 0;
    EXPECT_EQ(x509_subject_key(cut.data(), n, key), -1) << n;
    EXPECT_EQ(x509_serial(cut.data(), n, out, sizeof(out), &len), -1) << n;
    EXPECT_EQ(x509_verify_signature(cut.data(), n, ISSUER_KEY.data()), -1) << n;
  }
}

TEST(X509, SignatureShapeIsChecked) {
  Bytes cert = unhex(CERT_154);
  // Signature algorithm OID 2B 65 71: same bytes otherwise.
  Bytes wrong_alg = cert;
  // The signature BIT STRING fills the last 67 bytes, so offset 86 is the final byte of the
  // algorithm before it, changing 0x70 to 0x71. This algorithm lies outside the signed TBS part,
  // so the check has to look at it separately.
  wrong_alg[154 - 67 - 1] = 0x71;
  EXPECT_EQ(x509_verify_signature(wrong_alg.data(), wrong_alg.size(), ISSUER_KEY.data()), -1);
  // A non-zero unused-bits count in the signature BIT STRING.
  Bytes unused = cert;
  // Offset 89 is the byte in front of the 64 signature bytes, which themselves stay unchanged.
  unused[154 - 65] = 0x01;
  EXPECT_EQ(x509_verify_signature(unused.data(), unused.size(), ISSUER_KEY.data()), -1);
}

// The image carries a self-signed certificate whose subject key is the
// capsule root key.
TEST(X509, ImageCertificateCapsuleYieldsItsKey) {
  const CapsuleDescriptor* d = capsule_find_by_name(capsule_get_directory(), capsule_get_descriptors(),
                                                    capsule_get_names(), "pki:torvelinos-intermediate.der");
  // Stops the test here when the name is not found, since d is dereferenced below.
  ASSERT_NE(d, nullptr);
  const uint8_t* cert = capsule_payload(d, capsule_get_arena());
  uint8_t key[32];
  ASSERT_EQ(x509_subject_key(cert, d->payload_length, key), 0);
  // The key just read from the certificate is used as the issuer key, which can only succeed when
  // the certificate signed itself.
  EXPECT_EQ(x509_verify_signature(cert, d->payload_length, key), 0);
}

}  // namespace
