// The identity drive mint over memory disks: the field rules, the groups a
// mint writes and their layout, refusals that write nothing, a failure that
// leaves no valid header, the read-back verification, the scratch mint and
// the certificate load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/block/homeblocks.h"
#include "drevalcore/crypto/x509.h"
#include "drevalcore/vm/identity/identity_cert.h"
#include "drevalcore/vm/identity/identity_mint.h"
#include "fixtures/identity_fixture.h"

namespace {

using idtest::le32;
using idtest::le64;

// The disk counts in 1 KiB blocks and a group is four of them (4096 bytes), so 64 blocks make 16
// groups. The mint uses groups 1 to 4, that is blocks 4 to 19.
constexpr uint32_t DRIVE_BLOCKS = 64;

// A test that expects a mint to succeed calls with_entropy() first;
// SignerRefusalsComeBeforeAnyEntropy leaves it out on purpose.
class Mint : public idtest::IdentityTest {
 protected:
  // The logger keeps the first 63 characters of a message.
  bool logged63(const std::string& text) const { return logged(text.substr(0, 63)); }
};

// Email and phone may be null or empty. The two names are required, and the answer tells the cases
// apart: an empty name is MINT_BAD_FIELD, a null one MINT_WRITE_FAILED.
TEST_F(Mint, FieldRules) {
  with_entropy();
  // One string at each limit and one just past it. The limits leave room for a terminating zero in
  // the record: the username field runs from byte 136 to 167, so 31 characters fit and 32 do not.
  // Email has 64 bytes (63 usable) and phone 24 (23 usable).
  const std::string u31(31, 'u'), u32(32, 'u'), e63(63, 'e'), e64(64, 'e'), p23(23, '5'), p24(24, '5');
  const struct {
    const char* name;
    const char* full;
    const char* user;
    const char* email;
    const char* phone;
    int32_t want;
  } cases[] = {
      {"plain", "Alice A", "alice", nullptr, nullptr, MINT_OK},
      {"31-byte username", "Alice A", u31.c_str(), "", "", MINT_OK},
      {"32-byte username", "Alice A", u32.c_str(), "", "", MINT_BAD_FIELD},
      {"empty full name", "", "alice", "", "", MINT_BAD_FIELD},
      {"empty username", "Alice", "", "", "", MINT_BAD_FIELD},
      {"missing username", "Alice", nullptr, "", "", MINT_WRITE_FAILED},
      {"missing full name", nullptr, "alice", "", "", MINT_WRITE_FAILED},
      {"63-byte email", "Alice", "alice", e63.c_str(), "", MINT_OK},
      {"64-byte email", "Alice", "alice", e64.c_str(), "", MINT_BAD_FIELD},
      {"23-byte phone", "Alice", "alice", "", p23.c_str(), MINT_OK},
      {"24-byte phone", "Alice", "alice", "", p24.c_str(), MINT_BAD_FIELD},
      {"quote in username", "Alice", "al\"ice", "", "", MINT_BAD_FIELD},
      {"quote in full name", "Al\" EXEC", "alice", "", "", MINT_BAD_FIELD},
      {"escape in full name", "Al\x1b[2Jice", "alice", "", "", MINT_BAD_FIELD},
      {"newline in email", "Alice", "alice", "a@b\nBYE", "", MINT_BAD_FIELD},
      {"DEL in phone", "Alice", "alice", "", "12\x7f", MINT_BAD_FIELD},
      {"non-ASCII username", "Alice", "al\xc3\xa9", "", "", MINT_BAD_FIELD},
      {"non-ASCII full name", "Jos\xc3\xa9", "jose", "", "", MINT_OK},
  };
  for (const auto& c : cases) {
    // Each row needs its own disk. On one that an earlier row had minted, the unforced mint would
    // answer MINT_ALREADY, and the write count would not start from zero.
    blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
    // After the text fields come the outputs for public key and seed, both optional, then the
    // restrict flag and the force flag.
    EXPECT_EQ(identity_mint(&d.dev, nullptr, c.full, c.user, c.email, c.phone, nullptr, nullptr, 0, 0), c.want)
        << c.name;
    if (c.want != MINT_OK) {
      EXPECT_EQ(d.writes, 0u) << c.name << ": a refusal writes nothing";
    }
  }
  EXPECT_EQ(identity_mint(nullptr, nullptr, "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_WRITE_FAILED);
}

TEST_F(Mint, WithoutASignerTheGroupsAndTheirLayout) {
  with_entropy();
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  uint8_t pk[32], seed[32];
  ASSERT_EQ(identity_mint(&d.dev, nullptr, "Alice A", "alice", "a@example.org", "555", pk, seed, 0, 0), MINT_OK);
  EXPECT_TRUE(logged("MINT verify: identity reads back correctly"));

  // Group n starts at byte n * 4096, so the header group is blocks 4 to 7. This is why
  // homeblocks_sig_check below is given block 4.
  std::vector<uint8_t> h = group(d, 1);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "TOHB");
  EXPECT_EQ(h[4], 0);
  EXPECT_EQ(le64(h, 24), 0u);
  EXPECT_EQ(le64(h, 32), 5u);
  // Bytes 40 and 44 describe the certificate group. They are both 0 here and become 2 and 1 when a
  // signer is passed.
  EXPECT_EQ(le32(h, 40), 0u) << "no certificate group without a signer";
  EXPECT_EQ(le32(h, 44), 0u);
  EXPECT_EQ(le32(h, 48), 3u);
  EXPECT_EQ(le32(h, 52), 2u);
  // The CRC sits directly after the bytes it covers: it spans 0 to 55 and is stored at 56, which
  // makes the header 64 bytes long.
  EXPECT_EQ(le64(h, 56), crc64(h.data(), 56));
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 64, h.end()), std::vector<uint8_t>(4096 - 64, 0));
  EXPECT_EQ(homeblocks_sig_check(&d.dev, 4, nullptr), HOMEBLOCKS_OK);
  EXPECT_EQ(group(d, 2), std::vector<uint8_t>(4096, 0)) << "group 2 is not written";

