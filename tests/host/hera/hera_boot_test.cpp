// Hera's bring-up on the host, over the real page allocator, heap, HAL and
// arena: the order of its report, the parity record it hands back, and the
// state Hera is left in.
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "hera/hera_boot.h"
#include "test_runner/test_common.h"
#include "fixtures/vm_session.h"

namespace {

TEST(HeraBoot, BringUpReportsInOrderAndLeavesHeraReady) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  fake::uart_clear();
  klog_set_level(LOG_INFO);

  ParityRecord r{};
  r.code = 99;
  EXPECT_EQ(vm_boot_hera(&r), 0);
  std::string out = vmtest::normalise(fake::uart_output());

  // The arena report, the POST line, the suite, the parity lines, the verdict.
  const char* order[] = {"VM arena allocated: 0x", "POST: Running comprehensive test suite...\n",
                         "FINAL TEST SUMMARY:\n", "PARITY:M7.1a word_count=", "PARITY:OK\n", "POST: PASSED\n",
                         "[HAL][exec] regions frozen:"};
  size_t at = 0;
  for (const char* piece : order) {
    size_t p = out.find(piece, at);
    EXPECT_NE(p, std::string::npos) << piece << "\n---\n" << out;
    if (p != std::string::npos) at = p;
  }
  // The suite's totals, as the parity record carries them.
  const TestTotals* t = test_totals();
  EXPECT_GT(t->run, 0u);
  char totals[128];
  snprintf(totals, sizeof totals, "PARITY:M7.1b tests=%u pass=%u fail=0 skip=%u err=0\n", t->run, t->passed, t->stubs);
  EXPECT_NE(out.find(totals), std::string::npos) << totals;

  VM* hera = vm_hera();
  EXPECT_EQ(reinterpret_cast<void*>(hera->memory), dv_vm_arena_memory());
  EXPECT_NE(hera->native_stack.base, nullptr);
  EXPECT_EQ(hera->bootstrap_complete, 1u);
  EXPECT_EQ(hera->identity.lo, 0u);
  EXPECT_EQ(hera->identity.hi, 0u);
  EXPECT_EQ(klog_get_level(), LOG_TEST);

  // The caller's record describes Hera's dictionary after the suite.
  ParityRecord now;
  parity_collect(hera, &now);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.hash, now.hash);
  EXPECT_EQ(r.word_count, now.word_count);
  EXPECT_EQ(r.here, now.here);
  EXPECT_EQ(r.latest_id, now.latest_id);
  EXPECT_EQ(r.tests, t->run);
  char line[128];
  snprintf(line, sizeof line, "PARITY:M7.1a word_count=%u here=0x%016llx latest_id=%u hash=0x%016llx\n",
           now.word_count, static_cast<unsigned long long>(now.here), now.latest_id,
           static_cast<unsigned long long>(now.hash));
  EXPECT_NE(out.find(line), std::string::npos) << line;

  // Hera interprets, and the RAM blocks the bring-up set up are there.
  hera->error = 0;
  vm_interpret(hera, "2 3 +");
  EXPECT_EQ(hera->error, 0u);
  EXPECT_EQ(hera->dsp, 0);
  EXPECT_EQ(hera->ds[0], 5);
  EXPECT_EQ(blk_lbn_valid(0), 1);
  EXPECT_EQ(blk_lbn_valid(2047), 1);
  klog_set_level(LOG_WARN);
}

}  // namespace
