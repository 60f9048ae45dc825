// The whole capsule catalogue in a Hera booted as the v3 start-up boots her
// (bring-up, RAM drive, Mama birth): every Forth capsule of the image outside
// the v4 system loads without a deferral, a failure or an error line, run the
// way users reach it (personalities born as VMs, the rest run in Hera by EXEC
// or CAPSULE-RUN), and each workload and experiment prints what it measured;
// the ones Hera runs load as well in a fresh VM born from them. Also the
// generated documents (the manifest table and the block map) and the block
// numbers read with the loader's own header rule.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capsule/capsule_birth.h"
#include "capsule/capsule_loader.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/ramdrive.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_channels.h"
#include "engine/stadium.h"
#include "fixtures/fleet_boot.h"
#include "fixtures/vm_session.h"
#include "hera/hera_boot.h"

namespace {

struct Image {
  const CapsuleDirectory* dir = capsule_get_directory();
  const CapsuleDescriptor* descs = capsule_get_descriptors();
  const CapsuleName* names = capsule_get_names();
  const uint8_t* arena = capsule_get_arena();
  const CapsuleDescriptor* find(const char* name) const { return capsule_find_by_name(dir, descs, names, name); }
  std::string text(const char* name) const {
    const CapsuleDescriptor* d = find(name);
    return d ? std::string(reinterpret_cast<const char*>(capsule_payload(d, arena)), d->payload_length) : "";
  }
};

// The console text without the learner's INFO lines, which a heartbeat
// may log in the middle of a capsule's line (the rest of that line then
// follows on a line of its own, under a fresh line tag).
std::string without_learner_lines(const std::string& text) {
  static const std::regex learner(R"(L8\[(TABLE|TELVARON)\]: [^\n]*\n(\[[^\]\n]*\] )?)");
  return std::regex_replace(text, learner, "");
}

// Hera booted, the RAM drive registered and the Mama capsule run, once.
std::string mama_output;
VM* booted_hera() {
  static VM* hera = [] {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    VM* h = fleettest::boot_hera();
    if (!h) return static_cast<VM*>(nullptr);
    static std::vector<uint8_t> area(RAMDRIVE_AREA_SIZE), drive(RAMDRIVE_BUFFER_SIZE);
    if (capsule_ramdrive_register(h, area.data(), area.size(), drive.data()) != 0) return static_cast<VM*>(nullptr);
    klog_set_level(LOG_INFO);
    fake::uart_clear();
    Image img;
    if (capsule_birth_mama(h, img.dir, img.descs, img.names, img.arena) != 0) return static_cast<VM*>(nullptr);
    mama_output = without_learner_lines(vmtest::normalise(fake::uart_output()));
    return h;
  }();
  return hera;
}

// The lines that mean a capsule did not load cleanly.
std::vector<std::string> bad_lines(const std::string& out) {
  static const std::regex bad(
      R"(\[CAPSULE\]|ERROR|UNKNOWN WORD|FAILED|MISMATCH|EXEC: failed|Stack underflow|compile-only|exceeds 1KB)");
  std::vector<std::string> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (std::regex_search(line, bad)) found.push_back(line);
    at = nl + 1;
  }
  return found;
}

enum class Way { Mama, Exec, Run, Birth };