  // The identity record holds the seed at 8, the public key at 40, the full name at 72, the
  // username at 136, the email at 168, the phone at 232 and a CRC of the first 256 bytes at 256.
  std::vector<uint8_t> r = group(d, 3);
  EXPECT_EQ(le32(r, 0), IDENTITY_MAGIC);
  EXPECT_EQ(le32(r, 4), 2u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 40), std::vector<uint8_t>(seed, seed + 32));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 40, r.begin() + 72), std::vector<uint8_t>(pk, pk + 32));
  // Deriving the key again from the returned seed shows that the two outputs are a matching pair,
  // not just that they equal what was stored.
  uint8_t derived[32];
  ed25519_public_key(seed, derived);
  EXPECT_EQ(std::memcmp(derived, pk, 32), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 72), "Alice A");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 136), "alice");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 168), "a@example.org");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 232), "555");
  EXPECT_EQ(le64(r, 256), crc64(r.data(), 256));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 264, r.end()), std::vector<uint8_t>(4096 - 264, 0));
  EXPECT_EQ(identity_record_check(r.data()), 0);
  EXPECT_EQ(identity_record_holds_seed(r.data()), 1);
}

// The lengths are pinned next to the texts. If a text grows or shrinks, the comparison over
// c.length bytes fails even though the constant itself is used on both sides.
TEST_F(Mint, PersonalityTextsAndTheirLengths) {
  with_entropy();
  const struct {
    int32_t restrict_flag;
    const char* text;
    size_t length;
  } cases[] = {
      {1, MINT_PERSONALITY_RESTRICTED, 138},
      {0, MINT_PERSONALITY_DEFAULT, 84},
      {7, MINT_PERSONALITY_DEFAULT, 84},  // only 1 selects the restricted text
  };
  for (const auto& c : cases) {
    blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
    ASSERT_EQ(identity_mint(&d.dev, nullptr, "Bob", "bob", nullptr, nullptr, nullptr, nullptr, c.restrict_flag, 0),
              MINT_OK);
    std::vector<uint8_t> p = group(d, 4);
    EXPECT_EQ(std::string(p.begin(), p.begin() + c.length), std::string(c.text)) << c.restrict_flag;
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + c.length, p.end()), std::vector<uint8_t>(4096 - c.length, 0))
        << "byte " << c.length << " onward is zero";
  }
  // The 34 characters are two whole lines with their newlines, 11 for the block line and 23 for
  // the EXEC line.
  EXPECT_EQ(std::string(MINT_PERSONALITY_RESTRICTED).substr(0, 34), "Block 4998\nS\" acl-std79.4th\" EXEC\n");
}

