// The node system: the 16 fed sources assembled with the cross-assembler,
// the system brought into Hera through the nucleus, and console lines
// answered as the host's console would see them. Each table row is one
// line and the output and result it must give; rows of a table run in
// order on one system, so later rows see what earlier ones defined.
#if __has_include("f18asm/asm.h")
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v4_system_harness.h"

namespace {

using v4sys::LINE_DONE;
using v4sys::LINE_ERROR;

struct Row {
  const char* line;
  const char* out;  // exact output; nullptr: not checked
  int32_t result;
};

v4sys::System& boot() {
  static v4sys::System* s = nullptr;
  if (!s) {
    s = new v4sys::System(v4sys::map_source(),
                          v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys"));
    if (s->ok()) EXPECT_TRUE(s->bring_up());
  }
  return *s;
}

void run_table(v4sys::System& s, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    v4sys::Answer a = s.line(r.line);
    EXPECT_EQ(a.result, r.result) << "line: " << r.line << "\nout: " << a.out;
    if (r.out) EXPECT_EQ(a.out, r.out) << "line: " << r.line;
  }
}

TEST(V4System, AssemblesAndTakesInTheNucleus) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  // The system lies below the dictionary area; DP starts at it.
  const f18::AsmResult& a = s.assembly();
  uint32_t highest = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(V4_HOST_MAP.dict_w); i++)
    if (a.written[i]) highest = i;
  EXPECT_LT(highest, static_cast<uint32_t>(V4_HOST_MAP.dict_w));
  EXPECT_EQ(s.cell(static_cast<uint64_t>(V4_HOST_MAP.dp)), V4_HOST_MAP.dict_w * 4);
  // Hera runs the same RAM: the dictionary and its hash are the system node's.
  EXPECT_EQ(node_dict_hash(s.hera(), &s.map()), node_dict_hash(s.sys(), &s.map()));
}

TEST(V4System, FirstLines) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"5 DUP . . CR", "5 5 \n", LINE_DONE},
      {"DUP", "DUP: Stack underflow\n", LINE_ERROR},
      {"1 2 + .", "3 ", LINE_DONE},
      {"1 2 FOO 3", "UNKNOWN WORD: 'FOO'\n", LINE_ERROR},
      {".S", "<2> 1 2 \n", LINE_DONE},
      {"DROP DROP -7 2 / . 7 -3 MOD . -7 3 MOD . 7 3 /MOD . .", "-3 1 -1 2 1 ", LINE_DONE},
      {"+5 . -0 . HEX FF . ff . DECIMAL", "5 0 FF FF ", LINE_DONE},
      {"-1 U. 5 3 .R 12345 3 .R", "18446744073709551615   5 12345 ", LINE_DONE},
  });
}

}  // namespace
#else
#include <gtest/gtest.h>
// The cross-assembler (tools/f18asm) is not in this tree yet: the node
// system's tests build once it is.
TEST(V4System, NeedsTheCrossAssembler) { GTEST_SKIP() << "tools/f18asm is not in this tree"; }
#endif