// Every Forth capsule outside the v4 system, how users reach it, and a
// pattern of what it must print (empty: it prints nothing of its own).
struct Row {
  const char* name;
  Way way;
  const char* prints;
};
const Row CATALOGUE[] = {
    {"init.4th", Way::Mama, "EXEC: capsule 'lib\\.4th'"},
    {"ACL.4th", Way::Mama, "ACL: active\n"},
    {"vorn.4th", Way::Mama, "vorn: NOT activated -- no cert installed"},
    {"block-acl.4th", Way::Mama, ""},
    {"lib.4th", Way::Mama, ""},
    {"zizode:init.4th", Way::Birth, ""},
    {"artemis:init.4th", Way::Birth, ""},
    {"acl-std79.4th", Way::Birth, ""},
    {"sdk.4th", Way::Exec, ""},
    {"font.4th", Way::Exec, "font: TrueType text ready, size 20 \n"},
    {"user-font-demo.4th", Way::Exec, R"(user-font-demo: 4 lines sent to TTF-TEXT \(sizes 16 24 32 48\)\n)"},
    {"fabric.4th", Way::Exec, R"(fabric: 76 capsules, \d+ VM records\n)"},
    {"turtle.4th", Way::Exec, "turtle: no PLOT in this VM, the turtle moves without drawing\n"},
    {"doe.4th", Way::Exec, ""},
    {"doe-campaign.4th", Way::Run, "doe-campaign: 4 experiments, seeds 1 and 2, 2 runs each\n"},
    {"multiuser-doe.4th", Way::Run, "multiuser-doe: 3 users, one experiment each\n"},
    {"init-l8-stable.4th", Way::Birth, R"(init-l8-stable: (L8 mode \d+ applied|no L8 learner in this build, nothing set)\n)"},
    {"init-l8-volatile.4th", Way::Birth, R"(init-l8-volatile: (L8 mode \d+ applied|no L8 learner in this build, nothing set)\n)"},
    {"init-l8-temporal.4th", Way::Birth, R"(init-l8-temporal: (L8 mode \d+ applied|no L8 learner in this build, nothing set)\n)"},
    {"init-l8-diverse.4th", Way::Birth, R"(init-l8-diverse: (L8 mode \d+ applied|no L8 learner in this build, nothing set)\n)"},
    {"init-l8-transition.4th", Way::Birth, R"(init-l8-transition: (L8 mode \d+ applied|no L8 learner in this build, nothing set)\n)"},
    {"init-l8-omni.4th", Way::Birth, R"(init-l8-omni: (arm 63 forced, L8 mode \d+|no L8 learner in this build, nothing set))"},
    {"workload-0.4th", Way::Run, R"(workload-0: 100000 loop iterations, heat \+\d+, clock \+\d+\n)"},
    {"workload-1.4th", Way::Run, "workload-1: sum of squares 1\\.\\.2000 = 2668667000 ok\n"},
    {"workload-1-lite.4th", Way::Run, "workload-1-lite: sum of squares 1\\.\\.200 = 2686700 ok\n"},
    {"workload-2.4th", Way::Run, "workload-2: 3300 dictionary lookups, 3000 found\n"},
    {"workload-3.4th", Way::Run, R"(workload-3: 8 blocks written, 8 of 8 read back ok \(8192 bytes each way\)\n)"},
    {"workload-4.4th", Way::Run, "workload-4: 256000 bytes moved, compare ok\n"},
    {"workload-5.4th", Way::Run, ""},
    {"workload-5-lite.4th", Way::Run, R"(workload-5-lite: fib\(40\) = 102334155 ok\n)"},
    {"workload-6.4th", Way::Run, R"(workload-6: 4096 nested calls, depth 12, heat \+\d+\n)"},
    {"workload-7.4th", Way::Run, R"(workload-7: hot \+\d+ cold \+\d+\n.*Top 3 most frequently used words:)"},
    {"workload-8.4th", Way::Run, R"(workload-8: 1000 draws in 10 bins:( \d+){10} total 1000 ok\n)"},
    {"workload-9.4th", Way::Run, "workload-9: 1028 primes below 8192 ok\n"},
    {"workload-calib1.4th", Way::Run, R"(workload-calib1: 5000 calls, heat \+\d+, clock \+\d+\n)"},
};

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    hera = booted_hera();
    ASSERT_NE(hera, nullptr);
    klog_set_level(LOG_INFO);
  }
  void TearDown() override {
    capsule_vm_kill_all_nonmama();
    klog_set_level(LOG_WARN);
  }
  static std::string out() { return without_learner_lines(vmtest::normalise(fake::uart_output())); }
  VM* hera = nullptr;
  Image img;
};

