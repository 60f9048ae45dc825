// The VM registry, the run log and the fleet's PARITY lines: Hera's record,
// exact and case-insensitive lookups (oldest first), the KILL texts and the
// tombstone they leave, refusals for VMs whose code is running, BYE's kill of
// all, reaping, the run ring's overwrite, and every PARITY form byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule/capsule_console.h"
#include "drevalcore/console/console.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_parity_lines.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "fakes/fake_mmio.h"
#include "forth/vm.h"
#include "fixtures/vm_session.h"

namespace {

// The cases drive the VM registry through one fixture, and every registry case works on the same
// static VMs, hera and kids. SetUp rebuilds registry, console and switch slots, child() ties a new
// record to kids[n], and kill() returns the console text of that one call. Teardown is replaced by
// a hook that only notes the pointer, so a killed VM's fields can still be read. The run log and
// PARITY cases do not use the fixture and prepare their own state.
VM hera;
VM kids[4];
std::vector<VM*> torn_down;

// The VMs are static objects, so the hook must not free them. The vector also keeps the order of
// teardown, which the kill-all case compares.
void record_teardown(VM* vm) { torn_down.push_back(vm); }

// Gives each n a distinct id whose text is easy to predict: n=1 prints as
// 0x1111000000004001-0x8000000000000001, the form the expected KILL lines spell out.
constexpr VmId kid_id(uint64_t n) { return VmId{0x1111000000004000ull + n, 0x8000000000000000ull + n}; }

// Console output so far (the tests run with no line tag).
std::string out() { return fake::uart_output(); }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    torn_down.clear();
    hera = VM{};
    for (VM& k : kids) k = VM{};
    capsule_vm_registry_init(&hera);
    // Registry init sets the tag to "Hera". It has to be cleared after that call, or the
    // whole-line comparisons would not match.
    console_set_tag_name(nullptr);
    capsule_vm_set_teardown(record_teardown);
    ASSERT_EQ(switch_signal_init_slots(8), 0);
    // Hera is added first and takes slot 0, so a test's first child gets slot 1; the refusal case
    // relies on that number.
    switch_signal_add(vm_id_mama());
    // Drops whatever the setup printed, so a test that compares the whole of out() starts from
    // nothing.
    fake::uart_clear();
  }
  // The hook and the current VM are globals that outlive the fixture, and some cases leave the
  // current VM pointing at hera or a child.
  void TearDown() override {
    capsule_vm_set_teardown(nullptr);
    vm_set_current(nullptr);
  }
  // A live child record named name with kids[n] as its VM and a switch slot.
  static VmRecord* child(uint64_t n, const char* name) {
    // The result is the registry's own record, not a copy: tests write state or stadium_cell
    // through it and the next kill or reap sees the change. n must stay below 4, the size of kids.
    VmRecord* r = capsule_vm_new_record(kid_id(n), 0xC0FFEE00 + n);
    EXPECT_NE(r, nullptr);
    r->vm = &kids[n];
    kids[n].identity = kid_id(n);
    r->state = VM_LIVE;
    capsule_vm_set_name(r->id, name);
    switch_signal_add(r->id);
    return r;
  }
  // Clearing the UART first means the returned text belongs to this call alone; expect is the
  // return code, 0 or -1.
  static std::string kill(const char* name, int32_t expect) {
    fake::uart_clear();
    EXPECT_EQ(capsule_vm_kill(name), expect) << (name ? name : "(null)");
    return out();
  }
};

