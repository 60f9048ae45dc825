// The capsule image: the generated image against the manifest (order, flags
// rule, contiguous arena, hashes), validation of every capsule in it and of a
// copy with one payload byte flipped; lookups and the validation table on a
// small synthetic image; the signature check without a usable certificate.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/crypto/xxh64.h"

namespace {

// Reads the manifest from the source tree, one name to a line, leaving out empty lines and lines
// that start with '#'. Nothing is trimmed, so a trailing space would become part of the name. If
// the file cannot be opened the list is empty, and the size check in the catalogue test fails.
std::vector<std::string> manifest_names() {
  std::ifstream in(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/manifest");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line);
  }
  return names;
}

// Works out a capsule's flags from its name alone. 0x41 is active with Mama-init, 0x31 is active
// with production and experiment, and 0xB1 adds the bit 0x80 to that. The first test compares the
// whole name, so "zizode:init.4th" gets 0x31, not 0x41.
uint32_t rule_flags(const std::string& name) {
  if (name == "init.4th") return 0x41;
  if (name.rfind("contrib:", 0) == 0) return 0xB1;
  return 0x31;
}

// The catalogue in index order: the capsule words address capsules by index.
const char* const CATALOGUE[] = {
    "vorn.4th", "font.4th", "MANIFEST_AUTO.md", "multiuser-doe.4th", "zizode:init.4th", "contrib:README.md",
    "ACL.4th", "workload-3.4th", "init-l8-diverse.4th", "user-font-demo.4th", "workload-9.4th", "lib.4th",
    "workload-calib1.4th", "init.4th", "workload-1-lite.4th", "init-l8-stable.4th", "v4:physics.4th",
    "v4:forth79.4th", "v4:ACL.4th", "v4:init.4th", "v4:sys:log.f18", "v4:sys:qmath.f18", "v4:sys:map-32.f18",
    "v4:sys:blocks.f18", "v4:sys:input.f18", "v4:sys:dict.f18", "v4:sys:forth.f18", "v4:sys:quit.f18",
    "v4:sys:map-64.f18", "v4:sys:codegen.f18", "v4:sys:acl.f18", "v4:sys:core.f18", "v4:sys:system.f18",
    "v4:sys:numout.f18", "v4:sys:words.f18", "v4:sys:compile.f18", "v4:sys:end.f18", "v4:torvelinos.4th",
    "v4:hera.4th", "v4:rom:sym.f18", "v4:rom:main.f18", "v4:rom:math.f18", "v4:rom:dir.f18", "v4:rom:num.f18",
    "v4:rom:pack.f18", "v4:rom:word.f18", "v4:rom:in.f18", "v4:rom:mesh.f18", "v4:centre.4th", "README.md",
    "block-acl.4th", "sdk.4th", "pki:torvelinos-intermediate.der", "init-l8-omni.4th", "acl-std79.4th",
    "doe-campaign.4th", "init-l8-volatile.4th", "doe.4th", "fabric.4th", "workload-4.4th", "init-l8-temporal.4th",
    "workload-5.4th", "fonts:README.md", "fonts:JetBrainsMono-Regular.ttf", "init-l8-transition.4th",
    "workload-2.4th", "workload-1.4th", "workload-5-lite.4th", "workload-0.4th", "artemis:init.4th", "MANIFEST.md",
    "workload-7.4th", "BLOCK_MAP.md", "turtle.4th", "workload-8.4th", "workload-6.4th",
};

TEST(CapsuleImage, ManifestListsTheCatalogue) {
  std::vector<std::string> names = manifest_names();
  // Stops the test when the sizes differ, because the loop below uses one index for both lists. A
  // name added to the manifest therefore needs its entry in CATALOGUE at the same position.
  ASSERT_EQ(names.size(), std::size(CATALOGUE));
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(names[i], CATALOGUE[i]) << "index " << i;
}

// Every capsule of the catalogue is in the image at its index, with its flags.
TEST(CapsuleImage, ImageHoldsTheWholeCatalogueAtItsIndices) {
  const CapsuleDirectory* dir = capsule_get_directory();
  // The count is written out as a number, so adding or removing a capsule has to be matched here,
  // and in the fixed indices further down.
  ASSERT_EQ(capsule_get_count(), 76);
  ASSERT_EQ(dir->count, 76u);
  const CapsuleDescriptor* d = capsule_get_descriptors();
  const CapsuleName* n = capsule_get_names();
  for (uint32_t i = 0; i < dir->count; i++) {
    EXPECT_STREQ(n[i].name, CATALOGUE[i]) << "index " << i;
    EXPECT_GT(d[i].payload_length, 0u) << CATALOGUE[i];
  }
  // Hand-written samples that tie an index, a name and its flags together. They do not go through
  // rule_flags(), so a mistake in that function cannot hide a wrong image.
  struct Row {
    uint32_t index;
    const char* name;
    uint32_t flags;
  } rows[] = {
      {0, "vorn.4th", 0x31},          {4, "zizode:init.4th", 0x31},
      {5, "contrib:README.md", 0xB1}, {13, "init.4th", 0x41},
      {52, "pki:torvelinos-intermediate.der", 0x31}, {63, "fonts:JetBrainsMono-Regular.ttf", 0x31},
      {69, "artemis:init.4th", 0x31}, {75, "workload-6.4th", 0x31},
  };
  for (const Row& r : rows) {
    // Comparing addresses shows that the lookup returns the descriptor in the table itself and
    // that it is the one at the expected index.
    EXPECT_EQ(capsule_find_by_name(dir, d, n, r.name), &d[r.index]) << r.name;
    EXPECT_EQ(d[r.index].flags, r.flags) << r.name;
  }
  // Indices 5 and 13 are the contributor and Mama-init capsules checked in the rows above; the
  // rest must carry the ordinary flags 0x31.
  for (uint32_t i = 0; i < dir->count; i++)
    if (i != 5 && i != 13) {
      EXPECT_EQ(d[i].flags, 0x31u) << CATALOGUE[i];
    }
  EXPECT_EQ(capsule_find_mama_init(dir, d), &d[13]);
  // The Mama capsule opens with the block the start-up expects.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(capsule_payload(&d[13], dir->arena)), 11), "Block 2057\n");
  // workload-5 has no header; workloads 0, 1, 2 and 4 open with an empty line.
  std::string w5(reinterpret_cast<const char*>(capsule_payload(&d[61], dir->arena)), d[61].payload_length);
  // Two checks are needed for "no header": this one finds a header after a newline, but cannot see
  // one at offset 0, which the next line covers.
  EXPECT_EQ(w5.find("\nBlock "), std::string::npos);
  EXPECT_NE(w5.rfind("Block ", 0), 0u);
  // These are the indices of workload-0, workload-1, workload-2 and workload-4. Their first byte
  // is a newline, so code that expects a header at offset 0 of each capsule would miss these.
  for (uint32_t i : {68u, 66u, 65u, 59u})
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(capsule_payload(&d[i], dir->arena)), 7), "\nBlock ")
        << CATALOGUE[i];
}