TEST_F(Catalogue, EveryForthCapsuleLoadsCleanlyTheWayUsersReachIt) {
  // The table covers the image's Forth capsules outside v4, each once.
  std::set<std::string> listed;
  for (const Row& r : CATALOGUE) EXPECT_TRUE(listed.insert(r.name).second) << r.name;
  for (uint32_t i = 0; i < img.dir->count; i++) {
    std::string n = img.names[i].name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".4th") == 0 && n.rfind("v4:", 0) != 0) {
      EXPECT_EQ(listed.count(n), 1u) << n << " is not in the table";
    }
  }

  for (const Row& r : CATALOGUE) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(img.find(r.name), nullptr);
    std::string text;
    if (r.way == Way::Mama) {
      text = mama_output;
    } else {
      fake::uart_clear();
      int32_t depth = hera->dsp;
      int32_t rc = -1;
      if (r.way == Way::Exec) {
        rc = capsule_exec_by_name(hera, r.name, img.dir, img.descs, img.names, img.arena);
      } else if (r.way == Way::Run) {
        rc = capsule_run_experiment(hera, r.name, img.dir, img.descs, img.names, img.arena, nullptr);
      } else {
        VmId id{};
        VM* vm = nullptr;
        rc = capsule_birth_baby(r.name, img.dir, img.descs, img.names, img.arena, vm_id_mama(), 0, &id, &vm);
        if (rc == 0) {
          ASSERT_NE(vm, nullptr);
          EXPECT_EQ(vm->error, 0u);
          EXPECT_EQ(vm->dsp, -1) << "the personality left cells on its stack";
        }
        capsule_vm_kill_all_nonmama();  // the VM limit counts live VMs
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(hera->error, 0u);
      EXPECT_EQ(hera->dsp, depth) << "the capsule changed Hera's stack depth";
      hera->error = 0;
      hera->dsp = depth;
      text = out();
    }
    EXPECT_EQ(bad_lines(text), std::vector<std::string>{}) << text;
    if (*r.prints) {
      EXPECT_TRUE(std::regex_search(text, std::regex(r.prints))) << r.prints << "\n" << text;
    }
  }
}

// Each capsule that Hera runs loads as well in a fresh VM born from it,
// where Hera's capsule words (NAME>XT, CAPSULE-COUNT, ...) are missing: it
// depends on no capsule run before it and says what it cannot do there.
TEST_F(Catalogue, EachRunnableCapsuleAlsoLoadsInAFreshBornVm) {
  for (const Row& r : CATALOGUE) {
    if (r.way != Way::Exec && r.way != Way::Run) continue;
    SCOPED_TRACE(r.name);
    fake::uart_clear();
    VmId id{};
    VM* vm = nullptr;
    EXPECT_EQ(capsule_birth_baby(r.name, img.dir, img.descs, img.names, img.arena, vm_id_mama(), 0, &id, &vm), 0);
    std::string text = out();
    EXPECT_EQ(bad_lines(text), std::vector<std::string>{}) << text;
    if (vm) {
      EXPECT_EQ(vm->dsp, -1) << text;
    }
    capsule_vm_kill_all_nonmama();
  }
  // Where Hera's words are missing, the capsules say so.
  fake::uart_clear();
  ASSERT_EQ(capsule_birth_baby("fabric.4th", img.dir, img.descs, img.names, img.arena, vm_id_mama(), 0, nullptr,
                               nullptr),
            0);
  ASSERT_EQ(capsule_birth_baby("workload-2.4th", img.dir, img.descs, img.names, img.arena, vm_id_mama(), 0, nullptr,
                               nullptr),
            0);
  EXPECT_NE(out().find("fabric: the capsule words are Hera's, not in this VM\n"), std::string::npos) << out();
  EXPECT_NE(out().find("workload-2: NAME>XT is not in this VM, no lookups made\n"), std::string::npos) << out();
}

// A capsule run by CAPSULE-RUN with the index the catalogue gives reaches
// that capsule: its PARITY:RUN line carries that capsule's id.
TEST_F(Catalogue, CapsuleRunByIndexReachesTheNamedCapsule) {
  struct Case {
    int index;
    const char* name;
    const char* prints;
  } cases[] = {
      {7, "workload-3.4th", "workload-3: "},
      {12, "workload-calib1.4th", "workload-calib1: "},
      {68, "workload-0.4th", "workload-0: "},
      {75, "workload-6.4th", "workload-6: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::uart_clear();
    vm_interpret(hera, (std::to_string(c.index) + " CAPSULE-RUN").c_str());
    EXPECT_EQ(hera->error, 0u);
    hera->error = 0;
    char id[24];
    std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(img.find(c.name)->id));
    EXPECT_NE(out().find(std::string("capsule_id=") + id), std::string::npos) << out();
    EXPECT_NE(out().find(c.prints), std::string::npos) << out();
  }
  fake::uart_clear();
  vm_interpret(hera, "CAPSULE-COUNT . 13 CAPSULE@ CAPSULE-FLAGS@ . 76 CAPSULE@ .");
  EXPECT_NE(out().find("76 65 0 "), std::string::npos) << out();
  hera->error = 0;
}