TEST_F(Registry, InitMakesHerasRecordAndStartsAfresh) {
  EXPECT_EQ(capsule_vm_count(), 1u);
  VmRecord r;
  ASSERT_EQ(capsule_vm_lookup_id(vm_id_mama(), &r), 0);
  EXPECT_STREQ(r.name, "Hera");
  EXPECT_EQ(r.state, VM_LIVE);
  EXPECT_EQ(r.vm, &hera);
  EXPECT_EQ(r.capsule_id, 0u);
  EXPECT_EQ(r.dict_hash, 0u);
  // Hera has no creator, so her record names her own id as parent.
  EXPECT_TRUE(vm_id_equal(r.parent, vm_id_mama()));
  EXPECT_EQ(r.stadium_cell, -1);
  EXPECT_EQ(r.reap_pending, 0);
  // A null destination gives -1 even though the id exists.
  EXPECT_EQ(capsule_vm_lookup_id(vm_id_mama(), nullptr), -1);

  capsule_vm_registry_init(&hera);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  console_set_tag_name(nullptr);

  // Records come in birth order; copies carry no link; a new init drops them.
  child(0, "Artemis");
  child(1, "Zizode");
  EXPECT_EQ(capsule_vm_count(), 3u);
  EXPECT_EQ(capsule_vm_live_count(), 3u);
  // Indexes start at 0 with Hera, so the third record is index 2 and index 3 is already past the
  // end.
  ASSERT_EQ(capsule_vm_lookup_index(2, &r), 0);
  EXPECT_STREQ(r.name, "Zizode");
  EXPECT_EQ(r.next, nullptr);
  EXPECT_EQ(r.capsule_id, 0xC0FFEE01u);
  EXPECT_EQ(capsule_vm_lookup_index(3, &r), -1);
  EXPECT_EQ(capsule_vm_find(kid_id(1))->vm, &kids[1]);
  capsule_vm_registry_init(&hera);
  console_set_tag_name(nullptr);
  EXPECT_EQ(capsule_vm_count(), 1u);
  EXPECT_EQ(capsule_vm_find(kid_id(1)), nullptr);
}

TEST_F(Registry, ExactAndCaseInsensitiveLookupsOldestFirst) {
  child(0, "Zizode");
  VmRecord r;
  for (const char* n : {"Zizode", "ZIZODE", "zizode"}) EXPECT_EQ(capsule_vm_lookup_name_ci(n, &r), 0) << n;
  EXPECT_EQ(capsule_vm_lookup_name("Zizode", &r), 0);
  EXPECT_EQ(capsule_vm_lookup_name("zizode", &r), -1);
  // The whole name has to match; a prefix is not enough.
  EXPECT_EQ(capsule_vm_lookup_name_ci("Zizod", &r), -1);
  EXPECT_EQ(capsule_vm_lookup_name_ci(nullptr, &r), -1);

  // Both names fold to the same text. The folded lookup of "Twin" must give the older record, kid
  // 1, while the exact lookup of "TWIN" must pass over it and reach kid 2.
  child(1, "twin");
  child(2, "TWIN");
  ASSERT_EQ(capsule_vm_lookup_name_ci("Twin", &r), 0);
  EXPECT_TRUE(vm_id_equal(r.id, kid_id(1)));
  ASSERT_EQ(capsule_vm_lookup_name("TWIN", &r), 0);
  EXPECT_TRUE(vm_id_equal(r.id, kid_id(2)));

  // Only ASCII letters fold; other bytes compare as they are.
  EXPECT_EQ(capsule_ascii_lower('Q'), 'q');
  // '@' is 0x40, one below 'A', so this catches a range check that starts one too low.
  EXPECT_EQ(capsule_ascii_lower('@'), '@');
  EXPECT_EQ(capsule_ascii_lower(0xC4), 0xC4);

  // Names are cut at 63 characters; changes of an absent id do nothing.
  std::string longname(80, 'n');
  capsule_vm_set_name(kid_id(0), longname.c_str());
  EXPECT_EQ(std::string(capsule_vm_find(kid_id(0))->name), std::string(63, 'n'));
  // Id 9 was never registered. The count afterwards is still Hera plus three children, which shows
  // that the setters do not create a record.
  capsule_vm_set_state(kid_id(9), VM_DEAD);
  capsule_vm_set_name(kid_id(9), "x");
  capsule_vm_set_reap_pending(kid_id(9), 1);
  EXPECT_EQ(capsule_vm_count(), 4u);
}

