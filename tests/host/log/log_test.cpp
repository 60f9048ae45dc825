// Levelled logger: exact line bytes, threshold rules, the time base, the 63-
// character cut, test result lines and the hand-over to the VM's staging
// buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/vm/artemis/vm_log_buffer.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fresh_process.h"
#include "forth/vm.h"
#include "forth/vm_interpret_state.h"

// Staging-buffer double: records what the logger stages.
namespace {
// Drives the logger through the fake UART and counter and mostly compares whole output lines with
// ones rebuilt by line(). The logger's threshold, tag and time base are process-wide, so SetUp
// restores the first two and winds the counter back to BASE before each Logger test. Printed
// messages also go to the VM being interpreted, and the double of vm_log_buffer_append collects
// those in staged. The load state cannot be restored this way, so its test runs through
// fresh::run.
struct Staged {
  VM* vm;
  uint8_t level;
  uint64_t ticks;
  std::string text;
  uint64_t len;
};
std::vector<Staged> staged;
}  // namespace

// Text is copied into a std::string, so an entry does not depend on how long the logger's buffer
// lives.
void vm_log_buffer_append(VM* vm, uint8_t level, uint64_t ticks, const char* text, uint64_t len) {
  staged.push_back({vm, level, ticks, text, len});
}

namespace {

const std::string ESC = "\x1b";
const std::string RESET = ESC + "[0m";

// Every test starts its counter here and prints its first line before moving
// it, so the process-wide time base is this value whichever test prints first.
constexpr uint64_t BASE = 1000000;

// ticks is the distance from the time base, not the raw counter, and name must come padded to five
// characters, such as "WARN ".
std::string line(const std::string& colour, const std::string& name, uint64_t ticks,
                 const std::string& msg) {
  return ESC + colour + "[ROZAZ][" + name + "] " + RESET + "[VURUDID: " + std::to_string(ticks) +
         "] " + msg + "\r\n";
}

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    console_serial_init(0);
    console_set_tag_name(nullptr);
    fake::set_counter(BASE);
    fake::uart_clear();
    klog_set_level(LOG_INFO);
    staged.clear();
  }
  std::string out() const { return fake::uart_output(); }
};

TEST_F(Logger, EachLevelHasItsColourAndName) {
  struct Case {
    int32_t level;
    const char* colour;
    const char* name;
  } cases[] = {
      {LOG_ERROR, "[31m", "ERROR"}, {LOG_WARN, "[33m", "WARN "}, {LOG_INFO, "[32m", "INFO "},
      {LOG_TEST, "[35m", "TEST "},  {LOG_DEBUG, "[34m", "DEBUG"},
  };
  klog_set_level(LOG_DEBUG);
  // This line pins the time base at BASE when the test runs alone; otherwise the first case would
  // stamp 0 instead of 17.
  log_message(LOG_INFO, "first");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::uart_clear();
    fake::advance_counter(17);
    // 2^40 does not fit in 32 bits, so a formatter that drops the upper half would print 0.
    log_message(c.level, "v=%d %s %llu", -42, "ok", static_cast<uint64_t>(1) << 40);
    // The case's index comes from its address, so c must be a reference; ERROR, index 0, expects
    // 17 and DEBUG, index 4, expects 85.
    uint64_t ticks = 17 * static_cast<uint64_t>(&c - cases + 1);
    EXPECT_EQ(out(), line(c.colour, c.name, ticks, "v=-42 ok 1099511627776"));
  }
}

TEST_F(Logger, StampCountsTicksFromTheFirstPrintedLine) {
  log_message(LOG_INFO, "a");
  fake::advance_counter(62500000);
  fake::uart_clear();
  log_message(LOG_WARN, "b");
  EXPECT_EQ(out(), line("[33m", "WARN ", 62500000, "b"));
}

TEST_F(Logger, ThresholdIsSignedAndLevelsOutsideTheTablePrintAsError) {
  EXPECT_EQ(klog_get_level(), LOG_INFO);

  log_message(LOG_DEBUG, "debug");
  log_message(LOG_TEST, "test");
  EXPECT_EQ(out(), "");

  // A negative level passes any threshold of 0 or more.
  log_message(-1, "neg");
  EXPECT_EQ(out(), line("[31m", "ERROR", 0, "neg"));

  fake::uart_clear();
  klog_set_level(LOG_DEBUG);
  // The raw level is compared before it is mapped to ERROR: 7 lies above LOG_DEBUG and is dropped
  // here, yet prints as ERROR once the threshold is 9.
  log_message(7, "seven");
  EXPECT_EQ(out(), "");

  klog_set_level(9);
  EXPECT_EQ(klog_get_level(), 9);
  log_message(7, "seven");
  EXPECT_EQ(out(), line("[31m", "ERROR", 0, "seven"));

  // A negative threshold silences even ERROR.
  fake::uart_clear();
  klog_set_level(-1);
  log_message(LOG_ERROR, "e");
  EXPECT_EQ(out(), "");
}

TEST_F(Logger, NullFormatPrintsNothing) {
  log_message(LOG_ERROR, nullptr);
  EXPECT_EQ(out(), "");
}

TEST_F(Logger, MessageIsCutTo63Characters) {
  std::string hundred;
  // Digits repeat by position, so a cut that is off by one shows: the 63rd character is '2'.
  for (int i = 0; i < 100; i++) hundred.push_back(static_cast<char>('0' + i % 10));
  log_message(LOG_INFO, "%s", hundred.c_str());
  EXPECT_EQ(out(), line("[32m", "INFO ", 0, hundred.substr(0, 63)));

  fake::uart_clear();
  log_message(LOG_INFO, hundred.c_str());
  EXPECT_EQ(out(), line("[32m", "INFO ", 0, hundred.substr(0, 63)));
}

