// Boot-text parsing: a table of texts and the fields they must produce.
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/boot/bootargs.h"

namespace {

// Feeds boot texts to bootargs_parse and compares the resulting fields with a table, one row per
// text. Separate tests cover a null text, a text longer than the kept command line, and the small
// text helpers the module exports.
struct Case {
  const char* text;
  uint64_t stack, heap;
  uint32_t doe, log_level, system, screen;
};

// Log level 2 is the default, and an empty value keeps it, while an unknown word such as x gives
// 1. When a key is repeated the last one counts: v3 then v4 gives 4, and an empty screen= undoes
// screen=boot.
const Case kCases[] = {
    {"", 0, 0, 0, 2, 0, 0},
    {"system=v3", 0, 0, 0, 2, 3, 0},
    {"system=v4", 0, 0, 0, 2, 4, 0},
    {"system=v5", 0, 0, 0, 2, 0, 0},
    {"system=v33", 0, 0, 0, 2, 0, 0},
    {"--system=v3", 0, 0, 0, 2, 3, 0},
    {"system=v3 system=v4", 0, 0, 0, 2, 4, 0},
    {"screen=boot", 0, 0, 0, 2, 0, 1},
    {"--screen=boot", 0, 0, 0, 2, 0, 1},
    {"SCREEN=boot", 0, 0, 0, 2, 0, 0},
    {"screen=boot screen=", 0, 0, 0, 2, 0, 0},
    {"screen=bootx", 0, 0, 0, 2, 0, 0},
    {"--log-level=", 0, 0, 0, 2, 0, 0},
    {"--log-level=x", 0, 0, 0, 1, 0, 0},
    {"--log-level=debugging", 0, 0, 0, 0, 0, 0},
    {"--log-level=Debug", 0, 0, 0, 1, 0, 0},
    {"--log-level=ERROR", 0, 0, 0, 3, 0, 0},
    {"--log-level=warn", 0, 0, 0, 2, 0, 0},
    {"--heap=1G", 0, 1073741824ull, 0, 2, 0, 0},
    {"--heap=10", 0, 10, 0, 2, 0, 0},
    {"--heap=512M", 0, 536870912ull, 0, 2, 0, 0},
    {"--heap=M", 0, 0, 0, 2, 0, 0},
    {"--stack=64k", 65536, 0, 0, 2, 0, 0},
    {"--doe", 0, 0, 1, 2, 0, 0},
    {"--doex -doe", 0, 0, 0, 2, 0, 0},
    {" \t--doe\r\nsystem=v3\n--heap=2K\r\n", 0, 2048, 1, 2, 3, 0},
    {"foo=bar system=v3 --unknown", 0, 0, 0, 2, 3, 0},
};

TEST(BootArgs, TableOfTexts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    BootArgs a;
    bootargs_parse(c.text, &a);
    EXPECT_EQ(a.stack_size, c.stack);
    EXPECT_EQ(a.heap_size, c.heap);
    EXPECT_EQ(a.doe, c.doe);
    EXPECT_EQ(a.log_level, c.log_level);
    EXPECT_EQ(a.system, c.system);
    EXPECT_EQ(a.screen_boot, c.screen);
    EXPECT_STREQ(a.cmdline, c.text);
  }
}

TEST(BootArgs, NullTextLeavesDefaults) {
  BootArgs a;
  // A stale value set beforehand shows that the parser resets the fields even when there is no
  // text.
  a.system = 9;
  bootargs_parse(nullptr, &a);
  EXPECT_EQ(a.system, 0u);
  EXPECT_EQ(a.log_level, 2u);
  EXPECT_EQ(a.cmdline[0], 0);
}

TEST(BootArgs, LongTextKeeps511CharactersButReadsAllTokens) {
  // The --doe token starts at offset 591, well past the 511 characters kept in cmdline, so it is
  // found only if parsing reads the source text and not the stored copy.
  std::string text(590, 'x');
  text += " --doe";
  BootArgs a;
  bootargs_parse(text.c_str(), &a);
  EXPECT_EQ(std::string(a.cmdline), text.substr(0, 511));
  EXPECT_EQ(a.doe, 1u);
}

TEST(BootArgs, TextHelpers) {
  char buf[4];
  bootargs_copy_text(buf, "Artemis", sizeof buf);
  EXPECT_STREQ(buf, "Art");
  buf[0] = 'z';
  // With size 0 there is no room even for the terminator, so the buffer must stay untouched.
  bootargs_copy_text(buf, "abc", 0);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_TRUE(bootargs_prefix_equal("system=v3", "system=v", 8));
  EXPECT_FALSE(bootargs_prefix_equal("sys", "system", 6));
  EXPECT_TRUE(bootargs_is_separator('\r'));
  EXPECT_FALSE(bootargs_is_separator('x'));
}

}  // namespace
