// Session tables for the FORTH-79 word sets: each row runs its lines in a
// fresh VM and checks the console text (exactly, or only that it contains a
// text), the data stack and the error flag after the last line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm_session.h"

namespace vmtest {

enum class Match { Exact, Contains };

struct Row {
  std::vector<std::string> lines;
  std::string output;
  std::vector<Cell> stack;
  bool error;
  Match match = Match::Exact;
};

inline void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Session s;
    Result r = s.run(row.lines);
    std::string where = row.lines.empty() ? "" : row.lines.back();
    EXPECT_EQ(r.error, row.error) << where << "\n" << r.output;
    EXPECT_EQ(r.stack, row.stack) << where << "\n" << r.output;
    if (row.match == Match::Exact)
      EXPECT_EQ(r.output, row.output) << where;
    else
      EXPECT_NE(r.output.find(row.output), std::string::npos) << where << "\n" << r.output;
  }
}

// Number of times text occurs in s.
inline int occurrences(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) n++;
  return n;
}

}  // namespace vmtest
