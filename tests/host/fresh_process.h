// Runs a piece of a test in a freshly started copy of the test program, so
// that module state (logger time base, region table, frozen marks) is at its
// load values whatever ran before. Expectations inside the body count: when
// one fails, the child prints the failures to stderr and the test fails.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace fresh {

inline void finish_child() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  bool failed = false;
  for (int i = 0; i < r->total_part_count(); i++) {
    const ::testing::TestPartResult& part = r->GetTestPartResult(i);
    if (!part.failed()) continue;
    failed = true;
    fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
            part.message());
  }
  fflush(stderr);
  _exit(failed ? 1 : 0);
}

template <typename F>
void run(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        finish_child();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace fresh
