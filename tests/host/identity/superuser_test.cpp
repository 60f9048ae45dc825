// The superuser and wire-binding over memory drives with Hera and a system
// volume in the block space: genesis on a blank drive only, the version-1
// marker, confirmation, refusals of forged and foreign drives, the session's
// end wiping the seed; user drives bound to a console and a user VM, the
// refusals of wire-binding, EJECT and removal leaving the console at Hera; a
// child VM refused when it drives Hera; the mint words at Hera's console.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drevalcore/block/homeblocks.h"
#include "drevalcore/crypto/x509.h"
#include "drevalcore/vm/identity/identity_cert.h"
#include "drevalcore/vm/identity/identity_mint.h"
#include "drevalcore/vm/identity/vorn.h"
#include "drevalcore/vm/identity/wirebind.h"
#include "fixtures/birth_fixture.h"
#include "fixtures/identity_fixture.h"
#include "word_source/fleet/lifecycle_words.h"
#include "word_source/fleet/mint_words.h"
#include "word_source/fleet/vm_control_words.h"

using namespace birthtest;
using blktest::HostDisk;

namespace {

// Counted in blocks of 1024 bytes, so the system volume is 8 MiB and a stick below is 4 MiB.
constexpr uint32_t SYSTEM_BLOCKS = 8192;
constexpr uint32_t STICK_BLOCKS = 4096;

// VORN-AUTHENTICATE runs only in the branch where a certificate is installed. The genesis test
// looks for that branch's text, "vorn: activated", so the wording here and in the test must change
// together.
const char* const ACL_VORN_BOOT =
    ": ACL-VORN-BOOT VORN-CERT-INSTALLED? IF VORN-AUTHENTICATE LOG-INFO\" vorn: activated\" "
    "ELSE LOG-INFO\" vorn: NOT activated -- no cert installed\" THEN ;";

// Each test builds drives in memory, hands them to attach() and reads the result from three
// places: Hera's key fields, the captured UART text and the drive's write count. SetUp leaves no
// marker and no session, so the first blank stick attached becomes Vorn's. Tests that mint user
// drives call vorn_stick() first, because Hera can sign only while that session is open.
class Superuser : public BirthTest {
 protected:
  std::vector<uint8_t> area = std::vector<uint8_t>(BLK_RAM_AREA_MIN, 0);
  std::vector<uint8_t> ram_drive = std::vector<uint8_t>(1024 * 1024, 0);
  // A list, because its elements never move. disk() hands out references, and the block layer and
  // the Vorn session hold pointers to the dev inside, which a growing vector would leave dangling.
  std::list<HostDisk> disks;
  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  std::unique_ptr<blktest::FakeRng> rng;
  HostDisk* system = nullptr;

