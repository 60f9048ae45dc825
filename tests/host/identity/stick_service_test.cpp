// The v4 stick service over the fake xHCI controller with sticks built by the
// stick image code: genesis on a fresh stick and the confirmation when it
// comes back, the drives it refuses, the boot disk's GUID, MINT-VORN through
// the service (refused answers, a stick plugged or pulled while it waits),
// and the replacement that alone opens the session afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drevalcore/block/gpt.h"
#include "drevalcore/usb/blkio_usb.h"
#include "drevalcore/usb/xhci.h"
#include "drevalcore/vm/identity/mint_vorn.h"
#include "drevalcore/vm/identity/stick_growth.h"
#include "drevalcore/vm/identity/stick_image.h"
#include "drevalcore/vm/identity/stick_marker.h"
#include "drevalcore/vm/identity/stick_service.h"
#include "engine/heartbeat.h"
#include "fakes/fake_xhci.h"
#include "fakes/fake_xhci_pci.h"
#include "fixtures/identity_fixture.h"

namespace {

using blktest::HostDisk;
using fakexhci::Controller;
using fakexhci::Storage;

constexpr uint64_t IDENTITY_SECTORS = 2048;
constexpr uint64_t VOLUME_SECTORS = 16384;
constexpr uint32_t STICK_SECTORS = 24576;  // 12 MiB
constexpr uint32_t MIB_SECTORS = 2048;
constexpr uint64_t IDENTITY_BYTE = 2048 * 512;  // the identity partition's first byte
// Console output without the serial line's carriage returns.
std::string plain(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '\r') s += c;
  return s;
}

void poll(int n) {
  for (int i = 0; i < n; i++) xhci_poll();
}

constexpr uint64_t RECORD_KEY = 3 * 4096 + 40;  // the identity record's public key in its partition

class StickService : public idtest::IdentityTest {
 protected:
  std::unique_ptr<Controller> hc;
  std::unique_ptr<fakexhci::Pci> pci;
  std::vector<std::unique_ptr<Storage>> drives;
  BootDisk boot{};

  void SetUp() override {
    IdentityTest::SetUp();
    with_entropy();
    attach_ram_drive();
    stick_service_reset_for_tests();
    xhci_reset_for_tests();
    blkio_usb_reset_for_tests();
    heartbeat_init(62500000, 100);
    hc = std::make_unique<Controller>(fakexhci::Config{});
    pci = std::make_unique<fakexhci::Pci>(Controller::BASE);
  }
  void TearDown() override {
    stick_service_reset_for_tests();
    console_set_tag_user_fn(nullptr);
    console_set_tag_name(nullptr);
    xhci_reset_for_tests();
    pci.reset();
    hc.reset();
    IdentityTest::TearDown();
  }
  void start() {
    stick_service_start(&boot);
    ASSERT_EQ(xhci_controller_count(), 1u) << out();
  }

  // A stick as the image builder writes it, as a USB drive.
  Storage* stick() {
    HostDisk& img = mem_disk(STICK_SECTORS / 2);
    EXPECT_EQ(stick_image_build(&img.dev, IDENTITY_SECTORS, VOLUME_SECTORS), STICK_IMAGE_OK);
    auto d = std::make_unique<Storage>(512, STICK_SECTORS);
    std::copy(img.mem.begin(), img.mem.end(), d->disk.begin());
    drives.push_back(std::move(d));
    return drives.back().get();
  }
  Storage* blank(uint32_t mib) {
    drives.push_back(std::make_unique<Storage>(512, mib * MIB_SECTORS));
    return drives.back().get();
  }
  // Plugs a drive and lets the controller configure it, then scans.
  void plug(uint32_t port, Storage* d) {
    hc->plug(port, d);
    poll(60);
    stick_scan();
  }
  void pull(uint32_t port) {
    hc->unplug(port);
    poll(20);
    stick_scan();
  }
  // A whole line ending in text (the console tag may open it).
  bool said(const std::string& text) const { return count(text) > 0; }
  size_t count(const std::string& text) const {
    std::string s = plain(out()), piece = text + "\n";
    size_t n = 0;
    for (size_t at = s.find(piece); at != std::string::npos; at = s.find(piece, at + 1))
      if (at == 0 || s[at - 1] == '\n' || s[at - 1] == ' ') n++;
    return n;
  }
  static std::vector<uint8_t> key_of(const Storage* d, uint64_t partition_byte = IDENTITY_BYTE) {
    auto at = d->disk.begin() + static_cast<long>(partition_byte + RECORD_KEY);
    return std::vector<uint8_t>(at, at + 32);
  }
  static GenesisSession marker() {
    GenesisSession g{};
    stick_marker_read(&g);
    return g;
  }
  static std::vector<uint8_t> bytes(const uint8_t* p) { return std::vector<uint8_t>(p, p + 32); }
  static uint32_t devices_in_chain() {
    uint32_t n = 0;
    for (BlkDeviceEntry* e = blk_state()->chain; e; e = e->next)
      if (e->device) n++;
    return n;
  }
  static bool scratch_zero() {
    const uint8_t* k = stick_key_scratch();
    return std::all_of(k, k + 64, [](uint8_t b) { return b == 0; });
  }
};