TEST(CapsuleImage, GeneratedImageFollowsTheManifestAndValidates) {
  const CapsuleDirectory* dir = capsule_get_directory();
  const CapsuleDescriptor* d = capsule_get_descriptors();
  const CapsuleName* n = capsule_get_names();
  const CapsuleSignature* s = capsule_get_signatures();
  const uint8_t* arena = capsule_get_arena();
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->magic, CAPD);
  EXPECT_EQ(dir->arena, arena);
  EXPECT_EQ(static_cast<int32_t>(dir->count), capsule_get_count());
  EXPECT_EQ(dir->count_again, dir->count);

  std::vector<std::string> names = manifest_names();
  // This position only moves forward. Each image name is searched for from where the last one was
  // found, so a name out of order runs off the end of the list and fails the ASSERT_LT below.
  // Manifest names that the image lacks are passed over here.
  size_t m = 0;  // position in the manifest: the image keeps its order
  uint64_t offset = 0;
  for (uint32_t i = 0; i < dir->count; i++) {
    std::string name = n[i].name;
    SCOPED_TRACE(name);
    while (m < names.size() && names[m] != name) m++;
    ASSERT_LT(m, names.size()) << "not in the manifest, or out of order";
    EXPECT_EQ(d[i].flags, rule_flags(name));
    // The offset is the sum of the lengths before it, so there can be no gap or overlap between
    // payloads. With the check after the loop, there are no spare bytes at the end of the arena
    // either.
    EXPECT_EQ(d[i].payload_offset, offset);
    offset += d[i].payload_length;
    // The hash is computed afresh over exactly the payload's bytes with seed 0, and the id must be
    // the same value.
    EXPECT_EQ(d[i].hash, xxh64(arena + d[i].payload_offset, d[i].payload_length, 0));
    EXPECT_EQ(d[i].id, d[i].hash);
    // The last argument switches the hash comparison on; with 0 a changed payload would pass, as
    // the flipped-byte test shows.
    EXPECT_EQ(capsule_validate(&d[i], arena, dir->arena_size, 1), CAPSULE_VALID);
    EXPECT_EQ(s[i].present, 0);
    // Getting this same descriptor back also means that names are unique: with two equal names,
    // the lookup would give the wrong descriptor for one of them.
    EXPECT_EQ(capsule_find_by_name(dir, d, n, name.c_str()), &d[i]);
  }
  EXPECT_EQ(offset, dir->arena_size);
}

