// The physics words at the v4 console of build/host/v4-system, the whole v4
// system booted on the host with the word accounts, the node physics and the
// heartbeat: one run, many lines. Each line's answer must follow its echo
// after the prompt. The run then waits, with the console idle, for the
// heartbeat's first fit, which shortens the interval from 10 ms to 8 ms,
// and the console still answers after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::string TOOL = std::string(DREVALCORE_BUILD_DATA) + "/../v4-system";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Row {
  const char* line;
  const char* answer;  // exactly what follows the echoed line
};

TEST(V4ConsolePhysics, ThePhysicsWordsAnswerAndTheHeartbeatAdapts) {
  ASSERT_EQ(access(TOOL.c_str(), X_OK), 0) << TOOL << " is built by make host";
  char out_path[] = "/tmp/v4-console-physics-XXXXXX";
  int fd = mkstemp(out_path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The smallest heap: the Stadium is sampled every second service, so the
  // first fit (1000 samples) comes about 20 s after the console opens.
  std::string command = "exec " + TOOL + " --plain --debug --heap-mib=64 > " + out_path + " 2>&1";
  FILE* in = popen(command.c_str(), "w");
  ASSERT_NE(in, nullptr);

  // Card 0 switches decay off, so that no heat drains between a call and
  // the read that follows it on the same line.
  const Row rows[] = {
      {"0 L8-HOLD L8-CARD@ DROP .", "0  ok\n"},
      {": TESTWORD 1 1 + DROP ; TESTWORD ' TESTWORD ENTROPY@ . CR", "1 \n ok\n"},
      {"' TESTWORD (XT-HEAT) . S\" TESTWORD\" HEAT@ .", "1 1  ok\n"},
      {"S\" TESTWORD\" FREEZE-WORD S\" TESTWORD\" FROZEN? . 7 S\" TESTWORD\" HEAT! S\" TESTWORD\" HEAT@ . "
       "S\" TESTWORD\" UNFREEZE-WORD S\" TESTWORD\" FROZEN? .",
       "-1 7 0  ok\n"},
      {": T2 ; 9 ' T2 ENTROPY! ' T2 ENTROPY@ .", "9  ok\n"},
      {"HERE ENTROPY@", "ENTROPY@: Argument out of range\n ERROR\n"},
      {"RESET-ENTROPY ' T2 ENTROPY@ . ' TESTWORD (XT-HEAT) .", "0 0  ok\n"},
      {"TESTWORD TESTWORD ' TESTWORD (XT-HEAT) . (HOT#) 0 > . 100000 (HOT) . .", "2 -1 0 0  ok\n"},
      {"CREATE QV 2 , 4 , 4 , 4 , 5 , 5 , 7 , 9 , QV 4 / 8 Q.VARIANCE D. QV 4 / 8 INFER-WINDOW-WIDTH . "
       "QV 4 / 8 INFER-DECAY-SLOPE D.",
       "262144 8 11094  ok\n"},
      {"QV 4 / 4097 Q.VARIANCE D. -1 8 Q.VARIANCE D. 32767 2 INFER-WINDOW-WIDTH .", "0 0 0  ok\n"},
      {"INFER-RUN INFER-WINDOW@ INFER-DECAY@ INFER-VARIANCE@ INFER-FIT@ INFER-EARLY-EXIT@ DEPTH . "
       "2DROP 2DROP 2DROP 2DROP",
       "8  ok\n"},
      {"L8-HOLD", "L8-HOLD: Argument out of range\n ERROR\n"},
      // A request short of the cells it takes is refused, not run on an
      // empty stack.
      {"HEAT@", "HEAT@: Argument out of range\n ERROR\n"},
      {"1 FREEZE-WORD DEPTH .", "FREEZE-WORD: Argument out of range\n ERROR\n"},
      {"-1 SP! ENTROPY!", "ENTROPY!: Argument out of range\n ERROR\n"},
      {"99 L8-HOLD L8-CARD@ DROP .", "0  ok\n"},
  };
  for (const Row& r : rows) std::fprintf(in, "%s\n", r.line);
  std::fprintf(in, "HOT\n-1 L8-HOLD\n");
  std::fflush(in);

  const std::string fit = "Heartbeat: fit 1, interval 10000000 -> 8000000 ns\n";
  std::string text;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    text = read_file(out_path);
    if (text.find(fit) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(in, "1 2 + .\n");
  pclose(in);
  text = read_file(out_path);
  std::remove(out_path);

  ASSERT_NE(text.find("ok> "), std::string::npos) << text;
  for (const Row& r : rows) {
    std::string echoed = std::string("ok> ") + r.line + "\n";
    size_t at = text.find(echoed);
    ASSERT_NE(at, std::string::npos) << r.line << "\n" << text;
    EXPECT_EQ(text.substr(at + echoed.size(), std::string(r.answer).size()), r.answer) << r.line;
  }
  // HOT lists the hottest words to the end of the list, which changes as it
  // runs, without an error.
  size_t hot = text.find("ok> HOT\n");
  ASSERT_NE(hot, std::string::npos);
  std::string listing = text.substr(hot, text.find("ok> -1 L8-HOLD\n", hot) - hot);
  EXPECT_NE(listing.find("\nTESTWORD 2 \n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\n ok\n"), std::string::npos) << listing;

  EXPECT_NE(text.find(fit), std::string::npos) << "no fit within 120 s:\n" << text.substr(text.size() - 400);
  EXPECT_NE(text.find("ok> -1 L8-HOLD\n ok\n"), std::string::npos) << "the hold is released";
  // The fit's line comes while the console waits at its prompt: the echo
  // of the next line follows it.
  EXPECT_NE(text.find(fit + "1 2 + .\n3  ok\n"), std::string::npos) << "the console goes on after the fit";
}

}  // namespace