TEST_F(StickService, GenesisOnAFreshStickThenConfirmationWhenItComesBack) {
  start();
  EXPECT_TRUE(said("Heartbeat running."));
  Storage* vorn = stick();
  plug(1, vorn);
  ASSERT_TRUE(said("Artemis: the stick's partition attached")) << out();
  ASSERT_TRUE(said("Vorn: genesis minted onto attached thumbdrive")) << out();
  EXPECT_EQ(stick_present(), 1);
  EXPECT_EQ(stick_session_active(), 1);
  EXPECT_STREQ(stick_prompt_name(), "vorn");
  EXPECT_TRUE(scratch_zero()) << "the recognition scratch held a seed";
  // The volume is the system volume and the identity the newer device.
  ASSERT_EQ(devices_in_chain(), 2u);
  BlkDeviceEntry* volume = blk_system_volume();
  ASSERT_NE(volume, nullptr);
  ASSERT_NE(volume->next, nullptr);
  EXPECT_NE(volume->device, volume->next->device);
  // The version-2 marker names the key minted onto the identity partition.
  GenesisSession g = marker();
  ASSERT_EQ(g.valid, 1u);
  EXPECT_EQ(g.has_replacement, 0u);
  EXPECT_EQ(bytes(g.genesis_key), key_of(vorn));

  fake::uart_clear();
  pull(1);
  EXPECT_TRUE(said("Vorn: session ended -- reattach to re-authenticate")) << out();
  EXPECT_EQ(stick_session_active(), 0);
  EXPECT_EQ(stick_present(), 0);
  EXPECT_EQ(stick_prompt_name(), nullptr);
  EXPECT_EQ(devices_in_chain(), 0u) << "the stick's partitions stayed in the block subsystem";
  EXPECT_EQ(stick_marker_copy().valid, 0u);

  fake::uart_clear();
  plug(2, vorn);
  EXPECT_TRUE(said("Artemis: the stick's partition attached")) << out();
  EXPECT_TRUE(said("Vorn: identity confirmed from attached thumbdrive")) << out();
  EXPECT_FALSE(said("Vorn: genesis minted onto attached thumbdrive")) << "a second genesis";
  EXPECT_EQ(stick_session_active(), 1);
  EXPECT_EQ(bytes(marker().genesis_key), key_of(vorn));
}

