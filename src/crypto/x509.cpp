// DER reading and writing over bounded cursors, and the Ed25519 certificate
// operations built on them. Lengths from the input are compared with the
// bytes that remain (never added to a pointer first), so a 4-byte length
// cannot move a cursor outside its buffer.
#include "drevalcore/crypto/x509.h"

#include "drevalcore/crypto/ed25519.h"

namespace {

constexpr uint8_t TAG_INTEGER = 0x02;
constexpr uint8_t TAG_BIT_STRING = 0x03;
constexpr uint8_t TAG_OID = 0x06;
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t TAG_EXPLICIT_VERSION = 0xA0;

constexpr uint8_t ED25519_OID[3] = {0x2B, 0x65, 0x70};
constexpr uint8_t ED25519_ALG[7] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};

// The largest TBS content the builder's buffer holds.
constexpr uint64_t TBS_ROOM = 276;

void bytes_copy(uint8_t* dst, const uint8_t* src, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) dst[i] = src[i];
}

// Reads one TLV and checks its tag.
bool read_tagged(const uint8_t** cursor, const uint8_t* end, uint8_t want, DerTlv* tlv) {
  uint8_t tag = 0;
  return der_read_tlv(cursor, end, &tag, tlv) == 0 && tag == want;
}

// The algorithm SEQUENCE's first element must be the 3-byte Ed25519 OID.
bool is_ed25519_alg(const DerTlv& alg) {
  const uint8_t* cur = alg.value;
  DerTlv oid;
  if (!read_tagged(&cur, alg.value + alg.length, TAG_OID, &oid) || oid.length != 3) return false;
  for (int32_t i = 0; i < 3; i++) {
    if (oid.value[i] != ED25519_OID[i]) return false;
  }
  return true;
}

// Opens the certificate and its TBS, skips an explicit version element and
// leaves *first as the TBS's first other element, cursor past it.
bool open_tbs(const uint8_t* cert, uint64_t length, const uint8_t** cursor, const uint8_t** tbs_end,
              uint8_t* first_tag, DerTlv* first) {
  const uint8_t* cur = cert;
  DerTlv outer, tbs;
  if (!read_tagged(&cur, cert + length, TAG_SEQUENCE, &outer)) return false;
  cur = outer.value;
  if (!read_tagged(&cur, outer.value + outer.length, TAG_SEQUENCE, &tbs)) return false;
  cur = tbs.value;
  const uint8_t* end = tbs.value + tbs.length;
  if (der_read_tlv(&cur, end, first_tag, first) != 0) return false;
  if (*first_tag == TAG_EXPLICIT_VERSION && der_read_tlv(&cur, end, first_tag, first) != 0) {
    return false;
  }
  *cursor = cur;
  *tbs_end = end;
  return true;
}

// Writes a SEQUENCE header for a content length below 256.
bool write_sequence_header(uint8_t** cursor, uint8_t* end, uint64_t content) {
  uint64_t room = static_cast<uint64_t>(end - *cursor);
  if (content < 128) {
    if (room < 2) return false;
    (*cursor)[0] = TAG_SEQUENCE;
    (*cursor)[1] = static_cast<uint8_t>(content);
    *cursor += 2;
    return true;
  }
  if (content >= 256 || room < 3) return false;
  (*cursor)[0] = TAG_SEQUENCE;
  (*cursor)[1] = 0x81;
  (*cursor)[2] = static_cast<uint8_t>(content);
  *cursor += 3;
  return true;
}

bool write_raw(uint8_t** cursor, uint8_t* end, const uint8_t* bytes, uint64_t n) {
  if (static_cast<uint64_t>(end - *cursor) < n) return false;
  bytes_copy(*cursor, bytes, n);
  *cursor += n;
  return true;
}

// BIT STRING with no unused bits: 03, length, 00 and the bytes.
bool write_bit_string(uint8_t** cursor, uint8_t* end, const uint8_t* bytes, uint64_t n) {
  uint8_t value[72];
  if (n + 1 > sizeof(value)) return false;
  value[0] = 0;
  bytes_copy(value + 1, bytes, n);
  return der_write_tlv(cursor, end, TAG_BIT_STRING, value, n + 1) == 0;
}

}  // namespace

