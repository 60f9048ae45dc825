// The birth and lifecycle words typed in Hera, over a small capsule image
// put in place of the built-in one.
#include <gtest/gtest.h>

#include "fixtures/birth_fixture.h"
#include "word_source/fleet/lifecycle_words.h"

using namespace birthtest;

namespace {

// BABY-WORD is the visible trace of this source: finding it in a VM's dictionary shows that the
// capsule was run there.
const char* const WORKER = "Block 3000\n: BABY-WORD 42 ;\n";

// The order of the entries matters, because the tests pass capsule indexes as plain numbers: 1 is
// the worker, 2 the revoked one, 3 the experiment. New entries belong at the end. There is
// deliberately no capsule for Zedaru or Nobody, whose births are expected to fail. The image is
// static because the lifecycle code is given raw pointers into it.
const TestImage& words_image() {
  static const TestImage img(std::vector<TestCapsule>{
      {"zizode:init.4th", WORKER},
      {"worker:init.4th", WORKER},
      {"revoked:init.4th", WORKER, FLAG_PRODUCTION | FLAG_REVOKED},
      {"exp:probe.4th", "Block 3002\n: PROBE-WORD ;\n", FLAG_ACTIVE | FLAG_EXPERIMENT},
      {"artemis:init.4th", WORKER},
  });
  return img;
}

// Each test gets a Hera from BirthTest with the small image installed and the lifecycle words
// registered. Lines go through run(), which interprets them in Hera directly, whatever VM the
// console is redirected to.
class LifecycleWords : public BirthTest {
 protected:
  void SetUp() override {
    BirthTest::SetUp();
    const TestImage& img = words_image();
    lifecycle_set_image_for_tests(&img.dir, img.descs.data(), img.names.data(), img.arena.data());
    struct W {
      const char* name;
      WordHandler fn;
    } words[] = {
        {"BIRTH", word_birth},         {"CAPSULE-BIRTH", word_capsule_birth},
        {"WORKER-BIRTH", word_worker_birth}, {"UNATTENDED-BIRTH", word_unattended_birth},
        {"CONNECT-ZEDARU", word_connect_zedaru}, {"CONNECT-ARTEMIS", word_connect_artemis},
        {"CONSOLE-ATTACH", word_console_attach}, {"CAPSULE-RUN", word_capsule_run},
        {"START", word_start},         {"STOP", word_stop},
        {"USE", word_use},             {"KILL", word_kill},
        {"EJECT", word_eject},
    };
    // A word that Hera already has is left alone, so no second entry of the same name is added to
    // her dictionary.
    for (const W& w : words)
      if (!has_word(hera, w.name)) vm_register_word(hera, w.name, w.fn);
  }
  // Undoes SetUp in reverse, while hera still exists. The halt flag is cleared because a STOP
  // typed in a test leaves it set.
  void TearDown() override {
    lifecycle_set_image_for_tests(nullptr, nullptr, nullptr, nullptr);
    hera->halt = 0;
    BirthTest::TearDown();
  }