TEST_F(StickService, DrivesThatAreNotThisSystemsStickAreNotUsed) {
  start();
  plug(1, stick());
  ASSERT_EQ(stick_session_active(), 1) << out();
  Storage* damaged = stick();
  damaged->disk[512 + 24] ^= 1;  // the primary header's own LBA, under its CRC
  damaged->disk[damaged->disk.size() - 512 + 24] ^= 1;
  Storage* other = stick();
  const struct {
    const char* name;
    Storage* drive;
    const char* message;
  } cases[] = {
      {"a blank drive", blank(4), "USB: a drive that is not this system's stick -- not used"},
      {"another stick of this kind while one is attached", other,
       "USB: a drive that is not this system's stick -- not used"},
      {"a damaged table", damaged, "GPT: a USB drive has a damaged partition table -- not used"},
  };
  uint32_t port = 2;
  for (const auto& c : cases) {
    fake::uart_clear();
    plug(port, c.drive);
    EXPECT_TRUE(said(c.message)) << c.name << ": " << out();
    EXPECT_FALSE(said("Artemis: the stick's partition attached")) << c.name;
    EXPECT_EQ(devices_in_chain(), 2u) << c.name;
    EXPECT_EQ(stick_session_active(), 1) << c.name;
    pull(port);
    port++;
  }
  EXPECT_TRUE(std::all_of(other->disk.begin() + IDENTITY_BYTE, other->disk.begin() + IDENTITY_BYTE + 20 * 1024,
                          [](uint8_t b) { return b == 0; }))
      << "the other stick got an identity";
}

TEST_F(StickService, BootedFromAStickOnlyThatDiskIsThisSystemsStick) {
  Storage* s = stick();
  HostDisk probe;
  ASSERT_TRUE(probe.open_mem(STICK_SECTORS / 2));
  std::copy(s->disk.begin(), s->disk.end(), probe.mem.begin());
  GptPartition parts[4];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&probe.dev, parts, 4, &n), GPT_OK);
  boot.probed = 1;
  boot.is_stick = 1;
  gpt_disk_guid(boot.disk_guid);
  boot.disk_guid[0] ^= 0xFF;
  start();
  plug(1, s);
  EXPECT_TRUE(said("USB: a drive that is not this system's stick -- not used")) << out();
  EXPECT_EQ(stick_present(), 0);

  pull(1);
  boot.disk_guid[0] ^= 0xFF;
  stick_service_reset_for_tests();
  xhci_reset_for_tests();
  blkio_usb_reset_for_tests();
  start();
  fake::uart_clear();
  plug(1, s);
  EXPECT_TRUE(said("Artemis: the stick's partition attached")) << out();
  EXPECT_EQ(stick_session_active(), 1);
}

TEST_F(StickService, MintVornMovesVornToTheReplacementStick) {
  start();
  Storage* vorn = stick();
  plug(1, vorn);
  ASSERT_EQ(stick_session_active(), 1) << out();
  Storage* second = blank(64);
  plug(2, second);
  EXPECT_TRUE(said("USB: a drive that is not this system's stick -- not used")) << out();

  // The parked stick is offered; anything but YES writes nothing.
  for (const char* typed : {"yes\r", "YES \r"}) {
    fake::uart_clear();
    fake::uart_feed(typed);
    EXPECT_EQ(mint_vorn(), -1) << typed;
    EXPECT_TRUE(said("MINT-VORN: a stick of 64 MiB -- all of it is erased")) << typed << out();
    EXPECT_TRUE(said("MINT-VORN: stopped -- nothing written")) << typed << out();
    EXPECT_TRUE(std::all_of(second->disk.begin(), second->disk.end(), [](uint8_t b) { return b == 0; })) << typed;
  }
  GenesisSession before = marker();
  // The fake entropy runs a byte counter; a step off its cycle keeps the two
  // mints from drawing the same seed.
  uint8_t skip[7];
  ASSERT_EQ(rng_get_bytes(skip, sizeof skip), 0);

  fake::uart_clear();
  fake::uart_feed("YES\r");
  ASSERT_EQ(mint_vorn(), 0) << out();
  EXPECT_TRUE(said("Vorn: real Vorn minted onto the second stick")) << out();
  EXPECT_TRUE(said("Vorn: identity confirmed from attached thumbdrive")) << out();
  EXPECT_EQ(stick_session_active(), 1);
  GenesisSession g = marker();
  ASSERT_EQ(g.valid, 1u);
  EXPECT_EQ(g.has_replacement, 1u);
  EXPECT_EQ(bytes(g.genesis_key), bytes(before.genesis_key));
  EXPECT_EQ(bytes(g.replacement_key), key_of(second));
  EXPECT_NE(bytes(g.replacement_key), key_of(vorn));
  EXPECT_EQ(devices_in_chain(), 3u) << "the replacement's identity is attached after the stick's";

  // Without the replacement the genesis stick opens nothing.
  fake::uart_clear();
  pull(2);
  EXPECT_TRUE(said("Vorn: session ended -- reattach to re-authenticate")) << out();
  EXPECT_EQ(stick_session_active(), 0);
  EXPECT_EQ(stick_wanted(), 1);
  pull(1);
  fake::uart_clear();
  plug(1, vorn);
  EXPECT_TRUE(said("Artemis: the stick's partition attached")) << out();
  EXPECT_FALSE(said("Vorn: identity confirmed from attached thumbdrive")) << out();
  EXPECT_EQ(stick_session_active(), 0);
  EXPECT_EQ(stick_wanted(), 1);
  fake::uart_clear();
  plug(2, second);
  EXPECT_TRUE(said("Vorn: identity confirmed from attached thumbdrive")) << out();
  EXPECT_EQ(stick_session_active(), 1);
  EXPECT_EQ(stick_wanted(), 0);

  // The volume goes: the replacement's identity goes first, and the session.
  fake::uart_clear();
  pull(1);
  EXPECT_TRUE(said("Vorn: session ended -- reattach to re-authenticate")) << out();
  EXPECT_EQ(stick_session_active(), 0);
  EXPECT_EQ(devices_in_chain(), 0u);
  // Both back, the replacement first: it waits until the volume is there.
  pull(2);
  fake::uart_clear();
  plug(2, second);
  EXPECT_EQ(stick_session_active(), 0);
  plug(1, vorn);
  EXPECT_TRUE(said("Vorn: identity confirmed from attached thumbdrive")) << out();
  EXPECT_EQ(stick_session_active(), 1);
}