TEST(CapsuleImage, FontCapsuleIsTheWholeFontFile) {
  const CapsuleDirectory* dir = capsule_get_directory();
  const CapsuleDescriptor* font =
      capsule_find_by_name(dir, capsule_get_descriptors(), capsule_get_names(), "fonts:JetBrainsMono-Regular.ttf");
  ASSERT_NE(font, nullptr) << "the font package is a build dependency";
  // If the font cannot be opened, the vector stays empty and the size comparison fails. Binary
  // mode keeps the bytes as they are on disk.
  std::ifstream in("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf", std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The sizes must agree before the bytes are compared, or memcmp could read past the end of the
  // shorter buffer.
  ASSERT_EQ(font->payload_length, file.size());
  EXPECT_EQ(std::memcmp(capsule_payload(font, dir->arena), file.data(), file.size()), 0);
  EXPECT_EQ(font->flags, FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_EXPERIMENT);
}

TEST(CapsuleImage, FlippedPayloadByteFailsWithHashMismatch) {
  const CapsuleDirectory* dir = capsule_get_directory();
  ASSERT_GT(dir->count, 0u);
  // The image is read through a const pointer, so the damage is done to a private copy and the
  // other tests still see the real arena.
  std::vector<uint8_t> copy(dir->arena, dir->arena + dir->arena_size);
  const CapsuleDescriptor& d = capsule_get_descriptors()[dir->count - 1];
  ASSERT_GT(d.payload_length, 0u);
  // Half the length is always inside a payload that is not empty, which the check above makes sure
  // of. For a payload of 11 bytes it is byte 5. One changed bit is enough for the hash to differ.
  copy[d.payload_offset + d.payload_length / 2] ^= 0x01;
  EXPECT_EQ(capsule_validate(&d, copy.data(), copy.size(), 1), CAPSULE_HASH_MISMATCH);
  EXPECT_EQ(capsule_validate(&d, copy.data(), copy.size(), 0), CAPSULE_VALID);
}

// A synthetic image of three capsules.
struct Synthetic {
  // The four vectors run in parallel: entry i of each belongs to capsule i. add() extends them
  // together, and dir describes them only after finish().
  std::vector<uint8_t> arena;
  std::vector<CapsuleDescriptor> descs;
  std::vector<CapsuleName> names;
  std::vector<CapsuleSignature> sigs;
  CapsuleDirectory dir{};

  void add(const char* name, const std::string& payload, uint32_t flags) {
    CapsuleDescriptor d{};
    d.magic = CAPS;
    // The offset is taken before the payload is appended, so it is the old end of the arena.
    d.payload_offset = arena.size();
    d.payload_length = payload.size();
    d.hash = d.id = xxh64(payload.data(), payload.size(), 0);
    d.flags = flags;
    arena.insert(arena.end(), payload.begin(), payload.end());
    descs.push_back(d);
    CapsuleName n{};
    std::strncpy(n.name, name, sizeof n.name - 1);
    names.push_back(n);
    // The signature entry is zeroed, so present is 0 and the capsule counts as unsigned until a
    // test sets it.
    sigs.push_back(CapsuleSignature{});
  }
  // Has to run after the last add(), since growing the arena may move its storage and the count
  // changes. It can be called again when a test adds a capsule to an image that was already
  // finished.
  void finish() {
    dir.magic = CAPD;
    dir.arena = arena.data();
    dir.arena_size = arena.size();
    dir.count = dir.count_again = static_cast<uint32_t>(descs.size());
  }
};

Synthetic three() {
  Synthetic s;
  // The three names and flags are chosen to trip a careless lookup: this one has the exact name
  // but is inactive, the second has it as a prefix, and the third has it as a suffix.
  s.add("init.4th", "Block 2057\n", 0x40);  // Mama-init but not active
  s.add("init.4th-two", "Block 1\n", 0x41);
  s.add("zizode:init.4th", "Block 4986\n", 0x31);
  s.finish();
  // Returning the local builds it in place or moves it, and a moved vector keeps its storage, so
  // dir.arena stays right. A copy of a Synthetic would still point into the arena of the one it
  // was copied from.
  return s;
}

TEST(CapsuleLookup, ByNameIsExactAndCaseSensitive) {
  Synthetic s = three();
  const CapsuleDescriptor* d = s.descs.data();
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), "init.4th"), &d[0]);
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), "INIT.4TH"), nullptr);
  // A leading part of a stored name is not a match, nor is the same name in another case.
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), "init"), nullptr);
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), "zizode:init.4th"), &d[2]);
  EXPECT_EQ(capsule_find_by_name(nullptr, d, s.names.data(), "init.4th"), nullptr);
  EXPECT_EQ(capsule_find_by_name(&s.dir, nullptr, s.names.data(), "init.4th"), nullptr);
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, nullptr, "init.4th"), nullptr);
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), nullptr), nullptr);
  // A slot filled to its end without a NUL matches nothing.
  std::memset(s.names[1].name, 'x', sizeof s.names[1].name);
  // As long as the whole slot, and ended by its own NUL, which the slot lacks. All the characters
  // agree, so the lookup must refuse on the missing terminator.
  std::string full(sizeof s.names[1].name, 'x');
  EXPECT_EQ(capsule_find_by_name(&s.dir, d, s.names.data(), full.c_str()), nullptr);
}

