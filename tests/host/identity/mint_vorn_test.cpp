// MINT-VORN over memory sticks with a scripted stick service: answers other
// than exactly "YES" write nothing, a small stick and a closed session are
// refused, the identity partition's size, a stick minted and recorded as the
// replacement in the version-2 marker, and a missing genesis that erases the
// stick but leaves the marker alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/vm/identity/mint_vorn.h"
#include "drevalcore/vm/identity/stick_marker.h"
#include "drevalcore/vm/identity/vorn.h"
#include "fixtures/identity_fixture.h"

namespace {

using blktest::HostDisk;

// Calls mint_vorn_stick() directly through a MintVornIo whose callbacks read a Service on the
// test's stack, so no USB code takes part. A test sets the Service fields, makes the call, then
// compares the return code, the console lines, the stick's write count, the marker page and the
// key area. The fixture puts the same genesis in two places, the marker on the RAM drive and the
// copy in memory, and the tests rely on being able to change one without the other.
constexpr uint32_t MIB_BLOCKS = 1024;

// The stick service as MINT-VORN sees it, scripted.
struct Service {
  // Null plays the wait that ends without a drive: wait_drive then returns 0 and leaves both
  // outputs unset.
  HostDisk* candidate = nullptr;
  std::string typed;
  // False makes read_line return 0 with the buffer untouched, which is how input that ended
  // differs from an empty line.
  bool line = true;
  bool session = true;
  int parked = 0, recognised = 0;

  // The callbacks find their state through io.user, so the Service must stay in place for as long
  // as the returned MintVornIo is used.
  MintVornIo io() {
    MintVornIo io{};
    io.wait_drive = [](void* u, BlockDevice** d, uint64_t* bytes) -> int32_t {
      auto* s = static_cast<Service*>(u);
      if (!s->candidate) return 0;
      *d = &s->candidate->dev;
      *bytes = uint64_t{s->candidate->blocks} * 1024;
      return 1;
    };
    io.read_line = [](void* u, char* buf, uint64_t size) -> int32_t {
      auto* s = static_cast<Service*>(u);
      if (!s->line) return 0;
      std::snprintf(buf, size, "%s", s->typed.c_str());
      return 1;
    };
    io.park = [](void* u) { static_cast<Service*>(u)->parked++; };
    io.recognise = [](void* u) { static_cast<Service*>(u)->recognised++; };
    io.session_open = [](void* u) -> int32_t { return static_cast<Service*>(u)->session ? 1 : 0; };
    io.user = this;
    return io;
  }
};

class MintVorn : public idtest::IdentityTest {
 protected:
  HostDisk* system = nullptr;
  GenesisSession genesis{};
  // Filled with 0xAA before a call, so that 64 zero bytes afterwards prove the call wiped it, on
  // failure as well as success.
  uint8_t key_area[64];

  void SetUp() override {
    IdentityTest::SetUp();
    with_entropy();
    attach_ram_drive();
    system = &mem_disk(8192);
    formatted(*system);
    genesis = GenesisSession{};
    genesis.valid = 1;
    std::memset(genesis.genesis_key, 0x47, 32);
    ASSERT_EQ(stick_marker_write(&genesis), 0);
    stick_marker_store(&genesis);
    std::memset(key_area, 0xAA, sizeof key_area);
  }
  void TearDown() override {
    // The copy in memory outlives the fixture; without this the next test would start with a
    // genesis it never set.
    GenesisSession none{};
    stick_marker_store(&none);
    IdentityTest::TearDown();
  }
  std::vector<uint8_t> marker() {
    std::vector<uint8_t> p(4096);
    EXPECT_EQ(blk_fence_read(0, p.data()), 0);
    return p;
  }
};

TEST_F(MintVorn, IdentityPartitionSizes) {
  // 64 MiB is 131072 sectors, and the partition gets 4096 fewer. 16 GB is 31250000 sectors, yet
  // the partition stops at 1024000 (500 MiB). A stick with no room gives 0.
  EXPECT_EQ(mint_vorn_identity_sectors(64ull << 20), 126976u);
  EXPECT_EQ(mint_vorn_identity_sectors(16000000000ull), 1024000u);
  EXPECT_EQ(mint_vorn_identity_sectors(1024), 0u);
  EXPECT_TRUE(mint_vorn_confirmed("YES"));
  for (const char* no : {"yes", "YES ", " YES", "YE", "", "YESS"}) EXPECT_FALSE(mint_vorn_confirmed(no)) << no;
  EXPECT_FALSE(mint_vorn_confirmed(nullptr));
}

TEST_F(MintVorn, AnythingButYesWritesNothing) {
  const struct {
    const char* name;
    uint32_t mib;
    const char* typed;
    bool line;
    bool session;
    const char* message;
  } cases[] = {
      {"lower case", 64, "yes", true, true, "MINT-VORN: stopped -- nothing written"},
      {"a trailing blank", 64, "YES ", true, true, "MINT-VORN: stopped -- nothing written"},
      {"the stick pulled at the prompt", 64, "", false, true, "MINT-VORN: stopped -- nothing written"},
      {"a 63 MiB stick", 63, "YES", true, true, "MINT-VORN: the stick is under 64 MiB"},
      {"no superuser session", 64, "YES", true, false, "MINT-VORN: refused -- no superuser session"},
  };
  std::vector<uint8_t> before = marker();
  for (const auto& c : cases) {
    // Console text piles up, so a message left from an earlier case would satisfy this one.
    fake::uart_clear();
    HostDisk& stick = mem_disk(c.mib * MIB_BLOCKS);
    Service s;
    s.candidate = &stick;
    s.typed = c.typed;
    s.line = c.line;
    s.session = c.session;
    MintVornIo io = s.io();
    EXPECT_EQ(mint_vorn_stick(&io, key_area), -1) << c.name;
    EXPECT_TRUE(printed_line(c.message)) << c.name << ": " << out();
    EXPECT_EQ(stick.writes, 0u) << c.name;
    EXPECT_EQ(marker(), before) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(key_area, key_area + 64), std::vector<uint8_t>(64, 0)) << c.name;
    // The session is checked before the plug-in line is printed, so that case has no prompt to
    // look for. The 63 MiB stick is parked too, although YES was ready.
    if (c.session) {
      EXPECT_EQ(s.parked, 1) << c.name << ": the candidate waits for the next MINT-VORN";
      EXPECT_TRUE(printed_line("MINT-VORN: plug in the stick for the real Vorn")) << c.name;
    }
    // The call has just zeroed the area; without a refill the next case would pass its wipe check
    // for nothing.
    std::memset(key_area, 0xAA, sizeof key_area);
  }
  Service none;
  MintVornIo io = none.io();
  fake::uart_clear();
  EXPECT_EQ(mint_vorn_stick(&io, key_area), -1);
  EXPECT_TRUE(printed_line("MINT-VORN: stopped -- nothing written"));
  fake::uart_clear();
  EXPECT_EQ(mint_vorn(), -1) << "the stick service holds no session";
  EXPECT_TRUE(printed_line("MINT-VORN: refused -- no superuser session"));
}