// EXEC-DOE, which the --doe start asks for, runs one experiment line per run
// once doe.4th is in the VM.
TEST_F(Catalogue, DoeRunsItsExperimentLines) {
  ASSERT_EQ(capsule_exec_by_name(hera, "doe.4th", img.dir, img.descs, img.names, img.arena), 0);
  fake::uart_clear();
  vm_interpret(hera, "12345 3 EXEC-DOE");
  EXPECT_EQ(hera->error, 0u) << out();
  hera->error = 0;
  std::regex row(R"(DOE,(\d+),12345,\d+,\d+,\d+,[^\n]*\n)");
  std::string o = out();
  size_t rows = 0;
  for (std::sregex_iterator it(o.begin(), o.end(), row), end; it != end; ++it) rows++;
  EXPECT_EQ(rows, 3u) << o;
  EXPECT_NE(o.find("DOE,run,seed,"), std::string::npos) << o;
}

// The generated documents: one manifest row per capsule in index order, and
// a block map that names every block a v3 capsule loads into.
TEST_F(Catalogue, GeneratedManifestAndBlockMapDescribeTheImage) {
  std::string manifest = img.text("MANIFEST_AUTO.md");
  std::string map = img.text("BLOCK_MAP.md");
  ASSERT_FALSE(manifest.empty());
  ASSERT_FALSE(map.empty());
  size_t at = 0;
  for (uint32_t i = 0; i < img.dir->count; i++) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02X", img.descs[i].flags);
    std::string row = "| " + std::to_string(i) + " | " + img.names[i].name + " | " + flags + " |";
    size_t p = manifest.find(row, at);
    EXPECT_NE(p, std::string::npos) << row;
    if (p == std::string::npos) continue;
    at = p;
    if (std::strcmp(img.names[i].name, "MANIFEST_AUTO.md") == 0) continue;
    char tail[48];
    std::snprintf(tail, sizeof tail, " | %llu | %016llx |", static_cast<unsigned long long>(img.descs[i].payload_length),
                  static_cast<unsigned long long>(img.descs[i].hash));
    std::string line = manifest.substr(p, manifest.find('\n', p) - p);
    EXPECT_GE(line.size(), std::strlen(tail)) << line;
    if (line.size() >= std::strlen(tail)) {
      EXPECT_EQ(line.substr(line.size() - std::strlen(tail)), tail) << line;
    }
  }
  // Read with the loader's own header rule: every v3 block lies in the RAM
  // drive, belongs to one capsule only, and the map names it.
  std::map<int32_t, std::string> owner;
  for (uint32_t i = 0; i < img.dir->count; i++) {
    std::string n = img.names[i].name;
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".4th") != 0 || n.rfind("v4:", 0) == 0) continue;
    const uint8_t* p = capsule_payload(&img.descs[i], img.arena);
    const uint8_t* end = p + img.descs[i].payload_length;
    for (const uint8_t* q = p; q < end;) {
      int32_t b = 0;
      const uint8_t* next = nullptr;
      if (capsule_parse_block_header(q, end, &b, &next)) {
        EXPECT_GE(b, 2048) << n;
        EXPECT_LE(b, 3071) << n;
        auto [it, fresh] = owner.emplace(b, n);
        EXPECT_TRUE(fresh) << "block " << b << " of " << n << " and of " << it->second;
        EXPECT_NE(map.find("| " + n + " | loaded |"), std::string::npos) << n;
        q = next;
      } else {
        while (q < end && *q != '\n') q++;
        q++;
      }
    }
  }
  EXPECT_GE(owner.size(), 40u);
  for (const char* name : {"init.4th", "ACL.4th", "workload-3.4th", "turtle.4th"})
    EXPECT_NE(map.find(std::string(" | ") + name + " | loaded |"), std::string::npos) << name;
  EXPECT_NE(map.find("| 2057 | init.4th | loaded |"), std::string::npos) << map;
  EXPECT_NE(map.find("| 2900..2907 | workload-3.4th | scratch |"), std::string::npos) << map;
  EXPECT_NE(map.find("| 2129..2130 | v4:physics.4th | loaded |"), std::string::npos) << map;
}

}  // namespace
