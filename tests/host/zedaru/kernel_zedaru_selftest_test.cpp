// The kernel-Zedaru start-up self-tests over a host fleet set up as the v3
// start-up sets it up: Hera booted on the Stadium, sessions, switch signals,
// channels and queues, Zizode and Artemis born and given switch signals.
// Each case runs in a fresh copy of the program, because quota slots and
// registry records are never given back. Checked: every verdict and value
// line of a clean run, a fleet with a VM named "Zedaru" (the drain and policy
// tests then run), refused grants, and failing checks that leave nothing
// waiting for the synthetic receivers.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/birth_fixture.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_selftest.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "fixtures/fresh_process.h"

namespace {

// Hera as the start-up boots her, over fresh fleet tables. The heap is large
// enough for a quota slot for every test identity (one per 10 MiB of heap).
VM* boot_fleet() {
  EXPECT_TRUE(memtest::kernel_heap_over_low_ram(512ull << 20, 256ull << 20));
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  EXPECT_EQ(stadium_init_boot(), 0);
  EXPECT_EQ(session_table_init(), 0);
  switch_signal_init();
  EXPECT_EQ(kh_channels_init(), 0);
  EXPECT_EQ(kh_queues_init(), 0);
  stadium_seat_hera();
  kh_channel_subscribe(0, vm_id_mama());
  ParityRecord r{};
  EXPECT_EQ(vm_boot_hera(&r), 0);
  klog_set_level(LOG_WARN);
  return vm_hera();
}

// The births and switch signals that come before the other seven tests.
void birth_fleet(VM* hera) {
  for (const char* line : {"S\" Zizode\" BIRTH", "S\" Artemis\" BIRTH"}) {
    vm_interpret(hera, line);
    hera->error = 0;
    hera->abort_flag = 0;
  }
  switch_signal_add(vm_id_mama());
  vm_set_current(hera);
  VmRecord rec;
  for (const char* name : {"Artemis", "Zizode"}) {
    ASSERT_EQ(capsule_vm_lookup_name(name, &rec), 0) << name;
    ASSERT_EQ(rec.state, VM_STATE_LIVE);
    switch_signal_add(rec.id);
  }
}

std::string output() {
  std::string raw = vmtest::normalise(fake::uart_output());
  // The console's line tag may open a line; it is not part of the test's text.
  return std::regex_replace(raw, std::regex("(^|\n)\\[[^\\]\n]{1,64}\\] "), "$1");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every expected line, in order, each as a whole line of the output.
void expect_in_order(const std::string& text, const std::vector<std::string>& expected) {
  std::vector<std::string> got = lines_of(text);
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < got.size() && got[at] != want) at++;
    ASSERT_LT(at, got.size()) << "missing (or out of order): \"" << want << "\"\n" << text;
    at++;
  }
}

VmId id(uint64_t hi) { return VmId{0, hi}; }

// The heat numbers follow from one identity's Q48_ONE: 32 holds of 2048, a
// decay step of 2048 -> 2037 (11 burnt) on 32, then 31, then 4 messages.
const std::vector<std::string> kAllocLines = {
    "Kernel-Zedaru alloc/release self-test: Scan cross-check (counters vs arena): PASS",
    "  scan_held_before_decay=8192",
    "  scan_held_after_decay=8148",
    "Stage B (ledger + stadium_conserved): PASS",
    "  vm_consumed=737",
    "PASS",
    "  audit_failures=0",
    "  decay_consumed=352",
    "  reservoir0=65536",
    "  Q_SLOT=2048",
    "  expected_n=32",
    "  got_n=32",
    "  reservoir_after_alloc=0",
    "  reservoir_final=65536",
    "  held(final)=0",
    "  pulled(final)=65536",
    "  returned(final)=65536",
    "  consumed(final)=0",
};