  void SetUp() override {
    BirthTest::SetUp();
    ASSERT_TRUE(blktest::kernel_heap_ready());
    fake::set_counter(1000000);
    timer_init(nullptr);
    fake::advance_counter(1000);
    // The activation text that the genesis test looks for is logged at info level.
    klog_set_level(LOG_INFO);
    ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
    // The 1024 here is in blocks and matches the 1024 * 1024 bytes of ram_drive; the two must
    // change together.
    ASSERT_EQ(blk_subsys_attach_raw(ram_drive.data(), 1024), 0);
    pci_reset_for_tests();
    rng_reset_for_tests();
    // The fake PCI space has to be in place before the fake RNG is put on it, and rng_init() comes
    // last because it needs the device to be there.
    fakepci::attach(acpi, ecam);
    rng = std::make_unique<blktest::FakeRng>(ecam);
    ASSERT_EQ(rng_init(), 0);
    system = &disk(SYSTEM_BLOCKS);
    ASSERT_EQ(blk_subsys_attach_device(&system->dev), 0);
    // The RAM drive was attached first, so the system volume's first block is asked for, not
    // assumed to be 0, before it is formatted.
    uint32_t first = 0, count = 0;
    ASSERT_EQ(blk_device_range(&system->dev, &first, &count), 0);
    ASSERT_EQ(blk_format_at(first), 0);
    vorn_reset_for_tests();
    wirebind_reset_for_tests();
    mint_words_reset_for_tests();
    forget_keys();
    // Defined only when Hera lacks it, since a Forth redefinition adds a second entry that hides
    // the first. The loop below guards its words in the same way.
    if (!has_word(hera, "ACL-VORN-BOOT")) vm_interpret(hera, ACL_VORN_BOOT);
    for (auto [name, fn] : {std::pair<const char*, WordHandler>{"MINT", word_mint},
                            {"MINT-SCRATCH", word_mint_scratch},
                            {"MINT-SCRATCH-EMIT", word_mint_scratch_emit},
                            {"RUNCAP-TEST", word_runcap_test},
                            {"PAIR-TEST", word_pair_test},
                            {"VM-EXEC", word_vm_exec},
                            {"VM-CALL", word_vm_call},
                            {"EJECT", word_eject},
                            {"USE", word_use}}) {
      if (!has_word(hera, name)) vm_register_word(hera, name, fn);
    }
    // Drops the text printed during setup, so that a test's first search of the output sees only
    // its own lines.
    fake::uart_clear();
  }
  void TearDown() override {
    // The block subsystem goes first, while the drives and memory areas it points to still exist;
    // those are members and are freed only after TearDown.
    blk_subsys_shutdown();
    rng.reset();
    rng_reset_for_tests();
    pci_reset_for_tests();
    forget_keys();
    vorn_reset_for_tests();
    wirebind_reset_for_tests();
    BirthTest::TearDown();
  }
  // Stands in for a reboot as far as Hera's keys go: the session, both key flags, the seed and the
  // root key are cleared. It leaves identity_pubkey alone and does not touch the marker on the
  // system volume, which is why vorn_root_key_load() can restore the root key afterwards.
  void forget_keys() {
    hera->superuser_session = 0;
    hera->identity_keys_installed = 0;
    hera->root_key_loaded = 0;
    std::memset(hera->identity_seed, 0, 32);
    std::memset(hera->root_pubkey, 0, 32);
  }
  HostDisk& disk(uint32_t blocks) {
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_mem(blocks));
    return disks.back();
  }
  // Reads the header at block 4, which is byte 4096 of the drive. The result code comes back
  // through rc, and the page is returned even when the check fails, because vorn_on_attach() takes
  // both.
  static std::vector<uint8_t> header_of(HostDisk& d, int32_t* rc) {
    std::vector<uint8_t> h(4096, 0);
    *rc = homeblocks_sig_check(&d.dev, 4, h.data());
    return h;
  }
  // Attaches a drive as the USB service's last step does.
  void attach(HostDisk& d) {
    // Vorn sees every drive whatever the header check says, since a blank one has no valid header
    // and is the one genesis needs. Wire-binding gets only drives whose header passed. The header
    // is read once, before Vorn acts, so the check's result describes the drive as it arrived.
    int32_t rc = 0;
    std::vector<uint8_t> h = header_of(d, &rc);
    vorn_on_attach(&d.dev, rc, h.data(), hera);
    if (rc == HOMEBLOCKS_OK) wirebind_attach(&d.dev, h.data(), hera);
  }
  // A blank stick attached: Vorn's genesis.
  HostDisk& vorn_stick() {
    HostDisk& s = disk(STICK_BLOCKS);
    attach(s);
    EXPECT_TRUE(hera->superuser_session);
    return s;
  }
  // A whole console line holding exactly text, after its line tag.
  bool printed(const std::string& line) const {
    // Tags such as "[x] " are cut at the start of each line, keeping the line break before them.
    // The added leading newline lets the first line match like the others, so "[x] EJECT: done\n"
    // becomes "\nEJECT: done\n". A line with more text before or after it, or one not yet ended by
    // a newline, does not match.
    static const std::regex tag("(^|\n)\\[[^\\]\n]*\\] ");
    std::string s = "\n" + std::regex_replace(vmtest::normalise(fake::uart_output()), tag, "$1");
    return s.find("\n" + line + "\n") != std::string::npos;
  }
  // A plain substring search in the raw output, tags included. It suits parts of a line and
  // proving that a prefix such as "Vorn:" did not appear at all.
  bool shown(const std::string& text) const { return fake::uart_output().find(text) != std::string::npos; }
  // Runs one line on an empty stack with the error flag down, and leaves the VM the same way, so a
  // refused word cannot affect the next call. The stack is returned bottom first. The UART is
  // cleared at the start, so printed() and shown() afterwards speak of this line alone.
  vmtest::Result run(VM* vm, const std::string& line) {
    fake::uart_clear();
    vm->error = 0;
    vm->dsp = -1;
    vm_interpret(vm, line.c_str());
    vmtest::Result r;
    r.output = vmtest::normalise(fake::uart_output());
    r.error = vm->error != 0;
    for (int32_t i = 0; i <= vm->dsp; i++) r.stack.push_back(vm->ds[i]);
    vm->error = 0;
    vm->dsp = -1;
    return r;
  }
  // Rewrites the identity record of a minted drive with its CRC made good.
  static void rewrite_record(HostDisk& d, void (*edit)(uint8_t*)) {
    // The record starts at byte 12288. Its CRC covers bytes 0 to 255 and is stored low byte first
    // in bytes 256 to 263. An edit within the first 256 bytes therefore passes the CRC check and
    // reaches the checks behind it. The edit is a plain function pointer, so a lambda passed here
    // cannot capture.
    uint8_t* r = d.at(3 * 4096);
    edit(r);
    uint64_t crc = crc64(r, 256);
    for (int i = 0; i < 8; i++) r[256 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
};

TEST_F(Superuser, GenesisOnABlankDriveThenConfirmation) {
  HostDisk& stick = disk(STICK_BLOCKS);
  attach(stick);
  EXPECT_TRUE(printed("Vorn: genesis minted onto attached thumbdrive")) << fake::uart_output();
  EXPECT_TRUE(shown("vorn: activated"));
  // The marker holds "VGEN" at byte 0, the version at 4 and the root public key at 8. This copy is
  // kept to the end of the test and compared with the keys after the stick returns and after the
  // reboot.
  uint8_t marker[4096];
  ASSERT_EQ(vorn_marker_read(marker), 0);
  EXPECT_EQ(std::memcmp(marker, "VGEN", 4), 0);
  EXPECT_EQ(marker[4], 1);
  EXPECT_EQ(std::memcmp(marker + 8, hera->identity_pubkey, 32), 0);
  // Vorn's own key is the root key: the certificates of user drives are checked against it.
  EXPECT_EQ(std::memcmp(hera->root_pubkey, hera->identity_pubkey, 32), 0);
  EXPECT_TRUE(hera->root_key_loaded && hera->identity_keys_installed && hera->superuser_session);
  EXPECT_EQ(vorn_session_drive(), &stick.dev);
  EXPECT_STREQ(reinterpret_cast<const char*>(stick.at(3 * 4096 + 136)), "vorn");
  EXPECT_EQ(run(hera, "VORN-SESSION? VORN-CERT-INSTALLED?").stack, (std::vector<Cell>{-1, -1}));
  // Builds the first cell from bytes 7 down to 0, so byte 0 ends up lowest: key bytes 01 02
  // followed by zeros would give 0x0201. The key's 32 bytes make four cells, indexes 0 to 3, so
  // index 4 is an error and yields 0.
  uint64_t low = 0;
  for (int b = 7; b >= 0; b--) low = low << 8 | hera->identity_pubkey[b];
  EXPECT_EQ(run(hera, "0 VORN-PUBKEY@").stack, std::vector<Cell>{static_cast<Cell>(low)});
  vmtest::Result bad = run(hera, "4 VORN-PUBKEY@");
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.stack, std::vector<Cell>{0});

  // A second attach while the session is open does nothing.
  fake::uart_clear();
  attach(stick);
  EXPECT_FALSE(shown("Vorn:"));

  // The stick goes: the session ends and the seed leaves memory.
  vorn_session_end(hera, &stick.dev);
  EXPECT_TRUE(printed("Vorn: session ended -- reattach to re-authenticate"));
  EXPECT_FALSE(hera->superuser_session);
  EXPECT_FALSE(hera->identity_keys_installed);
  EXPECT_EQ(std::vector<uint8_t>(hera->identity_seed, hera->identity_seed + 32), std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(hera->root_key_loaded) << "the root key is public and stays";
  EXPECT_EQ(vorn_session_drive(), nullptr);

  // It comes back: confirmed, keys installed again.
  fake::uart_clear();
  attach(stick);
  EXPECT_TRUE(printed("Vorn: identity confirmed from attached thumbdrive"));
  EXPECT_TRUE(hera->superuser_session && hera->identity_keys_installed);
  EXPECT_EQ(std::memcmp(hera->identity_pubkey, marker + 8, 32), 0);

  // After a reboot, the marker gives the root key back before any stick.
  forget_keys();
  vorn_root_key_load(hera);
  EXPECT_TRUE(hera->root_key_loaded);
  EXPECT_EQ(std::memcmp(hera->root_pubkey, marker + 8, 32), 0);
}

TEST_F(Superuser, GenesisWritesOnlyOntoABlankDrive) {
  // The last case sets byte 20479, the final byte of the 20 blocks a mint writes. Together with
  // the drive marked at block 20 after the loop, it pins the edge of the blank check from both
  // sides.
  const struct {
    const char* name;
    uint32_t at;  // byte of the drive set non-zero
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"MBR signature", 510, {0x55, 0xAA}},
      {"GPT header", 512, {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'}},
      {"volume header", 0, {'T', 'M', 'L', 'Q'}},
      {"data in block 10", 10 * 1024 + 3, {1}},
      {"data in block 19", 19 * 1024 + 1023, {7}},
  };
  for (const auto& c : cases) {
    HostDisk& d = disk(STICK_BLOCKS);
    std::memcpy(d.at(c.at), c.bytes.data(), c.bytes.size());
    std::vector<uint8_t> before = d.bytes(0, 64 * 1024);
    // Counting starts after the test's own preparation, so a count of zero speaks of the attach
    // alone.
    d.reset_counts();
    fake::uart_clear();
    attach(d);
    EXPECT_EQ(d.writes, 0u) << c.name;
    EXPECT_EQ(d.bytes(0, 64 * 1024), before) << c.name;
    EXPECT_FALSE(shown("Vorn:")) << c.name;
    EXPECT_FALSE(hera->superuser_session) << c.name;
    // No marker may appear, for the sake of the next case too: once one exists, even a blank drive
    // is refused, and the loop would no longer test the blank check.
    uint8_t page[4096];
    EXPECT_EQ(vorn_marker_read(page), -1) << c.name;
  }
  HostDisk& data20 = disk(STICK_BLOCKS);
  data20.at(20 * 1024)[0] = 1;  // past what the mint writes
  EXPECT_EQ(vorn_drive_blank(&data20.dev), 1);
}

TEST_F(Superuser, AForgedOrForeignDriveOpensNoSession) {
  HostDisk& stick = vorn_stick();
  std::vector<uint8_t> key(hera->identity_pubkey, hera->identity_pubkey + 32);
  vorn_session_end(hera, &stick.dev);

  // A hand-made record holding only the public key (its CRC made good).
  HostDisk& forged = disk(STICK_BLOCKS);
  // Copies all 20 blocks a mint writes, so the forged drive carries the genuine header and
  // certificate. Only the seed, at record bytes 8 to 39, is then replaced. The public key at byte
  // 40 still matches the marker but no longer belongs to the seed.
  std::memcpy(forged.at(0), stick.at(0), 20 * 1024);
  rewrite_record(forged, [](uint8_t* r) { std::memset(r + 8, 0x11, 32); });
  // Another user's drive.
  HostDisk& other = disk(STICK_BLOCKS);
  // With no signer given, the mint works even though the session has ended. The username is "vorn"
  // on purpose: the name alone must not open a session.
  ASSERT_EQ(identity_mint(&other.dev, nullptr, "Mallory", "vorn", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  // A drive never minted, now that a marker exists.
  HostDisk& blank = disk(STICK_BLOCKS);
  for (HostDisk* d : {&forged, &other, &blank}) {
    fake::uart_clear();
    d->reset_counts();
    attach(*d);
    EXPECT_FALSE(hera->superuser_session);
    EXPECT_FALSE(shown("Vorn:"));
    EXPECT_EQ(d->writes, 0u);
  }
  int32_t rc = 0;
  std::vector<uint8_t> h = header_of(forged, &rc);
  uint8_t seed[32], pk[32];
  // Asks the check directly, where 1 means accepted. The last call passes the genuine stick with a
  // failed header result, which is enough to refuse it whatever the drive holds.
  EXPECT_EQ(vorn_identity_check(&forged.dev, rc, h.data(), key.data(), seed, pk), 0);
  h = header_of(stick, &rc);
  EXPECT_EQ(vorn_identity_check(&stick.dev, rc, h.data(), key.data(), seed, pk), 1);
  EXPECT_EQ(vorn_identity_check(&stick.dev, HOMEBLOCKS_BAD_CRC, h.data(), key.data(), seed, pk), 0);
}

TEST_F(Superuser, MarkerVersionsAndDamage) {
  const struct {
    const char* name;
    uint32_t version;
    bool good_crc;
    int32_t want;
  } cases[] = {
      {"version 1", 1, true, 0},
      {"version 1, bad CRC", 1, false, -1},
      {"version 2 (the stick service's)", 2, true, -1},
      {"version 3", 3, true, -1},
      {"version 0", 0, true, -1},
  };
  for (const auto& c : cases) {
    uint8_t key[32];
    std::memset(key, 0x5A, 32);
    uint8_t page[4096];
    vorn_marker_build(page, key);
    mint_put_u32(page + 4, c.version);
    // The CRC covers the first 40 bytes and is stored right after them. It is computed after the
    // version is changed, so a wrong version is refused for itself and not for a stale CRC.
    // Flipping its lowest bit makes the damaged case.
    mint_put_u64(page + 40, crc64(page, 40) ^ (c.good_crc ? 0 : 1));
    ASSERT_EQ(blk_fence_write(0, page), 0);
    uint8_t out[4096];
    EXPECT_EQ(vorn_marker_read(out), c.want) << c.name;
    // Without this, the root key loaded by the version 1 case would still be flagged as loaded in
    // the cases that must leave it unloaded.
    forget_keys();
    vorn_root_key_load(hera);
    EXPECT_EQ(hera->root_key_loaded, c.want == 0 ? 1 : 0) << c.name;
  }
}

TEST_F(Superuser, MintNeedsAnOpenSession) {
  HostDisk& stick = vorn_stick();
  HostDisk& user = disk(STICK_BLOCKS);
  EXPECT_EQ(identity_mint(&user.dev, hera, "Alice A", "alice", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  HostDisk& later = disk(STICK_BLOCKS);
  vorn_session_end(hera, &stick.dev);
  // The same call that succeeded for Alice now finds no key to sign with, as the session's end
  // wiped the seed.
  EXPECT_EQ(identity_mint(&later.dev, hera, "Bob", "bob", nullptr, nullptr, nullptr, nullptr, 0, 0),
            MINT_NO_SIGNER_KEY);
  // The refused word still takes its four strings and the restrict flag off the stack and leaves a
  // single 0.
  vmtest::Result r = run(hera, "S\" Bob\" S\" bob\" S\" \" S\" \" 0 MINT-SCRATCH");
  EXPECT_TRUE(printed("MINT-SCRATCH: refused -- Vorn has no installed cert to sign with")) << r.output;
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
}

TEST_F(Superuser, AUserDriveIsBoundEjectedAndRemoved) {
  vorn_stick();
  HostDisk& user = disk(STICK_BLOCKS);
  ASSERT_EQ(identity_mint(&user.dev, hera, "Alice A", "alice", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
  // Not reset again in this test, so the zero checked further down covers the attaches, the EJECT
  // and the first removal together.
  user.reset_counts();
  fake::uart_clear();
  attach(user);
  EXPECT_TRUE(printed("WIREBIND: alice attached and ready -- USE it to begin")) << fake::uart_output();
  // One drive gives two VMs, the console VM under the username and the user VM with "~user" added,
  // yet wire-binding counts them as one entry.
  VmRecord console_rec, user_rec;
  ASSERT_EQ(capsule_vm_lookup_name("alice", &console_rec), 0);
  ASSERT_EQ(capsule_vm_lookup_name("alice~user", &user_rec), 0);
  EXPECT_EQ(console_rec.state, VM_LIVE);
  EXPECT_EQ(user_rec.state, VM_LIVE);
  const IdentityCert* cert = vm_identity_cert(user_rec.vm);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(std::memcmp(cert->public_key, user.at(3 * 4096 + 40), 32), 0);
  EXPECT_STREQ(wirebind_attached_name(), "alice");
  EXPECT_EQ(wirebind_live_count_for_tests(), 1);

  // Bound already: a second attach is silent.
  fake::uart_clear();
  attach(user);
  EXPECT_FALSE(shown("WIREBIND"));

  // The console uses the user VM; EJECT sends it back to Hera.
  console_redirect_set(user_rec.vm);
  console_set_tag_name("alice~user");
  vmtest::Result r = run(hera, "EJECT");
  EXPECT_TRUE(printed("EJECT: alice~user flushed and detached")) << r.output;
  EXPECT_EQ(console_redirect_vm(), nullptr);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  EXPECT_EQ(capsule_vm_lookup_name("alice~user", &user_rec), -1);
  EXPECT_EQ(wirebind_live_count_for_tests(), 0);
  EXPECT_EQ(wirebind_attached_name(), nullptr);
  r = run(hera, "EJECT");
  EXPECT_TRUE(printed("EJECT: nothing attached via WIREBIND"));

  // Bound again, then the drive is pulled while its console VM is in use.
  attach(user);
  ASSERT_EQ(capsule_vm_lookup_name("alice", &console_rec), 0);
  // This time the console is on the console VM, not the user VM, so removal has to recognise both
  // VMs of the pair.
  console_redirect_set(console_rec.vm);
  console_set_tag_name("alice");
  fake::uart_clear();
  wirebind_device_gone(&user.dev);
  EXPECT_TRUE(printed("WIREBIND: alice~user detached without flush (device already gone)")) << fake::uart_output();
  EXPECT_EQ(console_redirect_vm(), nullptr);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  EXPECT_EQ(wirebind_live_count_for_tests(), 0);
  EXPECT_EQ(user.writes, 0u) << "wire-binding never writes to the drive";

  // Pulled while the user VM is switched out: its reap is deferred, and the
  // console leaves it at once.
  attach(user);
  ASSERT_EQ(capsule_vm_lookup_name("alice~user", &user_rec), 0);
  console_redirect_set(user_rec.vm);
  console_set_tag_name("alice~user");
  capsule_vm_set_state(user_rec.id, VM_SWITCHED_OUT);
  fake::uart_clear();
  wirebind_device_gone(&user.dev);
  EXPECT_TRUE(printed("WIREBIND: alice~user device gone but VM is switched-out -- deferred reap")) << fake::uart_output();
  EXPECT_EQ(console_redirect_vm(), nullptr);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  EXPECT_EQ(wirebind_live_count_for_tests(), 1) << "the entry waits for the sweep";
  EXPECT_EQ(capsule_vm_find(user_rec.id)->reap_pending, 1);
  // Back to live so that the kill can take effect. The entry is dropped only by the sweep, once
  // its VM is gone.
  capsule_vm_set_state(user_rec.id, VM_LIVE);
  capsule_vm_kill("alice~user");
  wirebind_sweep_dead();
  EXPECT_EQ(wirebind_live_count_for_tests(), 0);
}

TEST_F(Superuser, ARestrictedUserIsLockedOutOfTheSystemWords) {
  vorn_stick();
  HostDisk& user = disk(STICK_BLOCKS);
  // The 1 is the restrict flag, which the other user mints pass as 0.
  ASSERT_EQ(identity_mint(&user.dev, hera, "Bob B", "bob", nullptr, nullptr, nullptr, nullptr, 1, 0), MINT_OK);
  fake::uart_clear();
  attach(user);
  EXPECT_TRUE(shown("Minted identity -- FORTH-79/83 standard words only")) << fake::uart_output();
  EXPECT_TRUE(printed("WIREBIND: bob attached and ready -- USE it to begin")) << fake::uart_output();
  VmRecord rec;
  ASSERT_EQ(capsule_vm_lookup_name("bob~user", &rec), 0);
  VM* bob = rec.vm;
  // Also defines SQ, which the denied lines below need: if ' could not find it, they would fail
  // for that reason and not by the ACL. That is why the loop checks the "ACL: denied" text as well
  // as the error.
  EXPECT_EQ(run(bob, ": SQ DUP * ; 9 SQ").stack, std::vector<Cell>{81}) << "standard words work";
  const char* const denied[] = {
      "S\" 1\" S\" Zizode\" VM-EXEC", "S\" lib.4th\" EXEC", "0 ' SQ ACL-ALLOW!", "' SQ ACL-PIN",
      "5 ' SQ ACL-MODE!", "0 LOG-LEVEL!",
  };
  for (const char* line : denied) {
    vmtest::Result r = run(bob, line);
    EXPECT_TRUE(r.error) << line;
    EXPECT_TRUE(shown("ACL: denied")) << line << ": " << r.output;
  }
  // Denied words stay denied when their countdown runs out, and the policy
  // that keeps them so can be neither forgotten nor shadowed.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(run(bob, "0 ' SQ ACL-ALLOW!").error);
  EXPECT_TRUE(run(bob, "FORGET ACL-RECHECK").error);
  EXPECT_TRUE(has_word(bob, "ACL-RECHECK"));
  DictEntry* use = vm_find_word(bob, "USE", 3);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->acl_allow, 1) << "USE stays: the console must find its way back";
  // The length passed is that of the name, 7 for VM-EXEC and 3 for USE above.
  DictEntry* exec = vm_find_word(bob, "VM-EXEC", 7);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->acl_allow, 0) << "the birth's inheritance from Hera does not undo the lockdown";
  EXPECT_EQ(exec->acl_pinned, 1);
}

TEST_F(Superuser, WireBindingRefusals) {
  vorn_stick();
  auto another = idtest::signer_vm(0x77);
  // Each case damages a freshly minted, valid drive in one way and expects the message of the
  // check it should stop at. Where the CRC is made good again, the refusal must come from the
  // changed field; the flipped name byte leaves the CRC stale, so it is reported as corrupt.
  const struct {
    const char* name;
    void (*damage)(HostDisk&, VM* another);
    const char* line;  // null: refused without a word
  } cases[] = {
      {"signed by another key",
       [](HostDisk& d, VM* o) {
         // Mints again over the drive Hera has just signed, so the certificate is well formed but
         // does not verify under the root key.
         identity_mint(&d.dev, o, "Eve", "eve", nullptr, nullptr, nullptr, nullptr, 0, 1);
       },
       "WIREBIND: cert verification FAILED -- drive refused"},
      {"a flipped name byte", [](HostDisk& d, VM*) { d.at(3 * 4096 + 137)[0] ^= 1; },
       "WIREBIND: verified cert but identity record corrupt -- refusing"},
      {"record version 3",
       [](HostDisk& d, VM*) { rewrite_record(d, [](uint8_t* r) { r[4] = 3; }); },
       "WIREBIND: verified cert but identity record unreadable -- refusing"},
      {"public key only",
       [](HostDisk& d, VM*) { rewrite_record(d, [](uint8_t* r) { std::memset(r + 8, 0x33, 32); }); },
       "WIREBIND: cert verification FAILED -- drive refused"},
      {"a quote in the username",
       [](HostDisk& d, VM*) { rewrite_record(d, [](uint8_t* r) { r[136 + 2] = '"'; }); },
       "WIREBIND: empty or oversized username -- refusing"},
      {"an empty username",
       [](HostDisk& d, VM*) { rewrite_record(d, [](uint8_t* r) { std::memset(r + 136, 0, 32); }); },
       "WIREBIND: empty or oversized username -- refusing"},
      {"no identity group",
       [](HostDisk& d, VM*) {
         // The header is at byte 4096, with a CRC over its first 56 bytes stored at byte 56. It is
         // renewed after the field is zeroed; otherwise the header check would fail and attach()
         // would never call wire-binding.
         uint8_t* h = d.at(4096);
         mint_put_u32(h + 48, 0);
         mint_put_u64(h + 56, crc64(h, 56));
       },
       "WIREBIND: verified cert but no identity_src region -- refusing"},
      {"no certificate group",
       [](HostDisk& d, VM*) {
         uint8_t* h = d.at(4096);
         mint_put_u32(h + 40, 0);
         mint_put_u64(h + 56, crc64(h, 56));
       },
       nullptr},
  };
  // Taken once before the loop, so a VM left behind by one case also fails the cases after it.
  uint32_t vms = capsule_vm_count();
  for (const auto& c : cases) {
    HostDisk& d = disk(STICK_BLOCKS);
    ASSERT_EQ(identity_mint(&d.dev, hera, "Eve E", "eve", nullptr, nullptr, nullptr, nullptr, 0, 0), MINT_OK);
    c.damage(d, another.get());
    fake::uart_clear();
    attach(d);
    if (c.line) {
      EXPECT_TRUE(printed(c.line)) << c.name << ": " << fake::uart_output();
    } else {
      EXPECT_FALSE(shown("WIREBIND")) << c.name;
    }
    EXPECT_EQ(capsule_vm_count(), vms) << c.name << ": a refusal births nothing";
  }
}

TEST_F(Superuser, AChildVmCannotDriveHera) {
  VmId id;
  VM* child = nullptr;
  ASSERT_EQ(capsule_console_birth("kid", vm_id_mama(), &id, &child), BIRTH_OK);
  capsule_vm_set_name(id, "kid");
  // Makes sure the child has the words, so that the refusal comes from the words themselves and
  // not from a missing name.
  if (!has_word(child, "VM-EXEC")) vm_register_word(child, "VM-EXEC", word_vm_exec);
  if (!has_word(child, "VM-CALL")) vm_register_word(child, "VM-CALL", word_vm_call);
  vmtest::Result r = run(child, "S\" 1 2 +\" S\" Hera\" VM-EXEC");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(printed("VM-EXEC: refused -- a child VM cannot drive Hera")) << r.output;
  // The name is in lower case here and capitalised above: the refusal must not depend on how Hera
  // is spelled.
  r = run(child, "S\" 6 7 *\" S\" hera\" VM-CALL");
  EXPECT_TRUE(printed("VM-CALL: refused -- a child VM cannot drive Hera")) << r.output;
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  capsule_vm_mark_core(id);
  r = run(hera, "S\" 6 7 *\" S\" kid\" VM-CALL");
  EXPECT_EQ(r.stack, std::vector<Cell>{42}) << "Hera keeps the words: " << r.output;
}

TEST_F(Superuser, MintWordsAtHerasConsole) {
  // Has to come before any MINT-SCRATCH in this test; SetUp resets the mint words, so nothing is
  // left from another test.
  vmtest::Result r = run(hera, "MINT-SCRATCH-EMIT");
  EXPECT_TRUE(printed("MINT-SCRATCH-EMIT: refused -- no successful MINT-SCRATCH yet"));
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  r = run(hera, "S\" Alice\" S\" alice\" S\" \" S\" \" 0 MINT");
  EXPECT_TRUE(printed("MINT: no drive attached")) << r.output;
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  // The username field has 32 bytes, so 32 letters leave no room for the ending zero. Arguments
  // are taken from the top: the flag, two strings and the username are gone when it is refused,
  // which leaves the full name's address and length.
  r = run(hera, "S\" Alice\" S\" " + std::string(32, 'a') + "\" S\" \" S\" \" 0 MINT");
  EXPECT_TRUE(printed("MINT: username too long or negative length")) << r.output;
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack.size(), 2u) << "the full name's cells stay, no flag is pushed";
  // The phone is given as a bare address and length, 12345678901 and 5, an address outside the
  // VM's memory.
  r = run(hera, "S\" Alice\" S\" alice\" S\" \" 12345678901 5 0 MINT");
  EXPECT_TRUE(printed("MINT: invalid address on the stack for phone")) << r.output;
  r = run(hera, "MINT");
  EXPECT_TRUE(printed("MINT: expects a restrict? flag on top of the stack"));
  r = run(hera, "0 MINT");
  EXPECT_TRUE(printed("MINT: expects S\" phone\" -- nothing on the stack")) << r.output;
  r = run(hera, "S\" x\" RUNCAP-TEST");
  EXPECT_TRUE(printed("RUNCAP-TEST: no home-blocks drive attached"));
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 1}));
  r = run(hera, "S\" x\" PAIR-TEST");
  EXPECT_TRUE(printed("PAIR-TEST: no home-blocks drive attached"));
  r = run(hera, "S\" x~user\" PAIR-TEST");
  EXPECT_TRUE(printed("PAIR-TEST: name too long or empty")) << r.output;
  EXPECT_EQ(r.stack, std::vector<Cell>{0});

  // A scratch identity, emitted as the Forth source an unattended VM carries.
  vorn_stick();
  r = run(hera, "S\" Carol\" S\" carol\" S\" \" S\" \" 1 MINT-SCRATCH");
  EXPECT_EQ(r.stack, std::vector<Cell>{1}) << r.output;
  size_t at = r.output.find("MINT-SCRATCH: identity minted (scratch device, no real drive touched) -- drive_uuid ");
  ASSERT_NE(at, std::string::npos) << r.output;
  r = run(hera, "MINT-SCRATCH-EMIT");
  EXPECT_EQ(r.stack, std::vector<Cell>{1});
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  static const std::regex tag("^\\[[^\\]]*\\] ");
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, tag, ""));
  // HEX, two CREATE lines and DECIMAL make 4. The UUID's 16 bytes take 2 lines and the
  // certificate's 4096 bytes take 512, at 8 bytes a line. Each byte prints as six characters, such
  // as "30 C, ", hence the 48 below.
  ASSERT_EQ(lines.size(), 4u + 2 + 512) << r.output.substr(0, 400);
  EXPECT_EQ(lines[0], "HEX");
  EXPECT_EQ(lines[1], "CREATE UNATTENDED-ID-UUID");
  EXPECT_EQ(lines[4], "CREATE UNATTENDED-ID-CERT");
  EXPECT_EQ(lines.back(), "DECIMAL");
  EXPECT_EQ(lines[5].size(), 48u);
  EXPECT_EQ(lines[5].substr(0, 6), "30 C, ") << "a DER sequence starts the certificate";

  // The emitted text, interpreted in a VM, defines the words UNATTENDED-BIRTH
  // reads, and the certificate verifies under Hera's root key.
  VmId id;
  VM* child = nullptr;
  ASSERT_EQ(capsule_console_birth("unattended", vm_id_mama(), &id, &child), BIRTH_OK);
  // The order matters: HEX must come first so that the bytes are read in base 16, and DECIMAL at
  // the end restores the base for later lines.
  for (const std::string& l : lines) vm_interpret(child, l.c_str());
  ASSERT_FALSE(child->error);
  // An empty stack puts the UUID's address in ds[0] and the certificate's in ds[1]. Both are VM
  // addresses, so they go through vm_host_ptr() before the host reads them.
  child->dsp = -1;
  vm_interpret(child, "UNATTENDED-ID-UUID UNATTENDED-ID-CERT");
  ASSERT_EQ(child->dsp, 1);
  const uint8_t* cert = vm_host_ptr(child, static_cast<uint64_t>(child->ds[1]));
  const uint8_t* uuid = vm_host_ptr(child, static_cast<uint64_t>(child->ds[0]));
  IdentityCert ic = {};
  EXPECT_EQ(identity_cert_load(&ic, cert, 4096, hera->root_pubkey, uuid, 0), 0);
}

}  // namespace
