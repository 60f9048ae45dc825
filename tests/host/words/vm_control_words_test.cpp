// VM control and Stadium words on host VMs: Hera drives Zizode and Artemis
// through the VM registry; the refusals, the line tag, nested runs and the
// running VM's own Stadium quota.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/math/q48.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine/stadium.h"
#include "engine/vm_physics.h"
#include "fixtures/vm_session.h"
#include "word_source/fleet/vm_control_words.h"

namespace {

using vmtest::normalise;

// What one console line left behind, copied out before run() clears the VM for the next line.
struct Outcome {
  std::string output;
  std::vector<Cell> stack;
  bool error;
};

// dsp is the index of the top cell and -1 when the stack is empty, so the loop yields the cells
// bottom first and an empty vector for an empty stack.
std::vector<Cell> stack_of(const VM* vm) {
  std::vector<Cell> s;
  for (int32_t i = 0; i <= vm->dsp; i++) s.push_back(vm->ds[i]);
  return s;
}

// The tag the console showed while a word of the target ran.
std::string seen_tag;
// Registered as TAG? in every test VM. It copies the tag while the command is still running, since
// the tag is put back before the caller gets control again.
void w_tag_probe(VM*) {
  const char* t = console_get_tag_name();
  seen_tag = t ? t : "(none)";
}

void register_control_words(VM* vm) {
  struct W {
    const char* name;
    WordHandler h;
  };
  static const W words[] = {
      {"VM-STEP", word_vm_step},
      {"VM-EXEC", word_vm_exec},
      {"VM-CALL", word_vm_call},
      {"VM-HEAT", word_vm_heat},
      {"VM-ERROR?", word_vm_error_q},
      {"VM-CONSERVED?", word_vm_conserved_q},
      {"VM-PHYSICS-STATUS", word_vm_physics_status},
      {"SWITCH-MARK-WORK", word_switch_mark_work},
      {"STADIUM-ADMIT", word_stadium_admit},
      {"STADIUM-EVICT", word_stadium_evict},
      {"STADIUM-RES@", word_stadium_res_fetch},
      {"STADIUM-RES-PULL", word_stadium_res_pull},
      {"STADIUM-RES-PUSH", word_stadium_res_push},
      {"STADIUM-HEAT@", word_stadium_heat_fetch},
      {"STADIUM-HEAT!", word_stadium_heat_store},
      {"STADIUM-WORD-HEAT", word_stadium_word_heat},
      {"TAG?", w_tag_probe},
  };
  // Every VM gets the words, not just Hera, because the re-entry tests need Zizode and Artemis to
  // start runs of their own.
  for (const W& w : words) vm_register_word(vm, w.name, w.h);
}

constexpr VmId ZIZODE_ID{0x1111, 0x4000};
constexpr VmId ARTEMIS_ID{0x2222, 0x4000};

// Three real VMs and five registry records. Hera plays the caller; her record comes from the
// registry's own initialisation, the others from add_record().
class VmControl : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    klog_set_level(LOG_WARN);
    hera = make_vm(vm_id_mama());
    zizode = make_vm(ZIZODE_ID);
    artemis = make_vm(ARTEMIS_ID);
    // The registry has to be initialised before any record is added, and it starts from Hera.
    capsule_vm_registry_init(hera);
    vm_physics_reset();
    add_record(ZIZODE_ID, zizode, "Zizode", VM_LIVE);
    add_record(ARTEMIS_ID, artemis, "Artemis", VM_STOPPED);
    // Two records that exist but cannot be run: Stillie has a VM in a state that rules it out,
    // Gone has a live state but no VM. Stillie borrows Zizode's VM, so whatever is set there, such
    // as the error flag, shows under both names.
    add_record(VmId{0x3333, 0x4000}, zizode, "Stillie", VM_STILLBORN);
    add_record(VmId{0x4444, 0x4000}, nullptr, "Gone", VM_LIVE);
    fake::uart_clear();
  }
  void TearDown() override {
    vm_physics_reset();
    // The registry holds plain pointers to the VMs, so it is emptied before they are deleted.
    // Stillie's record shares Zizode's VM, which is why three deletes are enough.
    capsule_vm_registry_init(nullptr);
    for (VM* v : {hera, zizode, artemis}) {
      vm_destroy(v);
      delete v;
    }
  }

  // The caller owns the VM and must destroy and delete it, as TearDown does. The error flag is
  // cleared last so that a test starts clean whatever the word registration did.
  static VM* make_vm(VmId id) {
    VM* v = new VM;
    EXPECT_EQ(vm_init(v, vmtest::test_host()), 0);
    vm_mark_bootstrap_complete(v);
    vmtest::shim::add_missing(v);
    register_control_words(v);
    v->identity = id;
    v->error = 0;
    return v;
  }
  static void add_record(VmId id, VM* vm, const char* name, int32_t state) {
    // State and name are set through the registry by id, so the record must exist first. A failed
    // assertion leaves this helper only, not the test that called it.
    VmRecord* r = capsule_vm_new_record(id, 0);
    ASSERT_NE(r, nullptr);
    r->vm = vm;
    capsule_vm_set_name(id, name);
    capsule_vm_set_state(id, state);
  }

  // Runs one line in a VM as the console would, with its error flag cleared
  // first; reports the console text, the stack and the error flag.
  static Outcome run(VM* vm, const std::string& line) {
    fake::uart_clear();
    vm->error = 0;
    vm->abort_flag = 0;
    vm_interpret(vm, line.c_str());
    Outcome r{normalise(fake::uart_output()), stack_of(vm), vm->error != 0};
    // Only the VM that ran the line is emptied. A target keeps its stack from one run to the next,
    // so tests read it with stack_of() and reset its dsp themselves when leftovers would matter.
    vm->dsp = -1;
    vm->error = 0;
    return r;
  }

  VM* hera = nullptr;
  VM* zizode = nullptr;
  VM* artemis = nullptr;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(VmControl, ExecRunsTheCommandInTheTargetOnly) {
  // The name is typed in lower case although the record says Zizode: the lookup ignores case.
  Outcome r = run(hera, "S\" : SQ DUP * ; 7 SQ\" S\" zizode\" VM-EXEC");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{49}));
  EXPECT_NE(vm_find_word(zizode, "SQ", 2), nullptr);
  EXPECT_EQ(vm_find_word(hera, "SQ", 2), nullptr);
  EXPECT_EQ(hera->state_stack.depth, 0);
  // The caller's state stack went one level deep for the nested run and is back at zero, so
  // nothing stays saved after VM-EXEC.
  EXPECT_EQ(hera->state_stack.deepest, 1);

  // A stopped VM is available too.
  r = run(hera, "S\" 2 3 +\" S\" Artemis\" VM-EXEC");
  EXPECT_EQ(stack_of(artemis), (std::vector<Cell>{5}));
  EXPECT_TRUE(r.stack.empty());
}

