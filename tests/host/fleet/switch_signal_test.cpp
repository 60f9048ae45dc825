// Switch signals: the tick's threshold of 50, ready-only choice, the lowest
// slot winning ties, removal shifting slots and clearing a pending target,
// idempotent adds, a full table, the running VM without a slot, and the
// switch bookkeeping the foreground reports; and ticks that arrive (as a
// host signal standing in for the timer interrupt) while the foreground
// shifts slots: none is lost and none sees a slot half moved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "fakes/fake_mmio.h"
#include "forth/vm.h"
#include "fixtures/vm_session.h"

namespace {

constexpr VmId A{0, 0};  // Hera, the running VM
constexpr VmId B{0x4000, 0x8000000000000001ull};
constexpr VmId C{0x4000, 0x8000000000000002ull};
constexpr VmId D{0x4000, 0x8000000000000003ull};

VM running_vm;  // only its identity is read

class SwitchSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    fake::uart_clear();
    ASSERT_EQ(switch_signal_init_slots(4), 0);
    running_vm.identity = A;
    vm_set_current(&running_vm);
    ASSERT_EQ(switch_signal_add(A), 0);
    ASSERT_EQ(switch_signal_add(B), 1);
    ASSERT_EQ(switch_signal_add(C), 2);
  }
  void TearDown() override { vm_set_current(nullptr); }
  static void ticks(int n) {
    for (int i = 0; i < n; i++) switch_signal_tick();
  }
  static bool pending() { return vm_switch_requested(); }
};

TEST(SwitchSignalInit, PrintsItsLineAndRefusesNoCapacity) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  console_set_tag_name(nullptr);
  fake::uart_clear();
  ASSERT_EQ(switch_signal_init_slots(7), 0);
  EXPECT_EQ(fake::uart_output(), "Switch-signal: 7 slots\r\n");
  EXPECT_EQ(switch_signal_capacity(), 7u);
  EXPECT_EQ(switch_signal_count(), 0u);
  EXPECT_EQ(switch_signal_current_slot(), -1);

  fake::uart_clear();
  EXPECT_EQ(switch_signal_init_slots(0), -1);
  EXPECT_EQ(fake::uart_output(), "");
  EXPECT_EQ(switch_signal_add(A), -1);  // no table: nothing can be added
}

TEST_F(SwitchSignals, ReadyVmIsChosenAtFiftyTicksNotFortyNine) {
  EXPECT_EQ(switch_signal_mark_ready(B), 1);
  ticks(49);
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 49u);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), vm_id_none()));

  EXPECT_EQ(switch_signal_tick(), 0);  // the running VM's slot
  EXPECT_TRUE(pending());
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), B));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), vm_id_none()));

  // The running VM's slot is reset on every tick; the others keep ageing.
  EXPECT_EQ(switch_signal_ticks_of_vm(A), 0u);
  EXPECT_EQ(switch_signal_ticks_of_vm(C), 50u);
  EXPECT_EQ(switch_signal_current_slot(), 0);
  EXPECT_EQ(switch_signal_ticks_since_switch(), 50u);
}

TEST_F(SwitchSignals, VmNeverMarkedReadyIsNeverChosen) {
  ticks(5000);
  EXPECT_FALSE(pending());
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 5000u);
  // Marking the running VM ready does not make it a target either: its tick clears it.
  switch_signal_mark_ready(A);
  ticks(100);
  EXPECT_FALSE(pending());
}

TEST_F(SwitchSignals, LowerSlotWinsAndTheOtherFollowsOnceTaken) {
  switch_signal_mark_ready(C);
  switch_signal_mark_ready(B);
  ticks(50);
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), B));
  switch_signal_ran(B);  // the foreground switched to B and came back
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 0u);
  switch_signal_tick();
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), C));

  // A target stays pending even when another VM becomes due meanwhile.
  switch_signal_ran(C);
  switch_signal_mark_ready(B);
  switch_signal_mark_ready(C);
  ticks(60);
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), B));
}

TEST_F(SwitchSignals, RanClearsTheSlotAndCountsTheSwitch) {
  switch_signal_mark_ready(B);
  ticks(10);
  EXPECT_EQ(switch_signal_switch_count(), 0u);
  EXPECT_EQ(switch_signal_ran(B), 1);
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 0u);
  EXPECT_EQ(switch_signal_switch_count(), 1u);
  EXPECT_EQ(switch_signal_ticks_since_switch(), 0u);
  ticks(60);
  EXPECT_FALSE(pending());  // its ready flag went with the switch
  // A VM without a slot still counts as a switch.
  EXPECT_EQ(switch_signal_ran(D), -1);
  EXPECT_EQ(switch_signal_switch_count(), 2u);
  EXPECT_EQ(switch_signal_mark_ready(D), -1);
}

TEST_F(SwitchSignals, RemovingThePendingTargetClearsIt) {
  switch_signal_mark_ready(B);
  ticks(50);
  ASSERT_TRUE(pending());
  EXPECT_EQ(switch_signal_remove(B), 0);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), vm_id_none()));
  EXPECT_EQ(switch_signal_remove(B), -1);
}