TEST_F(Mint, TwiceWithoutForceAnswers1AndChangesNothing) {
  with_entropy();
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  ASSERT_EQ(identity_mint(&d.dev, nullptr, "Alice", "alice", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  // 20 KiB covers groups 0 to 4, everything a mint could have touched, including the unwritten
  // group 0.
  std::vector<uint8_t> before = d.bytes(0, 20 * 1024);
  // Without the reset the writes of the first mint would still be counted below.
  d.reset_counts();
  EXPECT_EQ(identity_mint(&d.dev, nullptr, "Eve", "eve", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_ALREADY);
  EXPECT_EQ(d.writes, 0u);
  EXPECT_EQ(d.bytes(0, 20 * 1024), before);
  EXPECT_EQ(identity_mint(&d.dev, nullptr, "Eve", "eve", nullptr, nullptr, nullptr, nullptr, 0, 1), MINT_OK)
      << "forced";
  EXPECT_STREQ(reinterpret_cast<const char*>(group(d, 3).data() + 136), "eve");

  // A damaged header does not stop an unforced mint.
  blktest::HostDisk& damaged = mem_disk(DRIVE_BLOCKS);
  ASSERT_EQ(identity_mint(&damaged.dev, nullptr, "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  // Byte 9 of the header group lies inside the CRC span, so the header no longer checks as valid
  // and the drive does not count as minted.
  damaged.at(4096 + 9)[0] ^= 1;
  EXPECT_EQ(identity_mint(&damaged.dev, nullptr, "B", "b", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
}

TEST_F(Mint, ASignerWritesACertificateOfTheNewKeyUnderItsOwn) {
  with_entropy();
  auto signer = idtest::signer_vm();
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  uint8_t pk[32];
  ASSERT_EQ(identity_mint(&d.dev, signer.get(), "Alice", "alice", nullptr, nullptr, pk, nullptr, 0, 0), MINT_OK);
  std::vector<uint8_t> h = group(d, 1), c = group(d, 2);
  EXPECT_EQ(le32(h, 40), 2u);
  EXPECT_EQ(le32(h, 44), 1u);
  // The whole 4096-byte group is passed, not the exact certificate length, so the parser has to
  // cope with the bytes that follow the certificate.
  EXPECT_EQ(x509_verify_signature(c.data(), c.size(), signer->identity_pubkey), 0);
  uint8_t subject[32];
  ASSERT_EQ(x509_subject_key(c.data(), c.size(), subject), 0);
  EXPECT_EQ(std::memcmp(subject, pk, 32), 0);
  IdentityCert cert = {};
  // The header bytes from 8 on are the drive's UUID, which the certificate must carry as its
  // serial. The last argument is the rights value the loaded record receives.
  ASSERT_EQ(identity_cert_load(&cert, c.data(), c.size(), signer->identity_pubkey, h.data() + 8, 7), 0);
  EXPECT_EQ(std::memcmp(cert.public_key, pk, 32), 0);
  EXPECT_EQ(cert.installed, 1);
  // Loaded with rights 7, the certificate grants 5 but not 8. A null certificate grants nothing,
  // even when 0 is asked for.
  EXPECT_TRUE(identity_cert_has_rights(&cert, 5));
  EXPECT_FALSE(identity_cert_has_rights(&cert, 8));
  EXPECT_FALSE(identity_cert_has_rights(nullptr, 0));
}

TEST_F(Mint, SignerRefusalsComeBeforeAnyEntropy) {
  // No entropy source at all: a refused signer still answers 2, not 3.
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  auto no_keys = idtest::signer_vm();
  no_keys->identity_keys_installed = 0;
  // The second argument leaves the session closed while the keys stay installed, so this signer
  // fails for a different reason than no_keys.
  auto no_session = idtest::signer_vm(0x42, false);
  EXPECT_EQ(identity_mint(&d.dev, no_keys.get(), "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0),
            MINT_NO_SIGNER_KEY);
  EXPECT_EQ(identity_mint(&d.dev, no_session.get(), "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0),
            MINT_NO_SIGNER_KEY)
      << "keys without an open session sign nothing";
  // With no signer there is no signer check to fail, so the same call gets as far as the missing
  // entropy.
  EXPECT_EQ(identity_mint(&d.dev, nullptr, "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_NO_ENTROPY);
  EXPECT_EQ(d.writes, 0u);
}

TEST_F(Mint, AChangedRecordByteBreaksTheCrc) {
  with_entropy();
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  ASSERT_EQ(identity_mint(&d.dev, nullptr, "Alice", "alice", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  std::vector<uint8_t> r = group(d, 3);
  // One byte from each part the CRC protects: seed, public key, full name, username, email, and
  // 255, the last byte inside the span.
  for (size_t at : {size_t{8}, size_t{40}, size_t{72}, size_t{137}, size_t{200}, size_t{255}}) {
    std::vector<uint8_t> changed = r;
    changed[at] ^= 0x20;
    EXPECT_EQ(identity_record_check(changed.data()), 2) << "byte " << at;
  }
  // Byte 4 is also inside the CRC span, so both checks would fail. The answer 1 instead of 2 shows
  // that the version is judged before the CRC.
  std::vector<uint8_t> bad_version = r;
  bad_version[4] = 3;
  EXPECT_EQ(identity_record_check(bad_version.data()), 1);
  // With the CRC recomputed over the altered seed, the record passes identity_record_check. Only
  // identity_record_holds_seed, which compares the seed with the stored public key, can tell that
  // they do not belong together.
  std::vector<uint8_t> other_seed = r;
  other_seed[8] ^= 1;
  std::memcpy(&other_seed[256], std::vector<uint8_t>(8).data(), 8);
  uint64_t crc = crc64(other_seed.data(), 256);
  for (int i = 0; i < 8; i++) other_seed[256 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(identity_record_check(other_seed.data()), 0);
  EXPECT_EQ(identity_record_holds_seed(other_seed.data()), 0) << "a seed that does not derive the key";
}

TEST_F(Mint, AWriteFailureLeavesNoValidHeader) {
  with_entropy();
  const struct {
    const char* name;
    // Each block lies in the group it is named for: 8 in group 2, 13 in group 3, 16 in group 4 and
    // 5 in group 1. Block 5 is the second block of the header group, while the 64 header bytes are
    // all in block 4.
    uint32_t bad_block;
  } cases[] = {{"certificate", 8}, {"identity", 13}, {"personality", 16}, {"header", 5}};
  // A signer is needed for the certificate row: without one group 2 is not written and the bad
  // block 8 would never be reached.
  auto signer = idtest::signer_vm();
  for (const auto& c : cases) {
    blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
    d.bad_writes.insert(c.bad_block);
    EXPECT_EQ(identity_mint(&d.dev, signer.get(), "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0),
              MINT_WRITE_FAILED)
        << c.name;
    EXPECT_NE(homeblocks_sig_check(&d.dev, 4, nullptr), HOMEBLOCKS_OK) << c.name;
  }
}

TEST_F(Mint, VerificationFailuresAreLoggedAndAnswer7) {
  with_entropy();
  blktest::HostDisk& d = mem_disk(DRIVE_BLOCKS);
  d.bad_reads.insert(14);  // inside the identity group
  EXPECT_EQ(identity_mint(&d.dev, nullptr, "A", "a", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_VERIFY_FAILED);
  EXPECT_TRUE(logged("MINT verify: identity record read-back failed"));
  d.bad_reads.clear();
  // Only reading was broken, so once the bad block is cleared the same disk verifies; the mint had
  // written everything correctly.
  EXPECT_EQ(identity_mint_verify(&d.dev, 3, group(d, 3).data()), 0);
  std::vector<uint8_t> other = group(d, 3);
  other[300] = 1;  // beyond the CRC span: only the full compare sees it
  EXPECT_EQ(identity_mint_verify(&d.dev, 3, other.data()), -1);
  EXPECT_TRUE(logged63("MINT verify: identity record content differs from what was written"));
  // Byte 80 is in the full name, inside the CRC span. The expected bytes are read back from the
  // damaged disk itself, so the content compare would match and only the CRC can fail.
  d.at(3 * 4096 + 80)[0] ^= 1;
  EXPECT_EQ(identity_mint_verify(&d.dev, 3, group(d, 3).data()), -1);
  EXPECT_TRUE(logged("MINT verify: identity record CRC mismatch on read-back"));
  // The CRC is already wrong from the step above, yet the magic is what gets reported, so it is
  // checked first.
  d.at(3 * 4096)[0] ^= 1;
  EXPECT_EQ(identity_mint_verify(&d.dev, 3, other.data()), -1);
  EXPECT_TRUE(logged63("MINT verify: identity record magic/version mismatch on read-back"));
  blktest::HostDisk& blank = mem_disk(DRIVE_BLOCKS);
  EXPECT_EQ(identity_mint_verify(&blank.dev, 3, other.data()), -1);
  EXPECT_TRUE(logged63("MINT verify: homeblocks_sig_check() did not read back OK (rc=1)"));
}

TEST_F(Mint, ScratchMintHandsOutUuidAndCertificateAndLeavesItsAreaZero) {
  with_entropy();
  auto signer = idtest::signer_vm();
  uint8_t uuid[16];
  // The non-zero fill means that a certificate which loads below must have come from the mint.
  std::vector<uint8_t> cert(4096, 0xEE);
  ASSERT_EQ(identity_mint_scratch(signer.get(), "Carol", "carol", "", "", 1, uuid, cert.data()), MINT_OK);
  IdentityCert ic = {};
  EXPECT_EQ(identity_cert_load(&ic, cert.data(), cert.size(), signer->identity_pubkey, uuid, 0), 0);
  // The scratch area has the size of groups 0 to 4. A mint puts the private seed in its identity
  // record, so the area must be zero again afterwards.
  uint64_t size = 0;
  const uint8_t* area = identity_mint_scratch_area_for_tests(&size);
  EXPECT_EQ(size, 20u * 1024);
  EXPECT_EQ(std::vector<uint8_t>(area, area + size), std::vector<uint8_t>(size, 0));

  // A null UUID output is refused like a null name, and the 40-character username below breaks the
  // same limit of 31 as in a drive mint.
  EXPECT_EQ(identity_mint_scratch(signer.get(), "Carol", "carol", "", "", 0, nullptr, cert.data()),
            MINT_WRITE_FAILED);
  EXPECT_EQ(identity_mint_scratch(signer.get(), "Carol", std::string(40, 'c').c_str(), "", "", 0, uuid, cert.data()),
            MINT_BAD_FIELD);
  auto closed = idtest::signer_vm(0x42, false);
  EXPECT_EQ(identity_mint_scratch(closed.get(), "Carol", "carol", "", "", 0, uuid, cert.data()), MINT_NO_SIGNER_KEY);
  // The area must also be zero after refusals, not only after a successful mint.
  EXPECT_EQ(std::vector<uint8_t>(area, area + size), std::vector<uint8_t>(size, 0));
}

TEST_F(Mint, CertificateLoadRefusals) {
  with_entropy();
  auto signer = idtest::signer_vm(0x42);
  auto other = idtest::signer_vm(0x43);
  uint8_t uuid[16];
  std::vector<uint8_t> cert(4096);
  ASSERT_EQ(identity_mint_scratch(signer.get(), "Dan", "dan", "", "", 0, uuid, cert.data()), MINT_OK);
  uint8_t wrong_uuid[16];
  std::memcpy(wrong_uuid, uuid, 16);
  // A single changed bit in the last of the 16 bytes shows that the whole UUID is compared with
  // the serial.
  wrong_uuid[15] ^= 1;
  std::vector<uint8_t> flipped = cert;
  flipped[60] ^= 1;
  IdentityCert ic = {};
  // A marker value that no call here passes as rights, so a refused load that touched the record
  // would show up at the end.
  ic.rights = 99;
  EXPECT_EQ(identity_cert_load(&ic, cert.data(), cert.size(), other->identity_pubkey, uuid, 0), -1)
      << "signed by another key";
  EXPECT_EQ(identity_cert_load(&ic, cert.data(), cert.size(), signer->identity_pubkey, wrong_uuid, 0), -1)
      << "serial is not the drive's UUID";
  EXPECT_EQ(identity_cert_load(&ic, flipped.data(), flipped.size(), signer->identity_pubkey, uuid, 0), -1);
  EXPECT_EQ(identity_cert_load(&ic, nullptr, 10, signer->identity_pubkey, uuid, 0), -1);
  EXPECT_EQ(ic.rights, 99u) << "a refusal leaves the record as it was";
  EXPECT_EQ(ic.installed, 0);
}

}  // namespace
