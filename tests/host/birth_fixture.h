// Test support for births: one process-wide fleet (Hera, the Stadium and its
// sessions, switch signals, kernel-Zedaru channels, the VM registry, the run
// log and the birth hooks) and small capsule images built in memory with the
// right XXH64 hashes.
//
// Every test starts from a fleet in which only Hera is alive: TearDown kills
// every other VM. Quota slots are never given back, so later births may lack
// a Stadium cell; nothing here relies on one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capsule_birth.h"
#include "capsule_console.h"
#include "capsule_hooks.h"
#include "drevalcore/capsule.h"
#include "drevalcore/console.h"
#include "drevalcore/vm/kernel_zedaru.h"
#include "drevalcore/vm/kernel_zedaru_channels.h"
#include "drevalcore/vm/switch_signal.h"
#include "drevalcore/vm/vm_registry.h"
#include "drevalcore/xxh64.h"
#include "fakes/fake_mmio.h"
#include "hera_boot.h"
#include "stadium.h"
#include "vm.h"
#include "vm_session.h"

namespace birthtest {

struct TestCapsule {
  std::string name;
  std::string payload;
  uint32_t flags = FLAG_ACTIVE | FLAG_PRODUCTION;
  bool wrong_hash = false;  // store a hash that does not match the payload
};

// A capsule image: directory, descriptors, name slots and arena.
struct TestImage {
  std::vector<uint8_t> arena;
  std::vector<CapsuleDescriptor> descs;
  std::vector<CapsuleName> names;
  CapsuleDirectory dir{};

  explicit TestImage(const std::vector<TestCapsule>& capsules) {
    for (const TestCapsule& c : capsules) {
      CapsuleDescriptor d{};
      d.magic = CAPS;
      d.hash_algorithm = CAPSULE_HASH_XXH64;
      d.payload_offset = arena.size();
      d.payload_length = c.payload.size();
      uint64_t h = xxh64(c.payload.data(), c.payload.size(), 0);
      if (c.wrong_hash) h ^= 1;
      d.id = d.hash = h;
      d.flags = c.flags;
      arena.insert(arena.end(), c.payload.begin(), c.payload.end());
      descs.push_back(d);
      CapsuleName n{};
      std::strncpy(n.name, c.name.c_str(), sizeof n.name - 1);
      names.push_back(n);
    }
    arena.push_back(0);  // never empty, so the arena pointer is never null
    dir.magic = CAPD;
    dir.arena = arena.data();
    dir.arena_size = arena.size();
    dir.count = static_cast<uint32_t>(descs.size());
    dir.capacity = dir.count;
    dir.count_again = dir.count;
  }
  const CapsuleDescriptor& desc(size_t i) const { return descs[i]; }
  int32_t birth(const char* name, VmId* id, VM** vm, int32_t skip_signature = 1) const {
    return capsule_birth_baby(name, &dir, descs.data(), names.data(), arena.data(), vm_id_mama(), skip_signature, id,
                              vm);
  }
};

inline std::string hex16(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}
inline std::string id_text(VmId id) { return hex16(id.lo) + "-" + hex16(id.hi); }

// Hera and the services a birth uses, made once per process.
inline VM* fleet() {
  static VM* hera = [] {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    klog_set_level(LOG_WARN);
    VM* h = vm_hera();
    EXPECT_EQ(vm_init(h, vmtest::test_host()), 0);
    h->error = 0;
    h->identity = vm_id_mama();
    vm_mark_bootstrap_complete(h);
    EXPECT_EQ(stadium_init_boot(), 0);
    EXPECT_EQ(session_table_init(), 0);
    stadium_seat_hera();
    switch_signal_init();
    kh_channels_init();
    kh_queues_init();
    capsule_vm_registry_init(h);
    capsule_hooks_install();
    run_log_init();
    return h;
  }();
  return hera;
}

class BirthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hera = fleet();
    capsule_hooks_install();
    console_redirect_set(nullptr);
    console_set_tag_name("Hera");
    fake::uart_clear();
  }
  void TearDown() override {
    capsule_vm_kill_all_nonmama();
    // As KILL does, forget the dead VMs' names so that the next test can use them.
    VmRecord r{};
    for (uint32_t i = 1; capsule_vm_lookup_index(i, &r) == 0; i++) capsule_vm_set_name(r.id, "");
    hera->error = 0;
    hera->dsp = -1;
  }
  std::string output() { return vmtest::normalise(fake::uart_output()); }
  VmRecord record(VmId id) {
    VmRecord r{};
    EXPECT_EQ(capsule_vm_lookup_id(id, &r), 0);
    return r;
  }
  VM* hera = nullptr;
};

inline bool has_word(VM* vm, const char* name) { return vm_find_word(vm, name, std::strlen(name)) != nullptr; }

}  // namespace birthtest
