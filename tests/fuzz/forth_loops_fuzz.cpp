// libFuzzer harness for the inner interpreter's two loops: each input gives
// Forth lines that run in a fresh VM twice, with colon bodies in the checked
// loop (in a child process forked for it) and in the fast loop (here), word
// patrons on. The state dumps after every line (vm_loop_diff.h) must be the
// same; a difference aborts with both excerpts.
//
// An input whose first byte is even drives the random program generator of
// the differential test (each following byte one choice), so inputs reach
// colon definitions, loops and calls at once; any other input is the text
// itself, split into lines, skipped when it holds, as a whole word, one that
// waits for keys, may loop without bound or restarts: the two runs are
// compared word for word, so neither may be cut by a budget.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_vm.h"
#include "fixtures/vm_loop_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = loopdiff::setup(true);
  if (!ready || size == 0 || size > 2048) return 0;
  loopdiff::Script lines;
  if ((data[0] & 1) == 0) {
    size_t at = 1;
    loopdiff::ProgramGen gen([&]() -> uint32_t { return at < size ? data[at++] : 0; });
    lines = gen.program();
  } else {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const unbounded[] = {"BEGIN", "AGAIN", "UNTIL", "REPEAT", "DO",     "?DO",
                                            "LOOP",  "+LOOP", "KEY",   "EXPECT", "QUERY",  "QUIT",
                                            "BYE",   "COLD",  "WARM",  "REBOOT", "ABORT",  "EDIT",
                                            "ABORT\""};
    if (text.find('\0') != std::string::npos || fuzzvm::holds_word(text, unbounded)) return 0;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  std::vector<loopdiff::Script> scripts{lines};

  // The child starts from this process's state as it is now, as the run here does.
  loopdiff::Child child = loopdiff::start_child([&] {
    alarm(30);
    return loopdiff::run_scripts(scripts, true, true, nullptr);
  });
  std::string fast = loopdiff::run_scripts(scripts, false, true, nullptr);
  std::string checked = loopdiff::finish_child(child);
  std::string diff = loopdiff::first_difference(checked, fast);
  if (!diff.empty()) {
    std::fprintf(stderr, "inner loops differ:\n%s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