TEST_F(Registry, KillLeavesATombstoneAndItsTexts) {
  VmRecord* z = child(1, "Zizode");
  z->stadium_cell = 12345;  // not a resident cell: the evict is refused, the field still clears
  // Points the console at the victim, so the kill also has to end the redirect.
  console_redirect_set(&kids[1]);  // USE Zizode
  // The texts repeat the caller's spelling, zIZODE, not the name stored in the record.
  EXPECT_EQ(kill("zIZODE", 0),
            "PARITY:KILL vm_id=0x1111000000004001-0x8000000000000001 name=zIZODE\r\n"
            "KILL: zIZODE dead\r\n");
  // The dead record still counts: Hera plus one tombstone.
  EXPECT_EQ(capsule_vm_count(), 2u);
  VmRecord r;
  ASSERT_EQ(capsule_vm_lookup_id(kid_id(1), &r), 0);
  EXPECT_EQ(r.state, VM_DEAD);
  EXPECT_STREQ(r.name, "");
  EXPECT_EQ(r.vm, nullptr);
  EXPECT_EQ(r.stadium_cell, -1);
  EXPECT_EQ(switch_signal_find(kid_id(1)), -1);
  EXPECT_EQ(torn_down, std::vector<VM*>{&kids[1]});
  EXPECT_EQ(console_redirect_vm(), nullptr);  // the console serves Hera again

  // The kill emptied the stored name, so a second attempt reports "not found" and not "already
  // dead".
  EXPECT_EQ(kill("Zizode", -1), "KILL: Zizode not found\r\n");
  for (const char* h : {"Hera", "HERA", "hErA"}) EXPECT_EQ(kill(h, -1), "KILL: cannot kill Hera\r\n");
  EXPECT_EQ(kill(nullptr, -1), "");
  // A new VM may take the dead VM's name.
  child(2, "Zizode");
  ASSERT_EQ(capsule_vm_lookup_name("Zizode", &r), 0);
  // The tombstone is older than the new record but has no name left, so it cannot hide the new
  // one.
  EXPECT_TRUE(vm_id_equal(r.id, kid_id(2)));
}

TEST_F(Registry, KillRefusesParkedAndRunningVms) {
  VmRecord* a = child(0, "Artemis");
  // Only the state field marks the VM as parked here; restoring VM_LIVE lifts this refusal.
  a->state = VM_SWITCHED_OUT;
  EXPECT_EQ(kill("artemis", -1), "KILL: artemis refused -- switched-out (context parked)\r\n");
  a->state = VM_LIVE;

  // The running VM, and a VM inside a nested run (VM-EXEC of "... KILL").
  vm_set_current(&kids[0]);
  EXPECT_EQ(kill("Artemis", -1), "KILL: Artemis refused -- running (on the current call chain)\r\n");
  // With Hera current again, the depth counters alone must cause the next two refusals. Each is
  // set by itself, so neither check can hide behind the other.
  vm_set_current(&hera);
  kids[0].interpret_depth = 1;
  EXPECT_EQ(kill("Artemis", -1), "KILL: Artemis refused -- running (on the current call chain)\r\n");
  kids[0].interpret_depth = 0;
  kids[0].call_depth = 1;
  EXPECT_EQ(kill("Artemis", -1), "KILL: Artemis refused -- running (on the current call chain)\r\n");
  kids[0].call_depth = 0;
  // A refusal must change nothing: no teardown, state still live, and the switch slot kept.
  EXPECT_TRUE(torn_down.empty());
  EXPECT_EQ(capsule_vm_find(kid_id(0))->state, VM_LIVE);
  EXPECT_EQ(switch_signal_find(kid_id(0)), 1);

  EXPECT_EQ(kill("Artemis", 0).substr(0, 12), "PARITY:KILL ");
}

TEST_F(Registry, KillAllButHeraForBye) {
  child(0, "Artemis");
  VmRecord* z = child(1, "Zizode");
  VmRecord* p = child(2, "Parked");
  VmRecord* s = child(3, "Still");
  p->state = VM_SWITCHED_OUT;
  s->state = VM_STILLBORN;
  z->stadium_cell = 99999;
  // Killed ahead of the sweep so that it meets a tombstone; the teardown list is then cleared to
  // hold only what the sweep itself does.
  ASSERT_EQ(kill("Artemis", 0).empty(), false);
  torn_down.clear();
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  capsule_vm_kill_all_nonmama();
  std::string o = out();
  // Log text can appear between the PARITY lines, so the output is searched for parts and not
  // compared whole.
  EXPECT_NE(o.find("PARITY:KILL vm_id=0x1111000000004001-0x8000000000000001 name=Zizode\r\n"), std::string::npos);
  EXPECT_NE(o.find("capsule_vm_kill_all_nonmama: leaving Parked"), std::string::npos);
  EXPECT_NE(o.find("PARITY:KILL vm_id=0x1111000000004002-0x8000000000000002 name=Parked\r\n"), std::string::npos);
  EXPECT_NE(o.find("PARITY:KILL vm_id=0x1111000000004003-0x8000000000000003 name=Still\r\n"), std::string::npos);
  EXPECT_EQ(o.find("name=Artemis"), std::string::npos);  // already dead: skipped
  EXPECT_EQ(o.find("name=Hera"), std::string::npos);
  // Teardown follows birth order and includes the stillborn VM.
  EXPECT_EQ(torn_down, (std::vector<VM*>{&kids[1], &kids[3]}));  // the parked VM stays allocated
  EXPECT_EQ(kids[1].halt, 1u);
  EXPECT_EQ(kids[2].halt, 0u);
  for (uint64_t n = 1; n <= 3; n++) {
    VmRecord r;
    ASSERT_EQ(capsule_vm_lookup_id(kid_id(n), &r), 0);
    EXPECT_EQ(r.state, VM_DEAD);
    // The parked VM's record loses its pointer too, although that VM was not torn down or halted.
    EXPECT_EQ(r.vm, nullptr);
    EXPECT_EQ(r.stadium_cell, -1);
    EXPECT_NE(switch_signal_find(kid_id(n)), -1);  // slots stay: the machine restarts next
  }
  VmRecord h;
  ASSERT_EQ(capsule_vm_lookup_id(vm_id_mama(), &h), 0);
  EXPECT_EQ(h.state, VM_LIVE);
  EXPECT_EQ(h.vm, &hera);
  // Names stay, so KILL now finds a dead record.
  EXPECT_EQ(kill("still", 0), "KILL: still already dead\r\n");
}