TEST_F(VmControl, TargetErrorIsReportedOnceAndClearedThere) {
  Outcome r = run(hera, "S\" 1 NO-SUCH-WORD 2\" S\" Zizode\" VM-EXEC");
  EXPECT_TRUE(contains(r.output, "VM-EXEC: ERROR in Zizode\n")) << r.output;
  EXPECT_FALSE(r.error);  // the caller's flag is not touched
  EXPECT_EQ(zizode->error, 0u);
  // The 1 was pushed before the unknown word and the 2 after it was not reached.
  EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{1}));  // stopped at the failing word

  r = run(hera, "S\" Zizode\" VM-ERROR?");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));

  // A caller whose flag was already set keeps it.
  uint64_t here = hera->here;
  // Command and name lie back to back in free VM memory: 7 characters at here, then 6 at here + 7.
  // The four cells are set by hand because run() would clear the very flag that this part sets.
  std::memcpy(hera->memory + here, "BAD-ONEZizode", 13);
  hera->ds[0] = static_cast<Cell>(here);
  hera->ds[1] = 7;
  hera->ds[2] = static_cast<Cell>(here + 7);
  hera->ds[3] = 6;
  hera->dsp = 3;
  hera->error = 1;
  // BAD-ONE fails in Zizode, whose flag is cleared afterwards; clearing Hera's flag along with it
  // would lose an error she already had.
  word_vm_exec(hera);
  EXPECT_EQ(hera->error, 1u);
  EXPECT_EQ(hera->dsp, -1);
}