TEST(CapsuleLookup, MamaInitSkipsInactiveAndIdAndPayload) {
  Synthetic s = three();
  const CapsuleDescriptor* d = s.descs.data();
  // Entry 0 has the Mama-init bit but not the active bit (0x40), so the search goes past it to
  // entry 1, which has both (0x41).
  EXPECT_EQ(capsule_find_mama_init(&s.dir, d), &d[1]);
  EXPECT_EQ(capsule_find_mama_init(nullptr, d), nullptr);
  // The id is the payload's hash, so flipping one bit gives an id that no capsule here has.
  EXPECT_EQ(capsule_find_by_id(&s.dir, d, d[2].id), &d[2]);
  EXPECT_EQ(capsule_find_by_id(&s.dir, d, d[2].id ^ 1), nullptr);
  // A payload's address is the arena's start plus its offset. For entry 2 that is 11 + 8 = 19, the
  // lengths of the two payloads before it.
  EXPECT_EQ(capsule_payload(&d[2], s.arena.data()), s.arena.data() + d[2].payload_offset);
  EXPECT_EQ(capsule_payload(nullptr, s.arena.data()), nullptr);
  EXPECT_EQ(capsule_payload(&d[2], nullptr), nullptr);
}

TEST(CapsuleValidate, CheckOrderAndFlagRules) {
  const std::string payload = "Block 4000\n: X ;\n";
  std::vector<uint8_t> arena(payload.begin(), payload.end());
  // The payload is 17 bytes and the arena 64, which leaves room to move the capsule past the end
  // by a single byte: offset 64 - 17 + 1 = 48 makes it end at 65.
  arena.resize(64, 0);  // the capsule sits at the start of a larger arena
  CapsuleDescriptor good{};
  good.magic = CAPS;
  good.payload_length = payload.size();
  good.hash = good.id = xxh64(payload.data(), payload.size(), 0);
  good.flags = 0x31;

  // One row makes one change to a valid descriptor and names the code expected for it. The edits
  // are lambdas without captures, so they fit a plain function pointer.
  struct Case {
    const char* what;
    void (*edit)(CapsuleDescriptor&);
    int32_t expected;
  } cases[] = {
      {"as built", [](CapsuleDescriptor&) {}, CAPSULE_VALID},
      {"magic", [](CapsuleDescriptor& d) { d.magic = 0x53504142; }, CAPSULE_BAD_MAGIC},
      {"version", [](CapsuleDescriptor& d) { d.version = 1; }, CAPSULE_BAD_VERSION},
      {"algorithm 3", [](CapsuleDescriptor& d) { d.hash_algorithm = 3; }, CAPSULE_BAD_HASH_ALGORITHM},
      {"algorithm 1 hashed", [](CapsuleDescriptor& d) { d.hash_algorithm = 1; }, CAPSULE_BAD_HASH_ALGORITHM},
      {"algorithm 1, empty payload",
       [](CapsuleDescriptor& d) {
         // Algorithm 1 is refused for a payload with bytes in it but accepted for an empty one.
         // The stored hash is still that of the 17 bytes, so the valid result also shows that it
         // is not compared here.
         d.hash_algorithm = 1;
         d.payload_length = 0;
       },
       CAPSULE_VALID},
      {"ends one past the arena", [](CapsuleDescriptor& d) { d.payload_offset = 64 - d.payload_length + 1; },
       CAPSULE_BOUNDS_ERROR},
      {"offset past the arena", [](CapsuleDescriptor& d) { d.payload_offset = 65; }, CAPSULE_BOUNDS_ERROR},
      {"offset + length wraps",
       [](CapsuleDescriptor& d) {
         // The length is 2^64 - 5, so offset plus length wraps round to 3, which looks as if it
         // were inside the 64 bytes. The bounds check must not rely on that sum.
         d.payload_offset = 8;
         d.payload_length = ~0ull - 4;
       },
       CAPSULE_BOUNDS_ERROR},
      {"Mama-init 0x41", [](CapsuleDescriptor& d) { d.flags = 0x41; }, CAPSULE_VALID},
      {"Mama-init with production 0x51", [](CapsuleDescriptor& d) { d.flags = 0x51; }, CAPSULE_MODE_INVALID},
      {"neither mode 0x01", [](CapsuleDescriptor& d) { d.flags = 0x01; }, CAPSULE_MODE_INVALID},
      {"revoked and active 0x33", [](CapsuleDescriptor& d) { d.flags = 0x33; }, CAPSULE_REVOKED_BUT_ACTIVE},
      {"revoked, not active 0x32", [](CapsuleDescriptor& d) { d.flags = 0x32; }, CAPSULE_VALID},
      {"contributor 0xB1", [](CapsuleDescriptor& d) { d.flags = 0xB1; }, CAPSULE_VALID},
      {"wrong hash", [](CapsuleDescriptor& d) { d.hash ^= 1; }, CAPSULE_HASH_MISMATCH},
      {"id differs from a correct hash", [](CapsuleDescriptor& d) { d.id ^= 1; }, CAPSULE_HASH_MISMATCH},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one edit cannot carry over into the next.
    CapsuleDescriptor d = good;
    c.edit(d);
    EXPECT_EQ(capsule_validate(&d, arena.data(), arena.size(), 1), c.expected) << c.what;
  }
  // One that ends exactly at the arena's end is valid.
  std::vector<uint8_t> tight(arena.begin(), arena.begin() + static_cast<long>(payload.size()));
  // Offset 0 plus 17 bytes equals the arena's size of 17: the end may touch the limit, but not
  // pass it.
  EXPECT_EQ(capsule_validate(&good, tight.data(), tight.size(), 1), CAPSULE_VALID);
  // Without hashing, without an arena, or without a size, the hash and bounds are not checked.
  CapsuleDescriptor bad = good;
  bad.hash ^= 1;
  EXPECT_EQ(capsule_validate(&bad, arena.data(), arena.size(), 0), CAPSULE_VALID);
  EXPECT_EQ(capsule_validate(&bad, nullptr, arena.size(), 1), CAPSULE_VALID);
  // An offset of 1000 is well outside the 64 bytes, yet an arena size of 0 turns the bounds check
  // off. A caller who wants bounds checked has to pass the real size.
  bad.payload_offset = 1000;
  EXPECT_EQ(capsule_validate(&bad, arena.data(), 0, 0), CAPSULE_VALID);
  EXPECT_EQ(capsule_validate(nullptr, arena.data(), arena.size(), 1), CAPSULE_NULL_POINTER);
}