TEST_F(Logger, LineTagStandsInFrontOfTheLine) {
  console_set_tag_name("Hera");
  log_message(LOG_INFO, "tagged");
  console_set_tag_name(nullptr);
  const std::string body = line("[32m", "INFO ", 0, "tagged");
  // Guards the subtractions below, which are unsigned and would wrap if the output were shorter
  // than the body.
  ASSERT_GT(out().size(), body.size());
  EXPECT_NE(out().substr(0, out().size() - body.size()).find("[Hera]"), std::string::npos);
  EXPECT_EQ(out().substr(out().size() - body.size()), body);
}

TEST_F(Logger, PrintedLinesGoToTheInterpretingVm) {
  auto vm_record = std::make_unique<VM>();
  VM* vm = vm_record.get();

  log_message(LOG_INFO, "no vm");
  EXPECT_TRUE(staged.empty());

  VM* previous = vm_interpret_enter(vm);
  fake::advance_counter(5);
  log_message(LOG_WARN, "w %d", 3);
  log_message(LOG_DEBUG, "below threshold");
  klog_set_level(9);
  std::string long_text(80, 'z');
  log_message(8, "%s", long_text.c_str());
  klog_test_result("case", KLOG_PASS);
  vm_interpret_leave(previous);
  log_message(LOG_INFO, "after the line");

  // The WARN line and the level 8 line count. The DEBUG line was stopped by the threshold, a test
  // result is not staged, and the other two lines were logged with no VM interpreting.
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].vm, vm);
  EXPECT_EQ(staged[0].level, LOG_WARN);
  EXPECT_EQ(staged[0].ticks, 5u);
  EXPECT_EQ(staged[0].text, "w 3");
  EXPECT_EQ(staged[0].len, 3u);
  EXPECT_EQ(staged[1].level, LOG_ERROR);  // out-of-table level staged as ERROR
  EXPECT_EQ(staged[1].text, long_text.substr(0, 63));
  EXPECT_EQ(staged[1].len, 63u);
}

// A VM's own threshold (a child's LOG-LEVEL!) adds the lines logged while it
// is interpreted and never hides one the kernel's threshold lets through.
TEST_F(Logger, AnInterpretingVmsOwnThresholdOnlyAddsLines) {
  auto vm_record = std::make_unique<VM>();
  VM* vm = vm_record.get();
  klog_set_level(LOG_WARN);
  // A line prints if the kernel's WARN or the VM's own threshold lets it through: with own ERROR a
  // WARN line still prints, while with own INFO a DEBUG line fails both.
  const struct {
    uint8_t own;
    int32_t level;       // the VM's own threshold
    int32_t line_level;  // the line logged
    bool printed;
  } cases[] = {
      {0, 0, LOG_INFO, false}, {1, LOG_DEBUG, LOG_DEBUG, true}, {1, LOG_INFO, LOG_DEBUG, false},
      {1, LOG_ERROR, LOG_WARN, true}, {1, LOG_INFO, LOG_INFO, true},
  };
  for (const auto& c : cases) {
    vm->log_threshold.own = c.own;
    vm->log_threshold.level = c.level;
    fake::uart_clear();
    VM* previous = vm_interpret_enter(vm);
    log_message(c.line_level, "line");
    vm_interpret_leave(previous);
    EXPECT_EQ(out().find("line") != std::string::npos, c.printed) << int(c.own) << " " << c.level << " " << c.line_level;
  }
  // Outside the VM's line its threshold does not count.
  fake::uart_clear();
  vm->log_threshold = {1, LOG_DEBUG};
  log_message(LOG_DEBUG, "nobody asked");
  EXPECT_EQ(out(), "");
}

TEST_F(Logger, TestResultLines) {
  struct Case {
    int32_t result;
    std::string verdict;
  } cases[] = {
      {KLOG_PASS, ESC + "[32mPASS"},
      {KLOG_FAIL, ESC + "[31mFAIL"},
      {KLOG_SKIP, ESC + "[33mSKIP"},
      {3, ESC + "[0m????"},
      {-1, ESC + "[0m????"},
  };
  klog_set_level(LOG_TEST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    fake::uart_clear();
    klog_test_result("dup-word", c.result);
    EXPECT_EQ(out(), ESC + "[35m[ROZAZ][TEST ] " + RESET + "Testing dup-word ... " + c.verdict +
                         RESET + "\r\n");
  }

  fake::uart_clear();
  klog_test_result(nullptr, KLOG_FAIL);
  // The null name was refused while LOG_TEST lines could print; from here the name is fine and the
  // threshold alone must silence the FAIL.
  klog_set_level(LOG_INFO);
  klog_test_result("dup-word", KLOG_FAIL);
  EXPECT_EQ(out(), "");
}

// The logger's load state: threshold INFO and no time base yet.
TEST(LoggerFromLoad, TimeBaseStartsAtTheFirstPrintedLine) {
  fresh::run([] {
    console_serial_init(0);
    fake::uart_clear();
    EXPECT_EQ(klog_get_level(), LOG_INFO);
    klog_set_level(LOG_WARN);
    fake::set_counter(5000);
    // Dropped lines must not start the time base: if this one did, the first printed line would
    // stamp 300 instead of 0.
    log_message(LOG_INFO, "info");
    log_message(LOG_DEBUG, "debug");
    EXPECT_EQ(fake::uart_output(), "");
    fake::advance_counter(300);
    log_message(LOG_WARN, "first");
    fake::advance_counter(1234);
    log_message(LOG_ERROR, "second");
    EXPECT_EQ(fake::uart_output(),
              line("[33m", "WARN ", 0, "first") + line("[31m", "ERROR", 1234, "second"));
  });
}

}  // namespace