TEST(KernelZedaruSelftest, AStartUpWithoutZedaruPassesAndSkipsTwo) {
  fresh::run([] {
    VM* hera = boot_fleet();
    fake::uart_clear();
    EXPECT_EQ(kh_selftest_alloc_release(), KH_SELFTEST_PASS);
    std::string first = output();
    expect_in_order(first, kAllocLines);
    EXPECT_EQ(first.find("AUDIT FAILURE"), std::string::npos);

    birth_fleet(hera);
    fake::uart_clear();
    kh_selftests_after_births();
    std::string text = output();
    expect_in_order(text, {
                              "Kernel-Zedaru common-channel fleet self-test: PASS",
                              "  common channel members=3",
                              "  channel table capacity=" + std::to_string(stadium_slot_count()),
                              "Kernel-Zedaru synthetic private-topic self-test: PASS",
                              "Kernel-Zedaru publish self-test: PASS",
                              "Kernel-Zedaru drain self-test: SKIPPED (Zedaru not live)",
                              "Kernel-Zedaru chunk self-test: PASS",
                              "Kernel-Zedaru negotiation self-test: PASS",
                              "Kernel-Zedaru channel-open policy self-test: SKIPPED (Hera/Zedaru not available)",
                          });
    EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;

    // Everything the tests queued was drained and every channel but 0 closed.
    EXPECT_FALSE(kh_any_queued());
    EXPECT_EQ(kh_slot_free_index(), 0);
    for (uint64_t c = 1; c < kh_channel_slots(); c++) EXPECT_EQ(kh_channel_valid(static_cast<int32_t>(c)), 0) << c;
    for (uint64_t hi : {8, 9, 10, 14}) EXPECT_EQ(kh_queue_find(id(hi)), nullptr) << "synthetic queue " << hi;
    for (uint64_t hi : {3, 7, 13, 15, 16}) EXPECT_EQ(stadium_conserved(id(hi)), 1) << hi;
    EXPECT_EQ(kh_audit_failures(), 0u);
  });
}

// A VM named "Zedaru" whose policy refuses and that has a WELCOME word.
TEST(KernelZedaruSelftest, WithALiveZedaruTheDrainAndPolicyTestsRun) {
  fresh::run([] {
    VM* hera = boot_fleet();
    birth_fleet(hera);
    // The default policy word that the ACL capsule gives Hera.
    vm_interpret(hera, ": ZEDARU-CHANNEL-OPEN? ( a b -- f ) 2DROP 1 ;");
    ASSERT_EQ(hera->error, 0u);
    birthtest::TestCapsule capsule;
    capsule.name = "Zedaru";
    capsule.payload = "Block 3000\n: WELCOME ;\n: ZEDARU-CHANNEL-OPEN? ( a b -- f ) 2DROP 0 ;\n";
    birthtest::TestImage image(std::vector<birthtest::TestCapsule>{capsule});
    VmId zid{};
    VM* zedaru = nullptr;
    ASSERT_EQ(image.birth("Zedaru", &zid, &zedaru), 0) << output();
    capsule_vm_set_name(zid, "Zedaru");  // as BIRTH names its VM
    ASSERT_TRUE(birthtest::has_word(zedaru, "WELCOME"));
    ASSERT_TRUE(birthtest::has_word(zedaru, "ZEDARU-CHANNEL-OPEN?"));
    int32_t zedaru_depth = zedaru->dsp;

    fake::uart_clear();
    EXPECT_EQ(kh_selftest_drain(), KH_SELFTEST_PASS);
    EXPECT_EQ(kh_selftest_channel_policy(), KH_SELFTEST_PASS);
    std::string text = output();
    expect_in_order(text, {"Kernel-Zedaru drain self-test: PASS",
                           "Kernel-Zedaru channel-open policy self-test: PASS"});
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("message held"), std::string::npos) << "Zedaru received in its own turn";
    // The delivered "1 2 + DROP" ran in Zedaru and left its stack as it was.
    EXPECT_EQ(zedaru->dsp, zedaru_depth);
    EXPECT_EQ(zedaru->error, 0u);
    EXPECT_EQ(vm_current(), hera) << "Hera is current again after the delivery";
    EXPECT_EQ(kh_queued_count(zid), 0);
    EXPECT_EQ(kh_channel_policy(hera, id(17)), 1) << "Hera keeps the approving definition";
    EXPECT_EQ(kh_queue_find(id(19)), nullptr);
  });
}

