// The VM state stack: frames saved and restored in order, growth from 8 to 16
// frames, a pop with nothing pushed, and a push that could not allocate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drevalcore/mm/kheap.h"
#include "fixtures/vm_session.h"
#include "forth/vm_state_stack.h"

namespace {

struct Regs {
  int32_t rsp;
  uint32_t exit_flag;
  int32_t colon_depth;
  bool operator==(const Regs&) const = default;
};

Regs regs(const VM& vm) { return Regs{vm.rsp, vm.exit_flag, vm.colon_depth}; }
void set_regs(VM& vm, Regs r) {
  vm.rsp = r.rsp;
  vm.exit_flag = r.exit_flag;
  vm.colon_depth = r.colon_depth;
}
Regs frame_regs(int32_t i) { return Regs{10 * i + 1, static_cast<uint32_t>(i & 1), i + 2}; }

class StateStack : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    klog_set_level(LOG_WARN);
    fake::uart_clear();
    vm_ = std::make_unique<VM>();
  }
  void TearDown() override { vm_state_stack_free(vm_.get()); }
  VM& vm() { return *vm_; }

 private:
  std::unique_ptr<VM> vm_;
};

TEST_F(StateStack, NineNestedPushesGrowTheArrayAndPopsRestoreEachCaller) {
  for (int32_t i = 0; i < 9; i++) {
    set_regs(vm(), frame_regs(i));
    EXPECT_EQ(vm_state_push(&vm()), 1) << i;
    EXPECT_EQ(vm().state_stack.capacity, i < 8 ? 8 : 16) << i;
    set_regs(vm(), Regs{-7, 1, 99});  // the nested run clobbers them
  }
  EXPECT_EQ(vm().state_stack.depth, 9);
  EXPECT_EQ(vm().state_stack.deepest, 9);
  for (int32_t i = 8; i >= 0; i--) {
    vm_state_pop(&vm());
    EXPECT_EQ(regs(vm()), frame_regs(i)) << i;
    set_regs(vm(), Regs{-7, 1, 99});
  }
  EXPECT_EQ(vm().state_stack.depth, 0);
  EXPECT_EQ(vm().state_stack.deepest, 9);  // the high-water mark stays
}

TEST_F(StateStack, PopAtDepthZeroChangesNothing) {
  set_regs(vm(), Regs{3, 1, 4});
  vm_state_pop(&vm());
  EXPECT_EQ(regs(vm()), (Regs{3, 1, 4}));
  EXPECT_EQ(vm().state_stack.depth, 0);
  EXPECT_EQ(vm().state_stack.frames, nullptr);

  // After a balanced pair, one extra pop is still a no-op.
  vm_state_push(&vm());
  vm_state_pop(&vm());
  set_regs(vm(), Regs{5, 0, 6});
  vm_state_pop(&vm());
  EXPECT_EQ(regs(vm()), (Regs{5, 0, 6}));
}

// Takes every block the kernel heap can give, largest first.
std::vector<void*> exhaust_heap() {
  std::vector<void*> blocks;
  for (uint64_t size = 1ull << 22; size >= 16; size >>= 2)
    while (void* p = kmalloc(size)) blocks.push_back(p);
  return blocks;
}

TEST_F(StateStack, FailedGrowthIsLoggedAndItsPopRestoresNothing) {
  for (int32_t i = 0; i < 8; i++) {
    set_regs(vm(), frame_regs(i));
    ASSERT_EQ(vm_state_push(&vm()), 1);
  }
  std::vector<void*> blocks = exhaust_heap();
  fake::uart_clear();
  set_regs(vm(), Regs{111, 1, 222});
  EXPECT_EQ(vm_state_push(&vm()), 0);  // 8 -> 16 cannot be allocated
  EXPECT_EQ(vm_state_push(&vm()), 0);  // nested deeper: unsaved as well
  std::string out = vmtest::normalise(fake::uart_output());
  for (void* p : blocks) kfree(p);
  EXPECT_NE(out.find("vm_state_push: allocation failed at depth 8"), std::string::npos) << out;
  EXPECT_EQ(vm().state_stack.depth, 8);
  EXPECT_EQ(vm().state_stack.capacity, 8);

  // The two unsaved pushes pop without restoring anything ...
  set_regs(vm(), Regs{333, 0, 444});
  vm_state_pop(&vm());
  vm_state_pop(&vm());
  EXPECT_EQ(regs(vm()), (Regs{333, 0, 444}));
  // ... and the next pop restores the newest frame that was saved.
  vm_state_pop(&vm());
  EXPECT_EQ(regs(vm()), frame_regs(7));

  // With memory back, pushing grows the array again.
  EXPECT_EQ(vm_state_push(&vm()), 1);
  EXPECT_EQ(vm_state_push(&vm()), 1);
  EXPECT_EQ(vm().state_stack.capacity, 16);
  EXPECT_EQ(vm().state_stack.deepest, 9);
}

TEST_F(StateStack, DestroyingTheVmReleasesTheFrames) {
  VM* v = new VM;
  ASSERT_EQ(vm_init(v, vmtest::test_host()), 0);
  uint64_t before = kheap_stats().used;
  for (int32_t i = 0; i < 20; i++) vm_state_push(v);
  EXPECT_GT(kheap_stats().used, before);
  vm_destroy(v);
  EXPECT_EQ(v->state_stack.frames, nullptr);
  EXPECT_EQ(v->state_stack.depth, 0);
  delete v;
  // vm_destroy gave back everything, frames included.
  VM* w = new VM;
  ASSERT_EQ(vm_init(w, vmtest::test_host()), 0);
  uint64_t with_vm = kheap_stats().used;
  vm_destroy(w);
  delete w;
  EXPECT_EQ(with_vm, before);
}

}  // namespace