TEST_F(Registry, ReapReclaimsAMarkedVm) {
  VmRecord* u = child(0, "alice~user");
  child(1, "");
  console_redirect_set(&kids[1]);
  capsule_vm_set_reap_pending(kid_id(0), 1);
  capsule_vm_reap(kid_id(0));
  EXPECT_EQ(out(),
            "PARITY:KILL vm_id=0x1111000000004000-0x8000000000000000 name=alice~user\r\n"
            "REAP: alice~user tombstone reclaimed\r\n");
  // u can still be read because reaping leaves the record in the registry as a tombstone.
  EXPECT_EQ(u->state, VM_DEAD);
  EXPECT_EQ(u->reap_pending, 0);
  EXPECT_EQ(u->vm, nullptr);
  EXPECT_STREQ(u->name, "");
  EXPECT_EQ(switch_signal_find(kid_id(0)), -1);
  EXPECT_EQ(torn_down, std::vector<VM*>{&kids[0]});
  EXPECT_EQ(console_redirect_vm(), &kids[1]);  // a redirect elsewhere stays

  fake::uart_clear();
  // This record was never marked, so the reap does not depend on reap_pending. With an empty name,
  // the PARITY line leaves the field blank while the REAP line prints "(unnamed)".
  capsule_vm_reap(kid_id(1));
  EXPECT_EQ(out(),
            "PARITY:KILL vm_id=0x1111000000004001-0x8000000000000001 name=\r\n"
            "REAP: (unnamed) tombstone reclaimed\r\n");
  EXPECT_EQ(console_redirect_vm(), nullptr);

  // Dead, Hera's and absent records are left alone.
  fake::uart_clear();
  capsule_vm_reap(kid_id(0));
  capsule_vm_reap(vm_id_mama());
  capsule_vm_reap(kid_id(7));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(capsule_vm_find(vm_id_mama())->vm, &hera);
}

TEST_F(Registry, ReapWaitsWhileTheVmsCodeIsOnTheCallChain) {
  VmRecord* u = child(0, "bob~user");
  capsule_vm_set_reap_pending(kid_id(0), 1);
  u->state = VM_SWITCHED_OUT;
  // Two separate reasons to wait are tried: first a parked state, then being the current VM.
  capsule_vm_reap(kid_id(0));
  u->state = VM_LIVE;
  vm_set_current(&kids[0]);
  capsule_vm_reap(kid_id(0));
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(torn_down.empty());
  // The mark survives a postponed reap, so the request is not lost and the same call succeeds once
  // Hera is current.
  EXPECT_EQ(u->reap_pending, 1);
  vm_set_current(&hera);
  capsule_vm_reap(kid_id(0));
  EXPECT_EQ(u->state, VM_DEAD);
}