  // Interprets one line in isolation. Output, error flag and data stack are cleared first, so the
  // result holds what this line alone produced, and the last two are cleared again afterwards. A
  // dsp of -1 is the empty stack, which makes the copy loop run zero times; cells are returned
  // bottom first. The halt flag is not touched, so a test can still see it after a STOP.
  vmtest::Result run(const std::string& line) {
    fake::uart_clear();
    hera->error = 0;
    hera->dsp = -1;
    vm_interpret(hera, line.c_str());
    vmtest::Result r;
    r.output = output();
    r.error = hera->error != 0;
    for (int32_t i = 0; i <= hera->dsp; i++) r.stack.push_back(hera->ds[i]);
    hera->error = 0;
    hera->dsp = -1;
    return r;
  }
  // Uses EXPECT because the ASSERT macros return without a value and only work in void functions.
  // When the lookup fails, the test is marked failed and goes on with the record, which started
  // zeroed.
  VmRecord named(const char* name) {
    VmRecord r{};
    EXPECT_EQ(capsule_vm_lookup_name_ci(name, &r), 0) << name;
    return r;
  }
  static bool contains(const vmtest::Result& r, const std::string& text) {
    return r.output.find(text) != std::string::npos;
  }
};

TEST_F(LifecycleWords, BirthNamesTheVmAndIsIdempotent) {
  vmtest::Result r = run("S\" Zizode\" BIRTH");
  EXPECT_TRUE(contains(r, "BIRTH: Zizode live\n")) << r.output;
  EXPECT_TRUE(contains(r, "PARITY:BIRTH vm_id=")) << r.output;
  EXPECT_FALSE(r.error);
  VmRecord z = named("zizode");
  // Lookup ignores case, but the record keeps the spelling typed at birth.
  EXPECT_STREQ(z.name, "Zizode");
  EXPECT_EQ(z.state, VM_LIVE);
  EXPECT_EQ(z.capsule_id, words_image().desc(0).id);
  EXPECT_TRUE(has_word(z.vm, "PLOT"));
  // Birth runs code in the new VM and must hand the console back: the tag is Hera's again and no
  // saved state is left on her stack.
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  EXPECT_EQ(hera->state_stack.depth, 0);

  uint32_t records = capsule_vm_count();
  r = run("S\" ZIZODE\" BIRTH");
  // The message repeats the spelling just typed, not the stored one. The whole output is compared,
  // so a second PARITY line would fail here, and the unchanged record count shows that nothing was
  // created.
  EXPECT_EQ(r.output, "[Hera] BIRTH: ZIZODE already live (idempotent)\n");
  EXPECT_EQ(capsule_vm_count(), records);

  for (const char* line : {"S\" HERA\" BIRTH", "S\" hera\" BIRTH"}) {
    r = run(line);
    EXPECT_TRUE(contains(r, "BIRTH: cannot re-birth Hera\n")) << line << r.output;
  }
  r = run("S\" Nobody\" BIRTH");
  EXPECT_TRUE(contains(r, "BIRTH: Nobody FAILED\n")) << r.output;
  EXPECT_FALSE(contains(r, "PARITY:")) << r.output;
  // A failed birth leaves no record behind either.
  EXPECT_EQ(capsule_vm_count(), records);

  // KILL, then BIRTH again gives a new VM under the same name.
  r = run("S\" Zizode\" KILL");
  EXPECT_TRUE(contains(r, "KILL: Zizode dead\n")) << r.output;
  VmRecord dead{};
  // Looked up by id, since the dead record stays in the registry while its name becomes free for
  // the next birth.
  ASSERT_EQ(capsule_vm_lookup_id(z.id, &dead), 0);
  EXPECT_EQ(dead.state, VM_DEAD);
  r = run("S\" Zizode\" BIRTH");
  EXPECT_TRUE(contains(r, "BIRTH: Zizode live\n")) << r.output;
  VmRecord again = named("Zizode");
  EXPECT_EQ(again.state, VM_LIVE);
  EXPECT_FALSE(vm_id_equal(again.id, z.id));
}

// Wording and error flag are checked separately because the words differ: an empty stack is an
// error for BIRTH, START and KILL but not for USE, and an unknown name is not an error for USE,
// START or KILL. A length of 64 is already too long. In the 5242878 5 case the start address is
// inside the memory, but the text would end at 5242883, so the check has to cover the whole range.
TEST_F(LifecycleWords, ArgumentChecksPrintTheWordsLinesAndSetTheErrorFlagOnlyWhereSaid) {
  struct Case {
    const char* line;
    const char* text;
    bool error;
  } cases[] = {
      {"BIRTH", "BIRTH: expects S\" name\" BIRTH -- nothing on the stack", true},
      {"0 0 BIRTH", "BIRTH: name too long or empty", false},
      {"0 64 BIRTH", "BIRTH: name too long or empty", false},
      {"99999999 3 BIRTH", "BIRTH: invalid address on the stack", true},
      {"5242878 5 BIRTH", "BIRTH: invalid address on the stack", true},  // runs past the VM's memory
      {"START", "START: expects S\" name\" START -- nothing on the stack", true},
      {"KILL", "KILL: expects S\" name\" KILL -- nothing on the stack", true},
      {"USE", "USE: expects S\" name\" USE -- nothing on the stack", false},
      {"99999999 3 USE", "USE: invalid address on the stack", false},
      {"S\" ghost\" USE", "USE: ghost not found", false},
      {"S\" ghost\" START", "START: ghost not found", false},
      {"S\" ghost\" KILL", "KILL: ghost not found", false},
      {"CAPSULE-BIRTH", "CAPSULE-BIRTH: stack underflow", true},
      {"CAPSULE-RUN", "CAPSULE-RUN: stack underflow", true},
      {"99 CAPSULE-RUN", "CAPSULE-RUN: capsule index 99 out of range", true},
      {"S\" Hera\" START", "START: Hera already live", false},
  };
  for (const Case& c : cases) {
    vmtest::Result r = run(c.line);
    EXPECT_TRUE(contains(r, c.text)) << c.line << "\n" << r.output;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

// Failure is reported on the stack as the pair -1 -1, not through the error flag or a message. An
// index past the end, a negative one and a revoked capsule all give the same pair.
TEST_F(LifecycleWords, CapsuleBirthPushesTheNewIdOrNone) {
  vmtest::Result r = run("99 CAPSULE-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1, -1}));
  EXPECT_EQ(r.output, "");
  r = run("-1 CAPSULE-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1, -1}));
  r = run("2 CAPSULE-BIRTH");  // revoked
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1, -1}));

  r = run("1 CAPSULE-BIRTH");
  ASSERT_EQ(r.stack.size(), 2u);
  VmId id{static_cast<uint64_t>(r.stack[1]), static_cast<uint64_t>(r.stack[0])};  // low on top
  VmRecord rec = record(id);
  EXPECT_EQ(rec.state, VM_LIVE);
  // Birth by index gives the VM no name, so the id pair is the way to reach it.
  EXPECT_STREQ(rec.name, "");
}

// The word takes two address and length pairs, the capsule's below the VM's, and leaves 1 or 0.
// How much it consumes on failure depends on which check fails, and the cases below pin that down.
TEST_F(LifecycleWords, WorkerBirthNamesTheVmAndKeepsTheCapsulePairOnAnEmptyName) {
  vmtest::Result r = run("S\" worker:init.4th\" 7 0 WORKER-BIRTH");
  ASSERT_EQ(r.stack.size(), 3u);
  // 15 is the length of "worker:init.4th". The name pair 7 0 was taken and found empty before the
  // capsule pair was popped.
  EXPECT_EQ(r.stack[1], 15);  // the capsule pair stays under the 0
  EXPECT_EQ(r.stack[2], 0);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(contains(r, "WORKER-BIRTH: name too long or empty")) << r.output;

  // With a good name on top, the empty capsule name is noticed after both pairs are popped, so
  // just the 0 is left.
  r = run("7 0 S\" Crew\" WORKER-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  EXPECT_TRUE(contains(r, "WORKER-BIRTH: capsule name too long or empty")) << r.output;

  r = run("S\" nothing\" S\" Crew\" WORKER-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  EXPECT_TRUE(contains(r, "WORKER-BIRTH: birth FAILED")) << r.output;

  r = run("S\" worker:init.4th\" S\" Crew\" WORKER-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{1}));
  EXPECT_EQ(named("crew").state, VM_LIVE);
  EXPECT_TRUE(has_word(named("Crew").vm, "BABY-WORD"));

  r = run("1 2 3 WORKER-BIRTH");
  EXPECT_TRUE(r.error);
  // Three cells are one short of two pairs. Nothing is popped, and the 0 goes on top of what was
  // there.
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2, 3, 0}));
}

TEST_F(LifecycleWords, UnattendedBirthNeedsTheRootKey) {
  vmtest::Result r = run("S\" worker:init.4th\" S\" carol\" UNATTENDED-BIRTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  EXPECT_TRUE(contains(r, "UNATTENDED-BIRTH: refused -- Vorn's root pubkey not yet loaded")) << r.output;
  VmRecord none{};
  // The refusal comes before anything is registered: no VM exists under the name carol~user.
  EXPECT_NE(capsule_vm_lookup_name_ci("carol~user", &none), 0);
  r = run("S\" worker:init.4th\" 0 0 UNATTENDED-BIRTH");
  // The key is still absent, yet the complaint is about the empty name, so that is checked before
  // the key.
  EXPECT_TRUE(contains(r, "UNATTENDED-BIRTH: identity name too long or empty")) << r.output;
}

TEST_F(LifecycleWords, UseMovesTheConsoleAndKillSendsItBack) {
  run("S\" Zizode\" BIRTH");
  VM* z = named("Zizode").vm;
  vmtest::Result r = run("S\" zizode\" USE");
  EXPECT_TRUE(contains(r, "USE: now using Zizode\n")) << r.output;
  // USE redirects the console to the VM and sets the tag to the name as stored, "Zizode", although
  // it was typed in lower case. For Hera the redirect is null rather than a pointer to her.
  EXPECT_EQ(console_redirect_vm(), z);
  EXPECT_STREQ(console_get_tag_name(), "Zizode");

  r = run("S\" HERA\" USE");
  EXPECT_TRUE(contains(r, "USE: now using Hera\n")) << r.output;
  EXPECT_EQ(console_redirect_vm(), nullptr);

  run("S\" Zizode\" USE");
  ASSERT_EQ(console_redirect_vm(), z);
  // The tag goes back by hand while the redirect still points at z, so the null seen after KILL
  // comes from KILL itself.
  console_set_tag_name("Hera");
  r = run("S\" Zizode\" KILL");
  EXPECT_TRUE(contains(r, "KILL: Zizode dead")) << r.output;
  EXPECT_EQ(console_redirect_vm(), nullptr);
}

TEST_F(LifecycleWords, KillRefusesASwitchedOutVm) {
  run("S\" Zizode\" BIRTH");
  VmRecord z = named("Zizode");
  capsule_vm_set_state(z.id, VM_SWITCHED_OUT);
  vmtest::Result r = run("S\" Zizode\" KILL");
  EXPECT_TRUE(contains(r, "KILL: refused -- switched-out (context parked)")) << r.output;
  // The same VM pointer is still registered, so the refused KILL did not release it.
  EXPECT_EQ(named("Zizode").vm, z.vm);
  capsule_vm_set_state(z.id, VM_LIVE);
}

TEST_F(LifecycleWords, StartRunsAStoppedVmsConsoleUntilItStops) {
  run("S\" Zizode\" BIRTH");
  VmRecord z = named("Zizode");
  capsule_vm_set_state(z.id, VM_STOPPED);
  fake::uart_clear();
  // START runs the VM's console and returns only once that VM stops, so the STOP line must be
  // waiting beforehand. The line is interpreted directly because run() would call uart_clear()
  // between the feed and START.
  fake::uart_feed("STOP\r");
  hera->error = 0;
  vm_interpret(hera, "S\" zizode\" START");
  std::string out = output();
  EXPECT_NE(out.find("START: entering Zizode"), std::string::npos) << out;
  EXPECT_NE(out.find("START: Zizode stopped"), std::string::npos) << out;
  // STOP was read by Zizode's console and halted that VM. Hera has her tag back, an empty state
  // stack and a clear halt flag, so she can go on interpreting.
  EXPECT_EQ(named("Zizode").state, VM_STOPPED);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  EXPECT_EQ(hera->state_stack.depth, 0);
  EXPECT_EQ(hera->halt, 0u);

  vmtest::Result r = run("S\" Zizode\" KILL");
  EXPECT_TRUE(contains(r, "KILL: Zizode dead")) << r.output;
  r = run("S\" ghost\" START");
  EXPECT_TRUE(contains(r, "START: ghost not found")) << r.output;
}

TEST_F(LifecycleWords, ConnectBirthsAMissingVmAndRunsItsConsole) {
  // The image has no Zedaru capsule, so the birth fails and no console is entered. Artemis has one
  // and goes on to read the STOP fed below.
  vmtest::Result r = run("CONNECT-ZEDARU");
  EXPECT_TRUE(contains(r, "CONNECT-ZEDARU: birth failed")) << r.output;

  fake::uart_clear();
  fake::uart_feed("STOP\r");
  vm_interpret(hera, "CONNECT-ARTEMIS");
  VmRecord a = named("Artemis");
  EXPECT_STREQ(a.name, "Artemis");
  EXPECT_EQ(a.state, VM_STOPPED);
  EXPECT_STREQ(console_get_tag_name(), "Hera");
}

TEST_F(LifecycleWords, ConsoleAttachPairsAConsoleWithALiveUserVm) {
  vmtest::Result r = run("S\" dave\" CONSOLE-ATTACH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  EXPECT_TRUE(contains(r, "CONSOLE-ATTACH: refused -- no live VM registered under that name")) << r.output;

  // The target must be registered under the user name with ~user appended. CONSOLE-ATTACH is given
  // the bare "dave" and creates a second VM of that name as the console.
  run("S\" worker:init.4th\" S\" dave~user\" WORKER-BIRTH");
  r = run("S\" dave\" CONSOLE-ATTACH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{1}));
  EXPECT_TRUE(contains(r, "CONSOLE-ATTACH: console paired to target -- USE the console name to attach")) << r.output;
  VmRecord console_vm = named("dave");
  EXPECT_EQ(console_vm.state, VM_LIVE);
  // The console VM does not come from the test image: its capsule id is a fixed constant, not the
  // id of one of the descriptors.
  EXPECT_EQ(console_vm.capsule_id, 0x61EE1DEFCAFAAA7Bull);

  // The name goes into VM names and a Forth line: only a plain username.
  for (const char* name : {"da~ve", "d\x01ve"}) {
    // The hex escape in the second name ends at the v because that is not a hex digit. A following
    // letter from a to f would become part of the escape.
    r = run(std::string("S\" ") + name + "\" CONSOLE-ATTACH");
    EXPECT_EQ(r.stack, (std::vector<Cell>{0})) << name;
    EXPECT_TRUE(contains(r, "CONSOLE-ATTACH: name too long or empty")) << r.output;
  }
}

TEST_F(LifecycleWords, CapsuleRunRunsAnExperimentInTheRunningVm) {
  vmtest::Result r = run("3 CAPSULE-RUN");
  // The all-zero id pair is Hera's own. The experiment runs in the calling VM, so PROBE-WORD lands
  // in her dictionary and no VM is born.
  EXPECT_TRUE(contains(r, "PARITY:RUN vm_id=0x0000000000000000-0x0000000000000000 run_id=")) << r.output;
  EXPECT_TRUE(has_word(hera, "PROBE-WORD"));
  EXPECT_TRUE(r.stack.empty());
  EXPECT_FALSE(r.error);
}

TEST_F(LifecycleWords, StopHaltsTheRunningVmAndEjectRunsWithNothingAttached) {
  run("STOP");
  EXPECT_EQ(hera->halt, 1u);
  // run() leaves halt alone, so it is cleared here to let EJECT be tried in a VM that is not
  // halted.
  hera->halt = 0;
  vmtest::Result r = run("EJECT");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.stack.empty());
}

}  // namespace