// Quota slots stay with the test ids, so a second run is refused every grant.
TEST(KernelZedaruSelftest, RefusedGrantsSkipTheTests) {
  fresh::run([] {
    VM* hera = boot_fleet();
    birth_fleet(hera);
    EXPECT_EQ(kh_selftest_alloc_release(), KH_SELFTEST_PASS);
    EXPECT_EQ(kh_selftest_publish(), KH_SELFTEST_PASS);
    EXPECT_EQ(kh_selftest_chunk(), KH_SELFTEST_PASS);
    EXPECT_EQ(kh_selftest_negotiation(), KH_SELFTEST_PASS);
    const uint64_t reservoir = stadium_reservoir(vm_id_mama());

    fake::uart_clear();
    EXPECT_EQ(kh_selftest_alloc_release(), KH_SELFTEST_SKIPPED);
    EXPECT_EQ(kh_selftest_publish(), KH_SELFTEST_SKIPPED);
    EXPECT_EQ(kh_selftest_chunk(), KH_SELFTEST_SKIPPED);
    EXPECT_EQ(kh_selftest_negotiation(), KH_SELFTEST_SKIPPED);
    expect_in_order(output(), {
                                  "Kernel-Zedaru alloc/release self-test: SKIPPED (quota grant failed)",
                                  "Kernel-Zedaru publish self-test: SKIPPED (quota grant failed)",
                                  "Kernel-Zedaru chunk self-test: SKIPPED (quota grant failed)",
                                  "Kernel-Zedaru negotiation self-test: SKIPPED (quota grant failed)",
                              });
    EXPECT_EQ(output().find("Stage B"), std::string::npos) << "a skipped test runs nothing";
    EXPECT_EQ(stadium_reservoir(vm_id_mama()), reservoir);
    EXPECT_EQ(kh_slot_free_index(), 0);
  });
}

// A slot held by someone else spoils the counts; fleet members missing from
// the registry fail the fleet test; a publish short of slots fails and leaves
// nothing queued for its subscribers.
TEST(KernelZedaruSelftest, FailedChecksGiveFail) {
  fresh::run([] {
    boot_fleet();
    const VmId holder{0x55, 1};
    ASSERT_EQ(stadium_quota_birth(holder, vm_id_mama()), 0);
    KhMessage* other = nullptr;
    ASSERT_EQ(kh_hold(holder, &other), 0);
    fake::uart_clear();
    EXPECT_EQ(kh_selftest_alloc_release(), KH_SELFTEST_FAIL);
    std::string text = output();
    expect_in_order(text, {"Kernel-Zedaru alloc/release self-test: Scan cross-check (counters vs arena): FAIL",
                           "Stage B (ledger + stadium_conserved): FAIL", "FAIL", "  expected_n=32", "  got_n=31"});
    EXPECT_EQ(kh_slot_free_index(), 1) << "the test gave back every slot it held";
    ASSERT_EQ(kh_release(other), 0);

    fake::uart_clear();
    EXPECT_EQ(kh_selftest_common_channel(), KH_SELFTEST_FAIL) << "Zizode and Artemis are not born";
    expect_in_order(output(), {"Kernel-Zedaru common-channel fleet self-test: FAIL", "  common channel members=1"});

    // Leave four slots: the first publish reaches 3, the second only 1.
    std::vector<KhMessage*> taken(KH_SLOT_COUNT - 4);
    for (KhMessage*& m : taken) ASSERT_EQ(kh_hold(holder, &m), 0);
    fake::uart_clear();
    EXPECT_EQ(kh_selftest_publish(), KH_SELFTEST_FAIL);
    expect_in_order(output(), {"Kernel-Zedaru publish self-test: FAIL"});
    for (uint64_t hi : {8, 9, 10}) {
      EXPECT_EQ(kh_queued_count(id(hi)), 0) << hi;
      EXPECT_EQ(kh_queue_find(id(hi)), nullptr) << hi;
    }
    EXPECT_FALSE(kh_any_queued());
    for (KhMessage* m : taken) EXPECT_EQ(kh_release(m), 0);
    EXPECT_EQ(kh_slot_free_index(), 0);
    EXPECT_EQ(stadium_conserved(id(7)), 1);
  });
}

}  // namespace