// MINT-VORN's waits: a stick plugged while it waits for one, then YES typed;
// a stick pulled while the YES prompt waits.
struct WaitScript {
  static inline Controller* hc = nullptr;
  static inline Storage* drive = nullptr;
  static inline int calls = 0;
  static inline int mode = 0;  // 0: plug at the first wait, type YES at the next; 1: pull at the first
  static void ticks() {
    for (int i = 0; i < 100; i++) heartbeat_tick();
  }
  static void hook() {
    calls++;
    if (mode == 0 && calls == 1) {
      hc->plug(3, drive);
      poll(60);
      ticks();
    } else if (mode == 0 && calls == 2) {
      fake::uart_feed("YES\r");
    } else if (mode == 1 && calls == 1) {
      hc->unplug(3);
      poll(20);
      ticks();
    }
  }
};

TEST_F(StickService, MintVornWaitsForAStickAndStopsWhenItIsPulled) {
  start();
  plug(1, stick());
  ASSERT_EQ(stick_session_active(), 1) << out();
  Storage* second = blank(64);
  WaitScript::hc = hc.get();
  WaitScript::drive = second;
  WaitScript::calls = 0;
  WaitScript::mode = 0;
  stick_set_wait_hook_for_tests(WaitScript::hook);
  fake::uart_clear();
  ASSERT_EQ(mint_vorn(), 0) << out();
  EXPECT_TRUE(said("MINT-VORN: plug in the stick for the real Vorn"));
  EXPECT_TRUE(said("MINT-VORN: a stick of 64 MiB -- all of it is erased")) << out();
  EXPECT_TRUE(said("Vorn: real Vorn minted onto the second stick")) << out();
  EXPECT_EQ(bytes(marker().replacement_key), key_of(second));

  // Pulled at the prompt: the input ends and nothing is written.
  Storage* third = blank(64);
  plug(4, third);
  hc->plug(3, third);  // the same drive again on the port the script pulls
  pull(4);
  poll(60);
  stick_scan();
  WaitScript::calls = 0;
  WaitScript::mode = 1;
  GenesisSession before = marker();
  fake::uart_clear();
  EXPECT_EQ(mint_vorn(), -1);
  EXPECT_TRUE(said("MINT-VORN: type YES to write it")) << out();
  EXPECT_TRUE(said("MINT-VORN: stopped -- nothing written")) << out();
  EXPECT_TRUE(std::all_of(third->disk.begin(), third->disk.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(bytes(marker().replacement_key), bytes(before.replacement_key));
  stick_set_wait_hook_for_tests(nullptr);
}

TEST_F(StickService, MintVornWithoutASessionIsRefused) {
  start();
  fake::uart_feed("YES\r");
  EXPECT_EQ(mint_vorn(), -1);
  EXPECT_TRUE(said("MINT-VORN: refused -- no superuser session")) << out();
  EXPECT_FALSE(said("MINT-VORN: plug in the stick for the real Vorn"));
}

}  // namespace

namespace {

// A stick whose table grew but whose volume could not follow is used at the
// volume's old size, where its fence pages are: recognised over image files.
class StickGrowthFailure : public idtest::IdentityTest {
 protected:
  std::string dir;
  void SetUp() override {
    IdentityTest::SetUp();
    with_entropy();
    attach_ram_drive();
    stick_service_reset_for_tests();
    char tmpl[] = "/tmp/stick_service_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    stick_service_reset_for_tests();
    console_set_tag_user_fn(nullptr);
    console_set_tag_name(nullptr);
    IdentityTest::TearDown();
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A 96 MiB stick image made an 8.5 GB sparse file.
  std::string image(const std::string& name) {
    std::string path = dir + "/" + name;
    {
      HostDisk& made = file_disk(path, 96 * 1024);
      EXPECT_EQ(stick_image_build(&made.dev, 16 * 2048, 64 * 2048), STICK_IMAGE_OK);
    }
    EXPECT_EQ(truncate(path.c_str(), 8500000000ll), 0);
    return path;
  }
  static void open_context(StickPortContext* ctx, HostDisk& d) {
    BlockDeviceConfig cfg = {1024, d.blocks, &d};
    ASSERT_EQ(blkdev_open(&ctx->drive, HostDisk::ops(), &cfg), 0);
  }
};

TEST_F(StickGrowthFailure, TheVolumeKeepsItsOldSizeAndIsUsed) {
  // Where the grown partition ends, learnt on a twin of the image.
  HostDisk& twin = file_disk(image("twin.img"));
  GptPartition parts[16];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&twin.dev, parts, 16, &n), GPT_OK);
  uint64_t first = parts[gpt_find_type(parts, n, GPT_TYPE_VOLUME)].first_lba;
  ASSERT_EQ(stick_grow_gpt(&twin.dev, parts, &n), 0);
  uint64_t last = parts[gpt_find_type(parts, n, GPT_TYPE_VOLUME)].last_lba;
  ASSERT_GT(last - first + 1, uint64_t{64 * 2048}) << "the table did not grow";

  HostDisk& d = file_disk(image("stick.img"));
  uint32_t end = static_cast<uint32_t>((last + 1) / 2);  // the grown partition's end, in blocks
  for (uint32_t b = end - 4; b < end; b++) d.bad_writes.insert(b);  // its last page: the new fence page 0
  StickPortContext ctx{};
  open_context(&ctx, d);
  fake::uart_clear();
  EXPECT_EQ(stick_recognise(&ctx), 1);
  EXPECT_NE(plain(out()).find("Artemis: the stick's volume could not be grown\n"), std::string::npos) << out();
  EXPECT_NE(plain(out()).find("Artemis: the stick's partition attached\n"), std::string::npos) << out();
  EXPECT_EQ(plain(out()).find("signature is bad"), std::string::npos) << out();
  EXPECT_EQ(ctx.volume.block_count, 64u * 1024) << "the volume is used at its old size";
  EXPECT_NE(plain(out()).find("Vorn: genesis minted onto attached thumbdrive"), std::string::npos) << out();
  // The marker went to the old fence, where the next recognition finds it.
  GenesisSession g{};
  EXPECT_EQ(stick_marker_read(&g), 0);
  EXPECT_EQ(g.valid, 1u);
  stick_detach(&ctx);
  EXPECT_EQ(stick_present(), 0);
}

}  // namespace