// One console line with a part of its expected output, the caller's stack afterwards and its error
// flag.
struct Refusal {
  const char* line;
  const char* output;
  std::vector<Cell> stack;
  bool error;
};

// VM-CALL promises its caller a cell, so most refusals push 0 where VM-EXEC pushes nothing. Bad
// addresses set the error flag and push nothing in either word, and too few items leave the stack
// as it was. An empty target stack is the case that gives both a 0 and the error.
TEST_F(VmControl, ExecAndCallRefusals) {
  const std::vector<Refusal> cases = {
      {"1 2 3 VM-EXEC", "VM-EXEC: expects S\" cmd\" S\" name\" VM-EXEC -- too few items on the stack", {1, 2, 3}, true},
      {"1 2 3 VM-CALL", "VM-CALL: expects S\" cmd\" S\" name\" VM-CALL -- too few items on the stack", {1, 2, 3}, true},
      {"S\" 1\" HERE 0 VM-EXEC", "VM-EXEC: VM name too long or empty", {}, false},
      {"S\" 1\" HERE 64 VM-CALL", "VM-CALL: VM name too long or empty", {0}, false},
      {"HERE 1025 S\" Zizode\" VM-EXEC", "VM-EXEC: command too long", {}, false},
      {"HERE -1 S\" Zizode\" VM-CALL", "VM-CALL: command too long", {0}, false},
      {"S\" 1\" -1 6 VM-EXEC", "VM-EXEC: invalid VM-name address on the stack", {}, true},
      {"S\" 1\" 5242878 6 VM-CALL", "VM-CALL: invalid VM-name address on the stack", {}, true},
      {"-8 1 S\" Zizode\" VM-EXEC", "VM-EXEC: invalid command address on the stack", {}, true},
      {"5242800 1000 S\" Zizode\" VM-CALL", "VM-CALL: invalid command address on the stack", {}, true},
      {"S\" 1\" S\" Nobody\" VM-EXEC", "VM-EXEC: VM not found: Nobody\n", {}, false},
      {"S\" 1\" S\" Nobody\" VM-CALL", "VM-CALL: VM not found: Nobody\n", {0}, false},
      {"S\" 1\" S\" stillie\" VM-EXEC", "VM-EXEC: VM not available: stillie\n", {}, false},
      {"S\" 1\" S\" Gone\" VM-CALL", "VM-CALL: VM not available: Gone\n", {0}, false},
      {"S\" 1\" S\" HERA\" VM-EXEC", "VM-EXEC: VM already running: HERA\n", {}, false},
      {"S\" 1\" S\" Hera\" VM-CALL", "VM-CALL: VM already running: Hera\n", {0}, false},
      {"S\" 1 NOPE\" S\" Zizode\" VM-CALL", "VM-CALL: ERROR in Zizode\n", {0}, false},
      {"S\" \" S\" Zizode\" VM-CALL", "VM-CALL: target left empty stack", {0}, true},
  };
  for (const Refusal& c : cases) {
    // run() empties Hera's stack, not the target's. The 1 left by the 1 NOPE row would otherwise
    // be handed over by the next row, which expects an empty target stack.
    zizode->dsp = -1;
    Outcome r = run(hera, c.line);
    EXPECT_TRUE(contains(r.output, c.output)) << c.line << "\n" << r.output;
    EXPECT_EQ(r.stack, c.stack) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

TEST_F(VmControl, CallMovesTheTopCellToTheCaller) {
  // Zizode ends with 10 5; the 5 moves to Hera, where 1+ makes it 6, and the 10 stays behind.
  Outcome r = run(hera, "S\" 10 2 3 +\" S\" Zizode\" VM-CALL 1+");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{6}));
  EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{10}));

  // Inside a colon definition the caller goes on where it was.
  zizode->dsp = -1;
  // 4 5 * gives 20 in Zizode, and RUNZ then adds 2 above the 100 that was already on Hera's stack.
  r = run(hera, ": RUNZ S\" 4 5 *\" S\" Zizode\" VM-CALL 2 + ; 100 RUNZ");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{100, 22}));
  EXPECT_EQ(hera->colon_depth, 0);
  // An empty return stack and a colon depth of zero show that the nested run gave back the
  // caller's place in RUNZ without leaving a frame.
  EXPECT_EQ(hera->rsp, -1);
}