int32_t der_read_tlv(const uint8_t** cursor, const uint8_t* end, uint8_t* tag, DerTlv* tlv) {
  if (!cursor || !*cursor || !end || !tag || !tlv) return -1;
  const uint8_t* p = *cursor;
  if (p >= end) return -1;
  uint64_t remaining = static_cast<uint64_t>(end - p);
  if (remaining < 2) return -1;  // the length byte would lie at or past end
  uint8_t first = p[1];
  uint64_t pos = 2, length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    uint64_t count = first & 0x7Fu;
    if (count == 0 || count > 4 || count > remaining - pos) return -1;
    for (uint64_t i = 0; i < count; i++) length = (length << 8) | p[pos + i];
    pos += count;
  }
  if (length > remaining - pos) return -1;
  *tag = p[0];
  tlv->value = p + pos;
  tlv->length = length;
  *cursor = p + pos + length;
  return 0;
}

int32_t der_write_tlv(uint8_t** cursor, uint8_t* end, uint8_t tag, const uint8_t* value,
                      uint64_t length) {
  if (!cursor || !*cursor || !end || *cursor > end || (!value && length)) return -1;
  if (length >= 128 || static_cast<uint64_t>(end - *cursor) < length + 2) return -1;
  uint8_t* p = *cursor;
  p[0] = tag;
  p[1] = static_cast<uint8_t>(length);
  bytes_copy(p + 2, value, length);
  *cursor = p + 2 + length;
  return 0;
}

int32_t der_write_integer(uint8_t** cursor, uint8_t* end, const uint8_t* bytes, uint64_t length) {
  // An INTEGER has at least one content byte; the value is staged with its
  // optional leading zero in a 24-byte buffer.
  if (!bytes || length == 0 || length + 1 > 24) return -1;
  uint8_t value[24];
  uint64_t n = 0;
  if (bytes[0] & 0x80) value[n++] = 0x00;
  bytes_copy(value + n, bytes, length);
  return der_write_tlv(cursor, end, TAG_INTEGER, value, n + length);
}

int32_t der_write_ed25519_alg(uint8_t** cursor, uint8_t* end) {
  if (!cursor || !*cursor || !end || *cursor > end) return -1;
  return write_raw(cursor, end, ED25519_ALG, sizeof(ED25519_ALG)) ? 0 : -1;
}

int32_t x509_subject_key(const uint8_t* cert, uint64_t length, uint8_t key_out[32]) {
  if (!cert || !key_out) return -1;
  const uint8_t *cur, *end;
  uint8_t tag;
  DerTlv e;
  // The first of the five skipped elements (serial) is already read.
  if (!open_tbs(cert, length, &cur, &end, &tag, &e)) return -1;
  for (int32_t i = 0; i < 4; i++) {
    if (der_read_tlv(&cur, end, &tag, &e) != 0) return -1;
  }
  DerTlv spki, alg, bits;
  if (!read_tagged(&cur, end, TAG_SEQUENCE, &spki)) return -1;
  const uint8_t* s = spki.value;
  const uint8_t* s_end = spki.value + spki.length;
  if (!read_tagged(&s, s_end, TAG_SEQUENCE, &alg) || !is_ed25519_alg(alg)) return -1;
  if (!read_tagged(&s, s_end, TAG_BIT_STRING, &bits)) return -1;
  if (bits.length != 33 || bits.value[0] != 0) return -1;
  bytes_copy(key_out, bits.value + 1, 32);
  return 0;
}

int32_t x509_serial(const uint8_t* cert, uint64_t length, uint8_t* out, uint64_t capacity,
                    uint64_t* out_length) {
  if (!cert || !out || !out_length) return -1;
  const uint8_t *cur, *end;
  uint8_t tag;
  DerTlv serial;
  if (!open_tbs(cert, length, &cur, &end, &tag, &serial) || tag != TAG_INTEGER) return -1;
  // A leading 0x00 is dropped only where it is the sign pad in front of a
  // byte with its top bit set: a serial that itself starts with 0x00 (as the
  // builder writes 16-byte serials) reads back whole.
  const uint8_t* v = serial.value;
  uint64_t n = serial.length;
  if (n > 1 && v[0] == 0x00 && (v[1] & 0x80)) {
    v++;
    n--;
  }
  if (n > capacity) return -1;
  bytes_copy(out, v, n);
  *out_length = n;
  return 0;
}

