// The standalone host: the image's own node system booted on one node with
// no mesh (ROM assembly, kernel words, capsules, seal, POST, COLD, verdict),
// then lines run on it directly: output into a buffer or the write callback,
// the port-0 requests it serves and refuses, ports with no one on them, the
// keyboard, and the failures of the boot itself.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/blk_fixture.h"
#include "fixtures/v4_boot_fixture.h"
#include "host/post.h"
#include "host/v4_host.h"

namespace {

std::deque<int32_t> keys;
int32_t next_key() {
  if (keys.empty()) return -1;
  int32_t k = keys.front();
  keys.pop_front();
  return k;
}

std::vector<uint32_t> kernel_words_run;
void kernel_word(NodeState*, uint32_t n) { kernel_words_run.push_back(n); }

const char* const KERNEL_WORDS[] = {"BYE", "MINT-VORN"};
const char* const CAPSULES[] = {"v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};

struct SoloBoot : blktest::BlkTest {
  std::unique_ptr<NodeState> node = std::make_unique<NodeState>();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  HostMap map = V4_HOST_MAP;
  BootHost host{};

  void SetUp() override {
    BlkTest::SetUp();
    klog_set_level(LOG_WARN);
    capsule_root_key_reset_for_tests();
    keys.clear();
    kernel_words_run.clear();
    host.node = node.get();
    host.hooks = &hooks;
    host.counters = counters;
    host.map = &map;
    host.write = v4test::capture_write;
    host.key = next_key;
    host.kernel_word_names = KERNEL_WORDS;
    host.kernel_word_count = 2;
    host.kernel_word = kernel_word;
    host.capsule_names = CAPSULES;
    host.capsule_count = 4;
    v4test::printed().clear();
  }
  std::vector<std::string> lines() const { return v4test::lines_without_signatures(v4test::printed()); }

  struct Run {
    int32_t result;
    std::string out;
    uint32_t length;
  };
  Run run(const std::string& text, uint32_t capacity = 1024) {
    std::vector<uint8_t> out(capacity + 1);
    uint32_t length = 0;
    int32_t r = v4_solo_run(&host, text.data(), static_cast<uint32_t>(text.size()), out.data(), capacity, &length);
    return {r, std::string(out.begin(), out.begin() + std::min(length, capacity)), length};
  }
};

// The built-in cases but those of the identity the bring-up gives Hera
// ((ME) 10, (CONSOLE) 1, her routes) and those that need a service only the
// kernel's host gives (the fabric, the tell requests, the capsule requests,
// the physics): the standalone host tells its node no identity and refuses
// those requests, so only their error cases stay.
std::vector<PostCase> cases_without_identity() {
  static const std::set<std::string> served_by_the_kernel = {
      "(ME)", "(CONSOLE)", "ROUTE@", "HELLO-LINE", "(TELL-DEFINED)", "(TELL-FORGOTTEN)", "INCLUDE", "NODE-ME",
      "NODE-PLACE", "NODE-CHILD", "NODE-SLEEP", "NODE-WAKE", "NODE-KILL", "PAUSE", "RESUME", "KILL", "CHILDREN",
      "CAPSULE-OPEN", "CAPSULE-CELL", "CAPSULE-LINE", "FREEZE-WORD", "UNFREEZE-WORD", "FROZEN?", "HEAT!", "HEAT@",
      "Q.VARIANCE", "INFER-DECAY-SLOPE", "INFER-WINDOW-WIDTH", "INFER-RUN", "INFER-WINDOW@", "INFER-DECAY@",
      "INFER-VARIANCE@", "INFER-FIT@", "INFER-EARLY-EXIT@", "ENTROPY@", "ENTROPY!", "RESET-ENTROPY", "(HOT#)",
      "(HOT)", "(XT-HEAT)", "ACL-HEAT@", "HOT", "L8-CARD@", "L8-HOLD"};
  uint32_t n = 0;
  const PostCase* all = v4_post_table(&n);
  std::vector<PostCase> kept;
  for (uint32_t i = 0; i < n; i++) {
    std::string name = all[i].name;
    std::string word = name.substr(0, name.rfind('.'));
    bool refused_is_its_answer = (all[i].flags & POST_KIND_MASK) == POST_ERROR;
    if (!served_by_the_kernel.count(word) || refused_is_its_answer) kept.push_back(all[i]);
  }
  return kept;
}

TEST_F(SoloBoot, TheSystemBootsAloneThenServesLines) {
  std::vector<PostCase> post = cases_without_identity();
  host.post_cases = post.data();
  host.post_count = static_cast<uint32_t>(post.size());
  ASSERT_EQ(v4_solo_boot(&host), 1) << v4test::printed();
  std::vector<std::string> got = lines();
  std::vector<std::string> want;
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++)
    want.push_back(std::string("PARITY:V4_F18 name=") + V4_SYSTEM_SOURCES[i] + " capsule_hash=0x[0-9a-f]{16}");
  want.push_back("PARITY:V4_ROM words=\\d+ rom_hash=0x[0-9a-f]{16} instructions=\\d+");
  for (const char* c : {"v4:forth79.4th", CAPSULES[0], CAPSULES[1], CAPSULES[2], CAPSULES[3]})
    want.push_back(std::string("PARITY:V4_CAPSULE name=") + c +
                   " capsule_id=0x[0-9a-f]{16} capsule_hash=0x[0-9a-f]{16} dict_hash=0x[0-9a-f]{16}");
  std::string n = std::to_string(post.size());
  want.push_back("PARITY:V4_POST tests=" + n + " pass=" + n + " fail=0");
  want.push_back("PARITY:V4_SYSTEM word_count=\\d+ dict_hash=0x[0-9a-f]{16}");
  want.push_back("PARITY:OK");
  want.push_back("POST: PASSED");
  ASSERT_EQ(got.size(), want.size()) << v4test::printed();
  for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i];
  EXPECT_TRUE(kernel_words_run.empty()) << "making the kernel words runs none";
  EXPECT_EQ(node->input_position, node->input_length) << "no key was eaten";