TEST_F(VmControl, AbortEndsOnlyTheCommandLine) {
  // ABORT drops the rest of the command and Zizode's stack, but Hera's line goes on to the
  // VM-CALL. That moves the 3 over, so Zizode ends empty.
  Outcome r = run(hera, "S\" 1 ABORT 2\" S\" Zizode\" VM-EXEC S\" 3\" S\" Zizode\" VM-CALL");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{3}));
  EXPECT_TRUE(stack_of(zizode).empty());
}

TEST_F(VmControl, CommandOfExactly1024CharactersIsAccepted) {
  // The one digit is the last of the 1024 characters, so a command cut short by even one character
  // would leave no 7.
  std::string cmd(1023, ' ');
  cmd += '7';
  for (size_t len : {size_t{1024}, size_t{1025}}) {
    std::string text = len == 1024 ? cmd : cmd + " ";
    uint64_t at = 0x100000;
    std::memcpy(hera->memory + at, text.data(), text.size());
    // The name is placed 2048 bytes on, clear of the longer text, so the second pass does not
    // overwrite it.
    std::memcpy(hera->memory + at + 2048, "Zizode", 6);
    hera->ds[0] = static_cast<Cell>(at);
    hera->ds[1] = static_cast<Cell>(text.size());
    hera->ds[2] = static_cast<Cell>(at + 2048);
    hera->ds[3] = 6;
    hera->dsp = 3;
    fake::uart_clear();
    // Called directly, because a text of this length is easier to place in memory than to type on
    // a console line.
    word_vm_exec(hera);
    std::string out = normalise(fake::uart_output());
    if (len == 1024) {
      EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{7})) << out;
    } else {
      EXPECT_TRUE(contains(out, "VM-EXEC: command too long")) << out;
      EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{7}));  // nothing more ran
    }
    // All four cells are taken in both cases, whether the command ran or was refused.
    EXPECT_EQ(hera->dsp, -1);
  }
}

TEST_F(VmControl, LineTagNamesTheTargetDuringTheRunAndIsPutBack) {
  seen_tag.clear();
  run(hera, "S\" TAG?\" S\" ZIZODE\" VM-EXEC");
  EXPECT_EQ(seen_tag, "Zizode");  // the record's name, not the typed one
  EXPECT_STREQ(console_get_tag_name(), "Hera");

  // Starts the second half without a tag, to check that the absence of one is restored as well.
  console_set_tag_name(nullptr);
  seen_tag.clear();
  run(hera, "S\" TAG?\" S\" Artemis\" VM-CALL");
  EXPECT_EQ(seen_tag, "Artemis");
  EXPECT_EQ(console_get_tag_name(), nullptr);  // no tag before, none after
}