TEST_F(SwitchSignals, RemovalShiftsLaterSlotsDownWithTheirCounters) {
  ASSERT_EQ(switch_signal_add(D), 3);
  switch_signal_mark_ready(C);
  ticks(20);
  switch_signal_mark_ready(D);
  // A pending target other than the removed id stays pending.
  ticks(30);
  ASSERT_TRUE(pending());
  EXPECT_EQ(switch_signal_remove(B), 0);
  EXPECT_TRUE(pending());
  EXPECT_EQ(switch_signal_count(), 3u);
  EXPECT_EQ(switch_signal_find(C), 1);
  EXPECT_EQ(switch_signal_find(D), 2);
  EXPECT_EQ(switch_signal_find(B), -1);
  EXPECT_EQ(switch_signal_ticks_of_slot(1), 50u);
  EXPECT_EQ(switch_signal_ticks_of_slot(2), 50u);
  EXPECT_EQ(switch_signal_ticks_of_slot(3), 0u);  // no longer used
  EXPECT_EQ(switch_signal_ticks_of_slot(-1), 0u);
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), C));
  switch_signal_ran(C);
  // The moved ready flag went along: D is next.
  switch_signal_tick();
  EXPECT_TRUE(vm_id_equal(switch_signal_take_pending(), D));
}

TEST_F(SwitchSignals, AddIsIdempotentAndAFullTableRefuses) {
  switch_signal_mark_ready(B);
  ticks(7);
  EXPECT_EQ(switch_signal_add(B), 1);
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 7u);  // counters untouched
  EXPECT_EQ(switch_signal_add(D), 3);
  EXPECT_EQ(switch_signal_add(VmId{1, 1}), -1);
  EXPECT_EQ(switch_signal_count(), 4u);
  // The slot freed by a removal can be used again.
  EXPECT_EQ(switch_signal_remove(A), 0);
  EXPECT_EQ(switch_signal_add(VmId{1, 1}), 3);
  EXPECT_EQ(switch_signal_ticks_of_slot(3), 0u);
}

TEST_F(SwitchSignals, TicksChangeNothingWhileTheRunningVmHasNoSlot) {
  switch_signal_mark_ready(B);
  ticks(3);
  running_vm.identity = D;
  EXPECT_EQ(switch_signal_tick(), -1);
  ticks(100);
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 3u);
  EXPECT_EQ(switch_signal_ticks_since_switch(), 3u);
  EXPECT_FALSE(pending());
  vm_set_current(nullptr);
  EXPECT_EQ(switch_signal_tick(), -1);
  EXPECT_EQ(switch_signal_ticks_of_vm(B), 3u);
  // Another VM running: its slot is the current one and Hera's ages.
  running_vm.identity = C;
  vm_set_current(&running_vm);
  EXPECT_EQ(switch_signal_tick(), 2);
  EXPECT_EQ(switch_signal_current_slot(), 2);
  EXPECT_EQ(switch_signal_ticks_of_vm(A), 1u);
}

volatile sig_atomic_t signalled_ticks = 0;

void on_alarm(int) {
  switch_signal_tick();
  signalled_ticks = signalled_ticks + 1;
}

TEST(SwitchSignalShield, TicksDuringShiftsAreNeitherLostNorTorn) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  fake::uart_clear();
  constexpr uint32_t FILLERS = 150;
  ASSERT_EQ(switch_signal_init_slots(FILLERS + 2), 0);
  ASSERT_EQ(switch_signal_add(A), 0);
  running_vm.identity = A;
  vm_set_current(&running_vm);

  struct sigaction sa = {};
  sa.sa_handler = on_alarm;
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  itimerval every{{0, 50}, {0, 50}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

  // Each tracked slot's age must lie between the ticks seen after its add and
  // the ticks seen before it (a tick held back during the add runs once the
  // add is done, so it may count too).
  struct Tracked {
    VmId id;
    sig_atomic_t before_add, after_add;
  };
  auto check = [](const Tracked& t) {
    sig_atomic_t seen = signalled_ticks;
    uint32_t aged = switch_signal_ticks_of_vm(t.id);
    EXPECT_GE(aged, static_cast<uint32_t>(seen - t.after_add));
    EXPECT_LE(aged, static_cast<uint32_t>(signalled_ticks - t.before_add));
    return aged >= static_cast<uint32_t>(seen - t.after_add);
  };
  Tracked tracked[FILLERS + 1];
  uint64_t moved = 0;
  for (int round = 0; round < 60; round++) {
    // [A, fillers..., B]; removing from the front shifts every later slot.
    switch_signal_remove(B);
    for (uint32_t f = 0; f <= FILLERS; f++) {
      VmId id = f < FILLERS ? VmId{7, f} : B;
      tracked[f].id = id;
      tracked[f].before_add = signalled_ticks;
      ASSERT_EQ(switch_signal_add(id), static_cast<int32_t>(f) + 1);
      tracked[f].after_add = signalled_ticks;
    }
    for (uint32_t f = 0; f < FILLERS; f++) {
      ASSERT_TRUE(check(tracked[f])) << "round " << round << " slot " << f;
      switch_signal_remove(tracked[f].id);
      moved += FILLERS - f;
    }
    ASSERT_TRUE(check(tracked[FILLERS]));
    ASSERT_EQ(switch_signal_find(B), 1);
    ASSERT_EQ(switch_signal_count(), 2u);
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_DFL);
  vm_set_current(nullptr);
  EXPECT_GT(signalled_ticks, 100) << "the alarm should have fired during the shifts";
  EXPECT_GT(moved, 0u);
}

}  // namespace