TEST(CapsuleValidate, CodeTexts) {
  EXPECT_STREQ(capsule_check_name(0), "valid");
  EXPECT_STREQ(capsule_check_name(7), "hash mismatch");
  EXPECT_STREQ(capsule_check_name(8), "null pointer");
  // Codes above or below the known range get a fallback text, so any result can be printed.
  EXPECT_STREQ(capsule_check_name(9), "unknown error");
  EXPECT_STREQ(capsule_check_name(-1), "unknown error");
  EXPECT_STREQ(capsule_sig_name(1), "missing (unsigned)");
  EXPECT_STREQ(capsule_sig_name(2), "INVALID -- signature does not verify");
  EXPECT_STREQ(capsule_sig_name(3), "no root key (cert not found/parseable)");
  EXPECT_STREQ(capsule_sig_name(4), "unknown");
}

TEST(CapsuleSignature, BadIndexAnswersNoRootKeyWithoutLookingForTheKey) {
  // The outcome of the key search is kept between calls, and so between tests in one process.
  // Without the reset, the result would depend on which test ran before.
  capsule_root_key_reset_for_tests();
  Synthetic s = three();
  // The valid indices are 0 to 2, so 3 is the first one past the end, and the next call tries one
  // below the start.
  EXPECT_EQ(capsule_sig_check(s.descs.data(), s.names.data(), s.sigs.data(), s.arena.data(), 3, 3), NO_ROOT_KEY);
  EXPECT_EQ(capsule_sig_check(s.descs.data(), s.names.data(), s.sigs.data(), s.arena.data(), 3, -1), NO_ROOT_KEY);
  EXPECT_EQ(capsule_sig_check(nullptr, s.names.data(), s.sigs.data(), s.arena.data(), 3, 0), NO_ROOT_KEY);
  // The key was never looked for: a load now still searches.
  EXPECT_EQ(capsule_root_key_load(s.descs.data(), s.names.data(), s.arena.data(), 3), 0);
}