  // Lines on the node, with what they print and how they end.
  struct Case {
    const char* line;
    int32_t result;
    const char* out;  // exactly, or the beginning when it ends in '*'
  } table[] = {
      {"5 DUP . . CR", V4_LINE_DONE, "5 5 \n"},
      {"DUP", V4_LINE_ERROR, "*"},
      {": SQ DUP * ; 9 SQ .", V4_LINE_DONE, "81 "},
      {"2001 BLOCK DROP UPDATE SAVE-BUFFERS 1 .", V4_LINE_DONE, "1 "},  // block requests served
      {"3 KERNEL-WORD THIRD THIRD", V4_LINE_ERROR, "THIRD: Argument out of range\n"},  // 3 > 2 kernel words
      {"-30 KERNEL-WORD FABRIC FABRIC", V4_LINE_ERROR, "FABRIC: Argument out of range\n"},  // no mesh here
      {"7 3 >PORT", V4_LINE_ERROR, "*"},  // no one on port 3: woken with error 18
      {"DEPTH .", V4_LINE_DONE, "0 "},
  };
  for (const Case& c : table) {
    Run r = run(c.line);
    EXPECT_EQ(r.result, c.result) << c.line << ": " << r.out;
    std::string want_out = c.out;
    if (!want_out.empty() && want_out.back() == '*')
      EXPECT_EQ(r.out.substr(0, want_out.size() - 1), want_out.substr(0, want_out.size() - 1)) << c.line;
    else
      EXPECT_EQ(r.out, want_out) << c.line;
  }

  Run bye = run("BYE 4 .");
  EXPECT_EQ(bye.result, V4_LINE_DONE);
  EXPECT_EQ(kernel_words_run, std::vector<uint32_t>{1}) << "BYE is kernel word 1, served by the host's handler";

