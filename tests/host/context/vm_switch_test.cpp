// Cooperative switching between VMs on their own native stacks, with the host
// versions of the context primitives: a fresh VM context runs its body on its
// stack and yields back; a second switch resumes it where it yielded; switches
// that cannot be resumed are refused and change nothing; a body run on a
// VM's native stack really runs there and returns.
#include <gtest/gtest.h>

#include "drevalcore/vm/context/vm_arena.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "fixtures/vm_session.h"

namespace {

bool on_stack(const VM* vm, uint64_t addr) {
  auto lo = reinterpret_cast<uint64_t>(vm->native_stack.base) + 4096;
  auto hi = reinterpret_cast<uint64_t>(vm->native_stack.top);
  return lo <= addr && addr < hi;
}

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : sessions_) {
      s = std::make_unique<vmtest::Session>();
      ASSERT_EQ(dv_vm_native_stack_alloc(&s->vm()->native_stack), 0);
    }
    vm_set_current(a());
  }
  void TearDown() override {
    vm_set_current(nullptr);
    for (auto& s : sessions_) dv_vm_native_stack_free(&s->vm()->native_stack);
  }
  VM* a() { return sessions_[0]->vm(); }
  VM* b() { return sessions_[1]->vm(); }
  VM* c() { return sessions_[2]->vm(); }
  std::unique_ptr<vmtest::Session> sessions_[3];
};

TEST_F(Switch, FreshContextYieldsBackAndIsResumedWhereItYielded) {
  ASSERT_EQ(b()->saved_context, nullptr);
  EXPECT_EQ(vm_switch_to(a(), b(), 1), 0);
  // b ran its body on its own stack and is suspended there, yielded to a.
  EXPECT_EQ(vm_current(), a());
  EXPECT_EQ(b()->return_to, a());
  ASSERT_NE(b()->saved_context, nullptr);
  EXPECT_TRUE(on_stack(b(), reinterpret_cast<uint64_t>(b()->saved_context)));
  EXPECT_EQ(a()->saved_context, nullptr);  // a runs again
  void* yielded_at = b()->saved_context;

  // Resumed, b goes round its loop once and yields at the same place.
  EXPECT_EQ(vm_preempt_switch(a(), b()), 0);
  EXPECT_EQ(b()->saved_context, yielded_at);

  // Another VM in between does not disturb b's suspended context.
  EXPECT_EQ(vm_switch_to(a(), c(), 1), 0);
  EXPECT_EQ(c()->return_to, a());
  EXPECT_TRUE(on_stack(c(), reinterpret_cast<uint64_t>(c()->saved_context)));
  EXPECT_EQ(b()->saved_context, yielded_at);
  for (int i = 0; i < 100; i++) ASSERT_EQ(vm_switch_to(a(), i % 2 ? b() : c(), 1), 0);
  EXPECT_EQ(b()->saved_context, yielded_at);
  EXPECT_EQ(vm_current(), a());

  // The VMs still interpret normally after all that switching.
  vmtest::Result r = sessions_[1]->run("2 3 +");
  EXPECT_EQ(r.stack, std::vector<Cell>{5});
  EXPECT_FALSE(r.error);
}

TEST_F(Switch, RefusedSwitchesChangeNothing) {
  VmNativeStack saved = b()->native_stack;
  b()->native_stack = VmNativeStack{};
  EXPECT_EQ(vm_switch_to(a(), b(), 1), -1);  // target without a native stack
  EXPECT_EQ(b()->return_to, nullptr);
  EXPECT_EQ(b()->saved_context, nullptr);
  EXPECT_EQ(vm_switch_to(b(), a(), 1), -1);  // from a VM that could never be resumed
  EXPECT_EQ(a()->return_to, nullptr);
  b()->native_stack = saved;

  EXPECT_EQ(vm_switch_to(a(), a(), 1), -1);
  EXPECT_EQ(vm_switch_to(nullptr, b(), 1), -1);
  EXPECT_EQ(vm_switch_to(a(), nullptr, 1), -1);
  EXPECT_EQ(b()->saved_context, nullptr);
  EXPECT_EQ(vm_current(), a());
}

TEST_F(Switch, PreemptionPointWithoutAPendingRequest) {
  EXPECT_FALSE(vm_switch_requested());
  EXPECT_EQ(vm_preempt_point(a()), 0);
  EXPECT_EQ(vm_preempt_point(nullptr), 0);
  EXPECT_EQ(vm_current(), a());
}

VM* body_vm = nullptr;
uint64_t body_local = 0;
int body_runs = 0;
void body(VM* vm) {
  int local = 0;
  body_vm = vm;
  body_local = reinterpret_cast<uint64_t>(&local);
  body_runs++;
  vm_interpret(vm, "DEFER D : R D ; ' R IS D R");  // nests until the VM's limit
}

TEST_F(Switch, BodyRunsOnTheNativeStackAndReturns) {
  body_runs = 0;
  vm_run_on_native_stack(a(), body);
  EXPECT_EQ(body_runs, 1);
  EXPECT_EQ(body_vm, a());
  EXPECT_TRUE(on_stack(a(), body_local));
  EXPECT_TRUE(a()->error);  // the recursion ended with the nesting error, not a crash
  a()->error = 0;

  vm_run_on_native_stack(a(), body);  // a second run starts afresh
  EXPECT_EQ(body_runs, 2);
  a()->error = 0;

  VmNativeStack saved = b()->native_stack;
  b()->native_stack = VmNativeStack{};
  int here = 0;
  vm_run_on_native_stack(b(), body);  // no native stack: runs right here
  EXPECT_EQ(body_runs, 3);
  EXPECT_LT(body_local, reinterpret_cast<uint64_t>(&here));
  EXPECT_FALSE(on_stack(a(), body_local));
  b()->native_stack = saved;
  b()->error = 0;
}

}  // namespace