TEST(CapsuleSignature, WithoutCertificateEveryCheckAnswersNoRootKey) {
  capsule_root_key_reset_for_tests();
  Synthetic s = three();
  // With the signature marked as present, the answer cannot come from a missing signature; it has
  // to come from the missing key.
  s.sigs[2].present = 1;
  EXPECT_EQ(capsule_sig_check(s.descs.data(), s.names.data(), s.sigs.data(), s.arena.data(), 3, 2), NO_ROOT_KEY);
  // Decided once: an image that does carry a certificate name is not searched again.
  Synthetic c;
  // None of the five bytes is zero, so turning the literal into a std::string keeps all of them.
  c.add(CAPSULE_ROOT_CERT_NAME, "\x30\x03\x02\x01\x01", 0x31);
  c.finish();
  // The count is 1 and the certificate's name is there to be found, but the earlier failed search
  // still decides the answer.
  EXPECT_EQ(capsule_root_key_load(c.descs.data(), c.names.data(), c.arena.data(), 1), 0);
  EXPECT_EQ(capsule_sig_check(c.descs.data(), c.names.data(), c.sigs.data(), c.arena.data(), 1, 0), NO_ROOT_KEY);
}

// The certificate capsule is present but this build cannot read certificates:
// the key stays unusable and signatures are reported as not checkable, never
// as good.
TEST(CapsuleSignature, UnreadableCertificateLeavesTheKeyUnusable) {
  capsule_root_key_reset_for_tests();
  Synthetic s = three();
  // The certificate becomes entry 3, after the three ordinary capsules, which is why the calls
  // below pass a count of 4.
  s.add(CAPSULE_ROOT_CERT_NAME, std::string(64, '\x30'), 0x31);
  s.finish();
  // The signature under test belongs to entry 0, an ordinary capsule, and not to the certificate
  // itself.
  s.sigs[0].present = 1;
  EXPECT_EQ(capsule_sig_check(s.descs.data(), s.names.data(), s.sigs.data(), s.arena.data(), 4, 0), NO_ROOT_KEY);
  // Loading again still gives 0: finding a capsule with the certificate's name is not enough to
  // make the key usable.
  EXPECT_EQ(capsule_root_key_load(s.descs.data(), s.names.data(), s.arena.data(), 4), 0);
}

}  // namespace