  // Output beyond the buffer is counted, not kept; with no buffer it goes to
  // the write callback.
  Run big = run(": STARS 0 DO 42 EMIT LOOP ; 300 STARS", 10);
  EXPECT_EQ(big.result, V4_LINE_DONE);
  EXPECT_EQ(big.length, 300u);
  EXPECT_EQ(big.out, std::string(10, '*'));
  v4test::printed().clear();
  EXPECT_EQ(v4_solo_run(&host, "7 .", 3, nullptr, 0, nullptr), V4_LINE_DONE);
  EXPECT_EQ(v4test::printed(), "7 ");

  // The line's length: 1024 is taken, 1025 refused before it is queued.
  EXPECT_EQ(run(std::string(1021, ' ') + "1 .").out, "1 ");
  uint32_t used = v4_solo_in_queue()->used;
  EXPECT_EQ(run(std::string(1025, ' ')).result, V4_LINE_TOO_LONG);
  EXPECT_EQ(v4_solo_in_queue()->used, used);

  // The keyboard: a key when there is one, -3 when there is no keyboard.
  keys = {-1, 'A'};
  EXPECT_EQ(run("KEY .").out, "65 ");
  keys = {-2};
  EXPECT_EQ(run("KEY .").result, V4_LINE_NEEDS_KEY);
}

TEST_F(SoloBoot, AKernelWordThatCannotBeMadeFailsTheBoot) {
  const char* const names[] = {"BYE", "A-NAME-FAR-TOO-LONG-FOR-THE-LINE-THAT-MAKES-A-KERNEL-WORD-OF-IT-X"};
  host.kernel_word_names = names;
  EXPECT_EQ(v4_solo_boot(&host), 0);
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], std::string("V4: kernel word ") + names[1] + " could not be made");
  EXPECT_EQ(got[got.size() - 2], "PARITY:FAIL");
  EXPECT_EQ(got.back(), "POST: FAILED");
  EXPECT_EQ(v4test::printed().find("PARITY:V4_CAPSULE"), std::string::npos) << "no capsule was loaded";
}

TEST_F(SoloBoot, AMissingCapsuleAndAFailingPostFailTheBoot) {
  const char* const missing[] = {"v4:torvelinos.4th", "v4:no-such.4th"};
  host.capsule_names = missing;
  host.capsule_count = 2;
  EXPECT_EQ(v4_solo_boot(&host), 0);
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[got.size() - 4].rfind("PARITY:V4_CAPSULE name=v4:torvelinos.4th ", 0), 0u);
  EXPECT_EQ(got[got.size() - 3], "V4: capsule v4:no-such.4th is not in this binary");
  EXPECT_EQ(got[got.size() - 2], "PARITY:FAIL");
  EXPECT_EQ(got.back(), "POST: FAILED");

  // A POST of the host's own cases, one of which cannot pass.
  static const char* const good_lines[] = {"1 2 + ."};
  static const char* const bad_lines[] = {"DUP"};
  static const uint8_t three[] = {'3', ' '};
  const PostCase cases[] = {
      {"ADD.basic", good_lines, 1, POST_OUTPUT, nullptr, 0, three, 2},
      {"DUP.not_an_error", bad_lines, 1, POST_DEPTH, nullptr, 0, nullptr, 0},
  };
  host.capsule_names = CAPSULES;
  host.capsule_count = 0;
  host.post_cases = cases;
  host.post_count = 2;
  v4test::printed().clear();
  EXPECT_EQ(v4_solo_boot(&host), 0);
  EXPECT_NE(v4test::printed().find("POST FAIL: DUP.not_an_error out<DUP: Stack underflow\n> stack<>\n"),
            std::string::npos)
      << v4test::printed();
  got = lines();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[got.size() - 4], "PARITY:V4_POST tests=2 pass=1 fail=1");
  EXPECT_EQ(got[got.size() - 3], "V4: POST reported failures");
  EXPECT_EQ(got[got.size() - 2], "PARITY:FAIL");
  EXPECT_EQ(got.back(), "POST: FAILED");
}

}  // namespace