TEST_F(VmControl, AVmAlreadyRunningOnTheCallChainIsNotEnteredAgain) {
  // Zizode calling back into Hera, who is running the VM-EXEC.
  vm_interpret(zizode, ": BACK S\" 11\" S\" Hera\" VM-EXEC ;");
  // Artemis calling back into Zizode, who is inside a nested run.
  vm_interpret(artemis, ": BACK2 S\" 12\" S\" Zizode\" VM-EXEC ;");
  // Together with BACK2 this builds the chain Hera, Zizode, Artemis, Zizode.
  vm_interpret(zizode, ": FWD S\" BACK2\" S\" Artemis\" VM-EXEC ;");
  // These definitions go through vm_interpret() without clearing the flags, so a failure in one of
  // them would still show here.
  ASSERT_EQ(zizode->error + artemis->error, 0u);

  // The refusal is printed from inside Zizode's run, while Hera is suspended in her own VM-EXEC;
  // neither the 11 nor an error reaches her.
  Outcome r = run(hera, "S\" BACK\" S\" Zizode\" VM-EXEC");
  EXPECT_TRUE(contains(r.output, "VM-EXEC: VM already running: Hera\n")) << r.output;
  EXPECT_TRUE(r.stack.empty());

  r = run(hera, "S\" FWD\" S\" Zizode\" VM-EXEC");
  EXPECT_TRUE(contains(r.output, "VM-EXEC: VM already running: Zizode\n")) << r.output;
  // The 12 would have landed here had Zizode been entered a second time.
  EXPECT_TRUE(stack_of(zizode).empty());
  // The mark that a VM is running must go away when its run ends, or every later call to it would
  // be refused.
  EXPECT_FALSE(vm_control_run_active(zizode));

  // Once the runs are over the same VMs can be driven again.
  r = run(hera, "S\" 12\" S\" Zizode\" VM-CALL");
  EXPECT_EQ(r.stack, (std::vector<Cell>{12}));
}

TEST_F(VmControl, StepRunsOneConsoleLineInTheTarget) {
  fake::uart_clear();
  // VM-STEP takes its line from the UART rather than from the stack, so the input is queued first
  // and ended with a carriage return.
  fake::uart_feed("2 3 + TAG?\r");
  seen_tag.clear();
  // vm_interpret() is called directly because run() clears the fake UART before it interprets,
  // which would come after the feed.
  vm_interpret(hera, "S\" Zizode\" VM-STEP");
  std::string out = normalise(fake::uart_output());
  EXPECT_EQ(hera->error, 0u) << out;
  EXPECT_EQ(hera->dsp, -1);
  EXPECT_EQ(stack_of(zizode), (std::vector<Cell>{5}));
  // The step answers as the console does, with ok after the line.
  EXPECT_TRUE(contains(out, " ok")) << out;
  EXPECT_EQ(seen_tag, "Zizode");
  EXPECT_STREQ(console_get_tag_name(), "Hera");

  const std::vector<Refusal> cases = {
      {"VM-STEP", "VM-STEP: expects S\" name\" VM-STEP -- nothing on the stack", {}, true},
      {"HERE 0 VM-STEP", "VM-STEP: name too long or empty", {}, false},
      {"-1 3 VM-STEP", "VM-STEP: invalid address on the stack", {}, true},
      {"S\" Nobody\" VM-STEP", "VM-STEP: VM not found: Nobody\n", {}, false},
      {"S\" Gone\" VM-STEP", "VM-STEP: VM not available: Gone\n", {}, false},
      {"S\" Hera\" VM-STEP", "VM-STEP: VM already running: Hera\n", {}, false},
  };
  for (const Refusal& c : cases) {
    Outcome rr = run(hera, c.line);
    EXPECT_TRUE(contains(rr.output, c.output)) << c.line << "\n" << rr.output;
    EXPECT_EQ(rr.stack, c.stack) << c.line;
    EXPECT_EQ(rr.error, c.error) << c.line;
  }
}