TEST(RunLog, RingOfTheLast1024Runs) {
  run_log_init();
  EXPECT_EQ(run_log_count(), 0u);
  RunRecord got;
  EXPECT_EQ(run_log_find(1, &got), -1);
  // Null input returns 0, which cannot be mistaken for a run because ids start at 1, and it uses
  // up no id.
  EXPECT_EQ(run_log_append(nullptr), 0u);
  EXPECT_EQ(run_log_count(), 0u);

  RunRecord rec{};
  rec.vm = vm_id_mama();
  // One run more than the ring holds: run 1025 takes the place of run 1, the count stays at 1024,
  // and run 2 becomes the oldest that can be found.
  for (uint64_t i = 1; i <= 1025; i++) {
    rec.run_id = 777;  // replaced by the log's own id
    rec.capsule_id = 0xCA00 + i;
    ASSERT_EQ(run_log_append(&rec), i);
  }
  EXPECT_EQ(run_log_count(), 1024u);
  EXPECT_EQ(run_log_find(1, &got), -1);  // overwritten by run 1025
  ASSERT_EQ(run_log_find(1025, &got), 0);
  EXPECT_EQ(got.run_id, 1025u);
  EXPECT_EQ(got.capsule_id, 0xCA00u + 1025);
  ASSERT_EQ(run_log_find(2, &got), 0);
  EXPECT_EQ(got.capsule_id, 0xCA02u);
  // Neither 0 nor the next unused id may match a slot, whatever the ring holds.
  EXPECT_EQ(run_log_find(0, &got), -1);
  EXPECT_EQ(run_log_find(1026, &got), -1);
  EXPECT_EQ(run_log_find(2, nullptr), -1);

  run_log_init();
  EXPECT_EQ(run_log_count(), 0u);
  EXPECT_EQ(run_log_find(2, &got), -1);
  // Init also restarts the numbering, so the next run is 1 and not 1026.
  EXPECT_EQ(run_log_append(&rec), 1u);
}

TEST(ParityLines, ExactForms) {
  console_serial_init(0);
  console_set_tag_name(nullptr);
  // The lambdas capture nothing, so they convert to plain function pointers and each row can hold
  // its own call.
  struct Case {
    void (*print)();
    const char* line;
  } cases[] = {
      {[] { capsule_parity_birth(VmId{0x6e789e6aa1b945f4ull, 0x86c45d188009454full}, 0x1234, 0xABCDEF, 0xFFull << 56); },
       "PARITY:BIRTH vm_id=0x6e789e6aa1b945f4-0x86c45d188009454f capsule_id=0x0000000000001234 mode=p "
       "capsule_hash=0x0000000000abcdef dict_hash=0xff00000000000000\r\n"},
      {[] { capsule_parity_birth_failed(vm_id_none(), 0x42, 6, 0); },
       "PARITY:BIRTH_FAILED vm_id=0xffffffffffffffff-0xffffffffffffffff capsule_id=0x0000000000000042 error=6 "
       "partial_dict_hash=0x0000000000000000\r\n"},
      {[] { capsule_parity_run(vm_id_mama(), 18446744073709551615ull, 0x9, 0x1, 0x2); },
       "PARITY:RUN vm_id=0x0000000000000000-0x0000000000000000 run_id=18446744073709551615 "
       "capsule_id=0x0000000000000009 mode=e pre_dict=0x0000000000000001 post_dict=0x0000000000000002\r\n"},
      {[] { capsule_parity_mama_init(0xDEADBEEFCAFEF00Dull, 0x1, 0x0); },
       "PARITY:MAMA_INIT capsule_id=0xdeadbeefcafef00d mode=m capsule_hash=0x0000000000000001 "
       "dict_hash=0x0000000000000000\r\n"},
      {[] { capsule_parity_kill(vm_id_mama(), "Zizode"); },
       "PARITY:KILL vm_id=0x0000000000000000-0x0000000000000000 name=Zizode\r\n"},
      {[] { capsule_parity_kill(vm_id_mama(), nullptr); },
       "PARITY:KILL vm_id=0x0000000000000000-0x0000000000000000 name=\r\n"},
  };
  // Each line is compared whole, with its CRLF. Ids and hashes are padded to 16 lowercase hex
  // digits, so 0x1234 becomes 0x0000000000001234, while run_id and error are decimal.
  for (const Case& c : cases) {
    fake::uart_clear();
    c.print();
    EXPECT_EQ(fake::uart_output(), c.line);
  }
  // The sink is only stored: the lines still reach the console.
  capsule_parity_set_sink(nullptr, [](const char*) { FAIL() << "sink print used"; });
  fake::uart_clear();
  capsule_parity_birth_failed(vm_id_none(), 0, 3, 0x77);
  EXPECT_NE(fake::uart_output().find("error=3 partial_dict_hash=0x0000000000000077"), std::string::npos);
}

}  // namespace