int32_t x509_verify_signature(const uint8_t* cert, uint64_t length, const uint8_t issuer_key[32]) {
  if (!cert || !issuer_key) return -1;
  const uint8_t* cur = cert;
  DerTlv outer, tbs, alg, sig;
  if (!read_tagged(&cur, cert + length, TAG_SEQUENCE, &outer)) return -1;
  cur = outer.value;
  const uint8_t* end = outer.value + outer.length;
  const uint8_t* tbs_start = cur;
  if (!read_tagged(&cur, end, TAG_SEQUENCE, &tbs)) return -1;
  uint64_t tbs_length = static_cast<uint64_t>(cur - tbs_start);  // tag to end of value
  if (!read_tagged(&cur, end, TAG_SEQUENCE, &alg) || !is_ed25519_alg(alg)) return -1;
  if (!read_tagged(&cur, end, TAG_BIT_STRING, &sig)) return -1;
  if (sig.length != 65 || sig.value[0] != 0) return -1;
  return ed25519_verify(issuer_key, tbs_start, tbs_length, sig.value + 1) == 1 ? 0 : -1;
}

uint64_t x509_build_cert(uint8_t* out, uint64_t capacity, const uint8_t subject_key[32],
                         const uint8_t serial[16], const uint8_t issuer_seed[32]) {
  if (!out || !subject_key || !serial || !issuer_seed) return 0;

  // Subject public key info content: algorithm identifier and key.
  uint8_t spki[64];
  uint8_t* s = spki;
  if (der_write_ed25519_alg(&s, spki + sizeof(spki)) != 0) return 0;
  if (!write_bit_string(&s, spki + sizeof(spki), subject_key, 32)) return 0;

  // TBS content: serial, algorithm, empty issuer, validity and subject, key.
  uint8_t content[TBS_ROOM];
  uint8_t* c = content;
  uint8_t* c_end = content + sizeof(content);
  if (der_write_integer(&c, c_end, serial, 16) != 0) return 0;
  if (der_write_ed25519_alg(&c, c_end) != 0) return 0;
  for (int32_t i = 0; i < 3; i++) {
    if (der_write_tlv(&c, c_end, TAG_SEQUENCE, nullptr, 0) != 0) return 0;
  }
  if (der_write_tlv(&c, c_end, TAG_SEQUENCE, spki, static_cast<uint64_t>(s - spki)) != 0) return 0;
  uint64_t content_length = static_cast<uint64_t>(c - content);

  uint8_t tbs[TBS_ROOM + 3];
  uint8_t* t = tbs;
  if (!write_sequence_header(&t, tbs + sizeof(tbs), content_length)) return 0;
  if (!write_raw(&t, tbs + sizeof(tbs), content, content_length)) return 0;
  uint64_t tbs_length = static_cast<uint64_t>(t - tbs);

  uint8_t signature[64];
  ed25519_sign(issuer_seed, tbs, tbs_length, signature);

  // Certificate content: TBS, algorithm identifier, signature BIT STRING.
  uint64_t cert_content = tbs_length + sizeof(ED25519_ALG) + 2 + 65;
  uint64_t header = cert_content < 128 ? 2 : 3;
  if (cert_content >= 256 || header + cert_content > capacity) return 0;
  uint8_t* o = out;
  uint8_t* o_end = out + header + cert_content;
  if (!write_sequence_header(&o, o_end, cert_content)) return 0;
  if (!write_raw(&o, o_end, tbs, tbs_length)) return 0;
  if (der_write_ed25519_alg(&o, o_end) != 0) return 0;
  if (!write_bit_string(&o, o_end, signature, 64)) return 0;
  return static_cast<uint64_t>(o - out);
}