TEST_F(VmControl, SilentReadersAndSwitchMark) {
  // Set on Zizode and left there: run() clears Hera's flag only, so each VM-ERROR? row sees the
  // same state.
  zizode->error = 1;
  const std::vector<Refusal> cases = {
      {"VM-HEAT", "", {0}, false},
      {"VM-ERROR?", "", {0}, false},
      {"S\" Nobody\" VM-HEAT", "", {0}, false},
      {"S\" Zizode\" VM-HEAT", "", {0}, false},  // no heat node registered
      {"HERE 0 VM-ERROR?", "", {0}, false},
      {"-1 3 VM-ERROR?", "", {0}, false},
      {"S\" zizode\" VM-ERROR?", "", {-1}, false},
      {"S\" Stillie\" VM-ERROR?", "", {-1}, false},  // whatever the state
      {"S\" Gone\" VM-ERROR?", "", {0}, false},
      {"SWITCH-MARK-WORK", "", {}, false},
      {"7 SWITCH-MARK-WORK", "", {7}, false},
      {"-1 3 SWITCH-MARK-WORK", "", {}, false},
      {"S\" Zizode\" SWITCH-MARK-WORK", "", {}, false},
      {"VM-CONSERVED?", "", {0}, false},
  };
  for (const Refusal& c : cases) {
    Outcome r = run(hera, c.line);
    // Compared for equality, not by search: these words must print nothing even for a bad name, a
    // bad address or an empty stack. The readers answer 0 in those cases, and SWITCH-MARK-WORK
    // leaves a lone cell where it is.
    EXPECT_EQ(r.output, c.output) << c.line;
    EXPECT_EQ(r.stack, c.stack) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
  // No node at all: nothing is tracked, so the fleet is not conserved.
  Outcome r = run(hera, "VM-PHYSICS-STATUS");
  EXPECT_TRUE(contains(r.output, "VM-PHYSICS: fleet_heat_sum=0\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "VM-PHYSICS: conserved=DRIFTED\n")) << r.output;
  vm_physics_register(vm_id_mama());
  // With Hera as the one node she holds the fleet's whole heat of 65536, so the sum fits and the
  // flag turns to -1.
  EXPECT_EQ(run(hera, "VM-CONSERVED?").stack, std::vector<Cell>{-1});
  EXPECT_EQ(run(hera, "S\" hera\" VM-HEAT").stack, std::vector<Cell>{65536});
  r = run(hera, "VM-PHYSICS-STATUS");
  EXPECT_TRUE(contains(r.output, "VM-PHYSICS:   vm_id=00000000-0000-0000-0000-000000000000 name=Hera heat_q48=65536\n"))
      << r.output;
}

// ---- The running VM's Stadium quota --------------------------------------------------
class StadiumWords : public VmControl {
 protected:
  void SetUp() override {
    VmControl::SetUp();
    // A static, so the Stadium is set up once for the whole test process and not per test. &&
    // stops at the first failure, and ready then stays false for the later tests too. What one
    // test changes in a quota is still there for the next.
    static bool ready = stadium_init(vm_id_mama()) == 0 && stadium_seat_hera() == 0 &&
                        stadium_quota_birth(ZIZODE_ID, vm_id_mama()) == 0;
    ASSERT_TRUE(ready);
    fake::uart_clear();
  }
};

TEST_F(StadiumWords, ReservoirPullPushAndAdmitForTheRunningVm) {
  Outcome r = run(zizode, "STADIUM-RES@");
  ASSERT_EQ(r.stack.size(), 1u);
  // The starting reservoir is read rather than assumed, and the later expectations are built from
  // it.
  Cell full = r.stack[0];
  EXPECT_GT(full, 0);

  r = run(zizode, "99999999 STADIUM-RES-PULL STADIUM-RES@");
  // A pull for more than there is yields what there is: the word returns the amount taken and
  // leaves zero.
  EXPECT_EQ(r.stack, (std::vector<Cell>{full, 0}));
  // Push leaves nothing on the stack. The -5 pull answers 0 and the -5 push changes nothing, so
  // the reservoir reads full both times.
  r = run(zizode, std::to_string(full) + " STADIUM-RES-PUSH STADIUM-RES@ -5 STADIUM-RES-PULL -5 STADIUM-RES-PUSH STADIUM-RES@");
  EXPECT_EQ(r.stack, (std::vector<Cell>{full, 0, full}));

  // Behaviour 4 is refused; behaviour 3 with heat beyond the reservoir is
  // admitted and breaks the VM's conservation.
  r = run(zizode, "0 100 4 STADIUM-ADMIT");
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1}));
  // The heat is the second cell and the behaviour the top one. The result is the cell number used
  // below, or -1 on refusal.
  r = run(zizode, "0 " + std::to_string(Q48_ONE * 2) + " 3 STADIUM-ADMIT");
  ASSERT_EQ(r.stack.size(), 1u);
  Cell cell = r.stack[0];
  ASSERT_GT(cell, 0);
  EXPECT_EQ(stadium_conserved(ZIZODE_ID), 0);

  std::string c = std::to_string(cell);
  r = run(zizode, c + " STADIUM-HEAT@");
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(Q48_ONE * 2)}));
  r = run(hera, c + " STADIUM-HEAT@ -1 STADIUM-HEAT@");  // Hera does not own it
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 0}));
  run(zizode, "-3 " + c + " STADIUM-HEAT!");  // negative heat: nothing
  // Read from the engine itself, so a failure in STADIUM-HEAT@ could not hide a changed heat.
  EXPECT_EQ(stadium_cell_heat(ZIZODE_ID, cell), Q48_ONE * 2);

  // Only the owner evicts its patron: Hera is refused Zizode's cell.
  r = run(hera, "0 STADIUM-EVICT -1 STADIUM-EVICT " + c + " STADIUM-EVICT");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 0, 0}));
  EXPECT_EQ(stadium_cell_occupied(cell), 1);
  // The first eviction answers true; the second finds the cell already free and answers 0.
  r = run(zizode, c + " STADIUM-EVICT " + c + " STADIUM-EVICT");
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1, 0}));
  EXPECT_EQ(stadium_cell_occupied(cell), 0);
  r = run(zizode, "STADIUM-RES@");  // the evicted heat went to its owner
  // The admission took nothing out of the reservoir, yet eviction pays the heat in, so the balance
  // ends above where it began.
  EXPECT_EQ(r.stack, (std::vector<Cell>{full + static_cast<Cell>(Q48_ONE * 2)}));
  // Takes that surplus out again, because the quota outlives this test.
  stadium_reservoir_withdraw(ZIZODE_ID, Q48_ONE * 2);
}

TEST_F(StadiumWords, UnderflowsAreLoggedWithTheErrorFlag) {
  const std::vector<Refusal> cases = {
      {"1 2 STADIUM-ADMIT", "STADIUM-ADMIT: stack underflow", {1, 2}, true},
      {"STADIUM-EVICT", "STADIUM-EVICT: stack underflow", {}, true},
      {"STADIUM-RES-PULL", "STADIUM-RES-PULL: stack underflow", {}, true},
      {"STADIUM-RES-PUSH", "STADIUM-RES-PUSH: stack underflow", {}, true},
      {"STADIUM-HEAT@", "STADIUM-HEAT@: stack underflow", {}, true},
      {"5 STADIUM-HEAT!", "STADIUM-HEAT!: stack underflow", {5}, true},
  };
  // An underflow leaves the cells that were there: 1 2 stay when STADIUM-ADMIT wants three, and 5
  // stays when STADIUM-HEAT! wants two.
  for (const Refusal& c : cases) {
    Outcome r = run(zizode, c.line);
    EXPECT_TRUE(contains(r.output, c.output)) << c.line << "\n" << r.output;
    EXPECT_EQ(r.stack, c.stack) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

}  // namespace