TEST_F(MintVorn, YesMintsTheReplacementAndRecordsItsKey) {
  HostDisk& stick = mem_disk(64 * MIB_BLOCKS);
  Service s;
  s.candidate = &stick;
  s.typed = "YES";
  MintVornIo io = s.io();
  ASSERT_EQ(mint_vorn_stick(&io, key_area), 0) << out();
  EXPECT_TRUE(printed_line("MINT-VORN: a stick of 64 MiB -- all of it is erased")) << out();
  EXPECT_TRUE(printed_line("MINT-VORN: type YES to write it"));
  EXPECT_TRUE(printed_line("Vorn: real Vorn minted onto the second stick"));
  EXPECT_EQ(s.recognised, 1);
  EXPECT_EQ(std::vector<uint8_t>(key_area, key_area + 64), std::vector<uint8_t>(64, 0));

  GptPartition parts[4];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&stick.dev, parts, 4, &n), GPT_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::memcmp(parts[0].type, GPT_TYPE_IDENTITY, 16), 0);
  // Both LBAs are inclusive, hence the + 1.
  EXPECT_EQ(parts[0].last_lba - parts[0].first_lba + 1, 126976u);
  BlockDevice identity{};
  PartitionDevice record{};
  ASSERT_EQ(gpt_part_open(&identity, &record, &stick.dev, &parts[0]), 0);
  std::vector<uint8_t> h(4096);
  int32_t rc = homeblocks_sig_check(&identity, 4, h.data());
  ASSERT_EQ(rc, HOMEBLOCKS_OK);

  GenesisSession now{};
  ASSERT_EQ(stick_marker_read(&now), 0);
  EXPECT_EQ(now.has_replacement, 1u);
  EXPECT_EQ(std::memcmp(now.genesis_key, genesis.genesis_key, 32), 0) << "the genesis key stays";
  uint8_t seed[32];
  // The key comes from the marker read back off the drive and the record from the stick, so a
  // result of 1 ties the two together. A marker naming some other key would fail here.
  EXPECT_EQ(vorn_identity_check(&identity, rc, h.data(), now.replacement_key, seed, nullptr), 1)
      << "the replacement key is the new stick's";
  EXPECT_EQ(stick_marker_copy().has_replacement, 1u);
}

TEST_F(MintVorn, WithoutAGenesisTheStickIsErasedAndTheMarkerStays) {
  GenesisSession none{};
  // Only the copy in memory is cleared; the marker page still holds a genesis. The failure below
  // therefore shows that minting goes by the copy.
  stick_marker_store(&none);
  std::vector<uint8_t> before = marker();
  HostDisk& stick = mem_disk(64 * MIB_BLOCKS);
  Service s;
  s.candidate = &stick;
  s.typed = "YES";
  MintVornIo io = s.io();
  EXPECT_EQ(mint_vorn_stick(&io, key_area), -1);
  EXPECT_TRUE(printed_line("MINT-VORN: failed -- the stick was erased; Vorn not minted")) << out();
  // The missing genesis stops the mint only after the erase has begun, so this failure, unlike a
  // refusal, costs the stick its contents.
  EXPECT_GT(stick.writes, 0u);
  EXPECT_EQ(marker(), before);
  EXPECT_EQ(s.recognised, 0);
  EXPECT_EQ(std::vector<uint8_t>(key_area, key_area + 64), std::vector<uint8_t>(64, 0));
}

}  // namespace
