// The string and input words: S" and (s"), COUNT, the terminal-input words
// over scripted console keys (EXPECT QUERY WORD TIB >IN SPAN SOURCE), ['] and
// LITERAL, CONVERT NUMBER ENCLOSE, and the byte-string words with their
// counted-string rule, driven through Forth sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hera/console_repl.h"
#include "fixtures/vm_word_rows.h"
#include "word_source/core/dictionary_space_words.h"

namespace {

using vmtest::Match;
using vmtest::Result;
using vmtest::Row;
using vmtest::Session;

constexpr Match IN = Match::Contains;
constexpr Cell MEM_END = static_cast<Cell>(VM_MEMORY_SIZE);
constexpr uint64_t PAD = VM_PAD_ADDR;

// Forth that lays text as a counted string at HERE and leaves its address.
std::string counted(const std::string& text) {
  std::string s = "HERE " + std::to_string(text.size()) + " C,";
  for (unsigned char c : text) s += " " + std::to_string(c) + " C,";
  return s;
}

// Forth that lays raw bytes at HERE and leaves their address.
std::string bytes_at_here(const std::string& text) {
  std::string s = "HERE";
  for (unsigned char c : text) s += " " + std::to_string(c) + " C,";
  return s;
}

std::string line_of(char c, size_t n) { return std::string(n, c); }

// Runs one line while the console holds the given keys, as typed at the
// serial line; EXPECT and QUERY take them through the line editor.
Result run_with_keys(Session& s, const std::string& keys, const std::string& line) {
  fake::uart_clear();
  while (console_key_available()) console_read_key();  // no push-back left from before
  fake::uart_clear();
  fake::uart_feed(keys);
  VM* vm = s.vm();
  vm->error = 0;
  vm->abort_flag = 0;
  vm_interpret(vm, line.c_str());
  Result r;
  r.error = vm->error != 0;
  r.output = vmtest::normalise(fake::uart_output());
  for (int32_t i = 0; i <= vm->dsp; i++) r.stack.push_back(vm->ds[i]);
  vm->error = 0;
  return r;
}

std::string memory_text(Session& s, uint64_t at, uint64_t n) {
  return std::string(reinterpret_cast<const char*>(s.vm()->memory + at), n);
}

TEST(StringLiteral, Sessions) {
  vmtest::run_rows({
      {{"S\" hello\" . DROP CR"}, "5 \n", {}, false},
      {{"HERE S\" hello\" >R = . R> ."}, "-1 5 ", {}, false},  // the address is the old HERE
      {{"S\" \" . DROP CR"}, "0 \n", {}, false},
      {{": TSQ3 S\" ab\" TYPE S\" cd\" TYPE CR ; TSQ3"}, "abcd\n", {}, false},
      {{"HERE S\" abc\" 2DROP HERE SWAP - ."}, "4 ", {}, false},  // just past the NUL
      {{"S\" abc\" + C@ ."}, "0 ", {}, false},
      {{"S\" a b  \" SWAP DROP ."}, "5 ", {}, false},  // one space skipped, the rest kept
      {{": T S\" ab\" ; T DROP T DROP = ."}, "-1 ", {}, false},  // the body holds the string
      {{": T S\" ab\" ; HERE T DROP = ."}, "0 ", {}, false},
      {{"S\" hello"}, "S\": missing closing quote", {}, true, IN},
      {{"S\""}, "S\": missing closing quote", {}, true, IN},
      {{": T S\" hello"}, "S\": missing closing quote", {}, true, IN},
      {{"S\" " + line_of('x', 256) + "\""}, "S\": string too long (256)", {}, true, IN},
      {{"S\" " + line_of('x', 255) + "\" SWAP DROP ."}, "255 ", {}, false},
      {{": T S\" " + line_of('y', 255) + "\" ; T SWAP C@ . ."}, "121 255 ", {}, false},
      {{"(s\")"}, "", {}, true},  // no body runs
  });
}

// An interpreted S" needs its text and NUL below the dictionary limit.
TEST(StringLiteral, InterpretedCopyStopsAtTheDictionaryLimit) {
  constexpr uint64_t LIMIT = VM_DICT_LIMIT;
  Session s;
  s.run("HERE NEGATE " + std::to_string(LIMIT - 2) + " + ALLOT");
  ASSERT_EQ(s.vm()->here, LIMIT - 2);
  Result r = s.run("S\" abc\"");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("S\": dest out of bounds"), std::string::npos) << r.output;
  EXPECT_EQ(s.vm()->here, LIMIT - 2);
  EXPECT_TRUE(r.stack.empty());
  r = s.run("S\" a\"");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(LIMIT - 2), 1}));
  EXPECT_EQ(s.vm()->here, LIMIT);
  // Compiling S" with no room for the string fails without laying anything.
  Session c;
  c.run("HERE NEGATE " + std::to_string(LIMIT - 64) + " + ALLOT");
  r = c.run(": T S\" " + line_of('z', 100) + "\"");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output.find("Dictionary space full"), std::string::npos) << r.output;  // silent
}

TEST(Count, Sessions) {
  vmtest::run_rows({
      {{"HERE 0 OVER C! DUP COUNT . SWAP - ."}, "0 1 ", {}, false},
      {{"HERE 255 OVER C! COUNT . DROP CR"}, "255 \n", {}, false},
      {{"COUNT"}, "COUNT: Data stack underflow", {}, true, IN},
      {{"-1 COUNT"}, "COUNT: Address out of bounds", {}, true, IN},
      {{std::to_string(MEM_END) + " COUNT"}, "COUNT: Address out of bounds", {}, true, IN},
      {{"0 " + std::to_string(MEM_END - 1) + " C! " + std::to_string(MEM_END - 1) + " COUNT"}, "",
       {MEM_END, 0}, false},
      {{"200 " + std::to_string(MEM_END - 1) + " C! " + std::to_string(MEM_END - 1) + " COUNT"},
       "COUNT: String extends beyond memory", {}, true, IN},
  });
}

TEST(TerminalInput, ExpectReadsOneEditedLine) {
  {
    Session s;
    Result r = run_with_keys(s, "hellp\x7fo\r", "PAD 80 EXPECT SPAN @ . PAD SPAN @ TYPE");
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_NE(r.output.find("5 hello"), std::string::npos) << r.output;
    EXPECT_EQ(s.vm()->memory[s.vm()->tib.span_addr], 5);
    EXPECT_EQ(memory_text(s, PAD, 6), std::string("hello\0", 6));
  }
  {
    Session s;  // at most n - 1 characters and a NUL
    std::memset(s.vm()->memory + PAD, 'Q', 8);
    Result r = run_with_keys(s, "abcdef\r\n", "PAD 4 EXPECT SPAN @ .");
    EXPECT_NE(r.output.find("3 "), std::string::npos) << r.output;
    EXPECT_EQ(memory_text(s, PAD, 5), std::string("abc\0Q", 5));
  }
  vmtest::run_rows({
      {{"PAD 0 EXPECT SPAN @ . CR"}, "0 \n", {}, false},  // reads nothing, waits for nothing
      {{"PAD EXPECT"}, "", {static_cast<Cell>(PAD)}, true},
      {{"PAD -1 EXPECT"}, "", {}, true},
      {{"-5 10 EXPECT"}, "EXPECT: invalid buffer range", {}, true, IN},
      {{std::to_string(MEM_END - 10) + " 11 EXPECT"}, "EXPECT: invalid buffer range", {}, true, IN},
  });
}

TEST(TerminalInput, QueryFillsTheTibAndWordParsesIt) {
  Session s;
  Result r = run_with_keys(s, "  foo  bar\r", "QUERY SPAN @ . >IN @ .");
  EXPECT_NE(r.output.find("10 0 "), std::string::npos) << r.output;
  EXPECT_EQ(memory_text(s, s.vm()->tib.tib_addr, 11), std::string("  foo  bar\0", 11));
  r = s.run("BL WORD COUNT TYPE >IN @ .");
  EXPECT_EQ(r.output, "foo7 ");  // the delimiters after the word are skipped too
  r = s.run("BL WORD COUNT TYPE >IN @ .");
  EXPECT_EQ(r.output, "bar10 ");
  r = s.run("BL WORD C@ .");
  EXPECT_EQ(r.output, "0 ");  // exhausted
  // A second QUERY replaces the line and starts >IN over.
  r = run_with_keys(s, "x\r", "QUERY SPAN @ . >IN @ . BL WORD COUNT TYPE");
  EXPECT_NE(r.output.find("1 0 x"), std::string::npos) << r.output;
  // The interpreted line is a separate input: interpreting never moves >IN.
  r = s.run(": TWIN >IN @ >IN @ - . CR ; TWIN");
  EXPECT_EQ(r.output, "0 \n");
}

TEST(TerminalInput, WordBuffer) {
  Session s;
  VM* vm = s.vm();
  Result r = s.run("BL WORD C@ .");
  EXPECT_EQ(r.output, "0 ");  // an empty TIB
  vm_tib_load(vm, ",a,,bc,", 7);
  r = s.run("44 WORD COUNT TYPE 44 WORD COUNT TYPE 44 WORD C@ .");
  EXPECT_EQ(r.output, "abc0 ");
  vm_tib_load(vm, "a\tb c", 5);
  r = s.run("BL WORD COUNT TYPE");
  EXPECT_EQ(r.output, "a\tb");  // only the given byte delimits
  std::string long_word = line_of('w', 70) + " z";
  vm_tib_load(vm, long_word.data(), long_word.size());
  r = s.run("BL WORD DUP C@ . DUP 63 + C@ . BL WORD = .");
  EXPECT_EQ(r.output, "62 0 -1 ");  // cut to 62 with its NUL; one buffer for every WORD
  uint64_t here = vm->here;
  s.run("BL WORD DROP");
  EXPECT_EQ(vm->here, here);  // the buffer was allotted at start-up, never at HERE
  // Another VM has a buffer of its own.
  Session other;
  vm_tib_load(other.vm(), "other", 5);
  vm_tib_load(vm, "mine", 4);
  other.run("BL WORD");
  s.run("BL WORD");
  EXPECT_EQ(memory_text(other, other.vm()->word_buffer_addr, 7), std::string("\x05other\0", 7));
  EXPECT_EQ(memory_text(s, vm->word_buffer_addr, 6), std::string("\x04mine\0", 6));
  EXPECT_NE(other.vm()->memory + other.vm()->word_buffer_addr, vm->memory + vm->word_buffer_addr);
  s.clear_stacks();
  r = s.run("WORD");
  EXPECT_TRUE(r.error);
}

// SPAN and >IN are ordinary cells that Forth may set to anything: WORD reads
// nothing past the TIB whatever they hold.
TEST(TerminalInput, WordStaysInsideTheTib) {
  Session s;
  VM* vm = s.vm();
  std::string full = line_of('x', VM_TIB_SIZE);
  vm_tib_load(vm, full.data(), full.size());
  std::memset(vm->memory + vm->tib.tib_addr + VM_TIB_SIZE, 'y', vm->tib.in_addr - vm->tib.tib_addr - VM_TIB_SIZE);
  Result r = s.run("100000 SPAN ! BL WORD C@ . >IN @ .");
  EXPECT_EQ(r.output, "62 1025 ");
  r = s.run("-5 >IN ! 9223372036854775807 SPAN ! BL WORD C@ . >IN @ .");
  EXPECT_EQ(r.output, "62 1025 ");
  r = s.run("1000 >IN ! 1010 SPAN ! BL WORD C@ . >IN @ .");
  EXPECT_EQ(r.output, "10 1010 ");
}

TEST(TerminalInput, TibCellsAndSource) {
  Session s;
  VM* vm = s.vm();
  vm_tib_load(vm, "abc", 3);
  Cell tib = static_cast<Cell>(vm->tib.tib_addr);
  Result r = s.run("TIB >IN SPAN SOURCE");
  EXPECT_EQ(r.stack, (std::vector<Cell>{tib, static_cast<Cell>(vm->tib.in_addr), static_cast<Cell>(vm->tib.span_addr),
                                        tib, 3}));
  s.clear_stacks();
  r = s.run("-7 SPAN ! SOURCE");
  EXPECT_EQ(r.stack, (std::vector<Cell>{tib, 0}));
}

TEST(LiteralWords, Sessions) {
  vmtest::run_rows({
      {{"['] DUP ' DUP = ."}, "-1 ", {}, false},
      {{": T ['] DUP ; T ' DUP = ."}, "-1 ", {}, false},
      {{": T ['] DUP EXECUTE ; 5 T"}, "", {5, 5}, false},
      {{"['] NOPE"}, "[']': word 'NOPE' not found", {}, true, IN},
      {{"[']"}, "[']': unable to parse word", {}, true, IN},
      {{": TEST5 [ 42 ] LITERAL ; TEST5 . CR"}, "42 \n", {}, false},
      {{"7 : TEST5 [ 42 ] LITERAL ; TEST5"}, "", {7, 42}, false},
      {{"7 LITERAL"}, "", {7}, false},  // interpreting, the value goes back
      {{"LITERAL"}, "", {}, true},
      {{"[LITERAL]"}, "", {}, false},
      {{"BL ."}, "32 ", {}, false},
  });
}

TEST(Conversions, Sessions) {
  vmtest::run_rows({
      // CONVERT starts at the address itself and stops at the first non-digit.
      {{"0 0 S\" 123x\" DROP DUP >R CONVERT R> - . . ."}, "3 123 0 ", {}, false},
      {{"0 0 " + counted("123") + " DUP >R CONVERT R> - . . ."}, "0 0 0 ", {}, false},
      {{"5 7 S\" 42\" DROP CONVERT DROP . ."}, "742 5 ", {}, false},
      {{"0 0 S\" 9999999999999999999\" DROP CONVERT DROP . ."}, "-8446744073709551617 1 ", {}, false},
      {{"1 2 CONVERT"}, "", {1, 2}, true},
      {{"0 0 -1 CONVERT"}, "", {}, true},
      {{"49 " + std::to_string(MEM_END - 1) + " C! 0 0 " + std::to_string(MEM_END - 1) + " CONVERT"}, "",
       {0, 1, MEM_END}, false},
      // NUMBER: a counted string of fewer than 32 characters, 32-bit, flag 1.
      {{counted("-12") + " NUMBER"}, "", {-12, 1}, false},
      {{counted("12a") + " NUMBER"}, "", {0, 0}, false},
      {{counted(line_of('1', 40)) + " NUMBER"}, "", {0, 0}, false},
      {{counted(line_of('0', 30) + "7") + " NUMBER"}, "", {7, 1}, false},
      {{counted(line_of('0', 31) + "7") + " NUMBER"}, "", {0, 0}, false},
      {{counted("") + " NUMBER"}, "", {0, 1}, false},
      {{counted("-") + " NUMBER"}, "", {0, 1}, false},
      {{counted("2147483648") + " NUMBER"}, "", {INT32_MIN, 1}, false},
      {{counted(std::string("1\0" "2", 3)) + " NUMBER"}, "", {0, 0}, false},
      {{"-1 NUMBER"}, "", {0, 0}, false},
      {{"NUMBER"}, "", {}, true},
      // ENCLOSE: offsets of the word in a NUL-terminated text.
      {{"S\"   ab  c\" DROP 32 ENCLOSE . . . DROP"}, "6 4 2 ", {}, false},
      {{"S\"    \" DROP 32 ENCLOSE . . . DROP"}, "3 3 3 ", {}, false},
      {{"S\" ab\" DROP 32 ENCLOSE . . . DROP"}, "2 2 0 ", {}, false},
      {{"65 " + std::to_string(MEM_END - 1) + " C! " + std::to_string(MEM_END - 1) + " 66 ENCLOSE . . . DROP"},
       "1 1 0 ", {}, false},  // the text ends with VM memory
      {{"1 ENCLOSE"}, "", {1}, true},
      {{"-1 32 ENCLOSE"}, "", {}, true},
  });
}

TEST(ByteStrings, CompareAndSearch) {
  vmtest::run_rows({
      {{"S\" Test\" S\" Testing\" COMPARE ."}, "-1 ", {}, false},
      {{"S\" Testing\" S\" Test\" COMPARE ."}, "1 ", {}, false},
      {{"S\" Test\" 2DUP COMPARE ."}, "0 ", {}, false},
      {{bytes_at_here("a\xC8") + " 2 " + bytes_at_here("aA") + " 2 COMPARE ."}, "1 ", {}, false},  // unsigned
      {{bytes_at_here("aA") + " 2 " + bytes_at_here("a\xC8") + " 2 COMPARE ."}, "-1 ", {}, false},
      {{"S\" ab\" DROP -3 S\" cd\" DROP 0 COMPARE ."}, "0 ", {}, false},  // negative length is 0
      {{"1 2 3 COMPARE"}, "COMPARE: stack underflow", {1, 2, 3}, true, IN},
      {{"-1 3 S\" ab\" COMPARE"}, "COMPARE: s1 OOB", {}, true, IN},
      {{"S\" ab\" -1 3 COMPARE"}, "COMPARE: s2 OOB", {}, true, IN},
      {{"S\" Testing\" OVER >R S\" Test\" SEARCH . . R> = ."}, "-1 7 -1 ", {}, false},
      {{"S\" Testing\" OVER >R S\" ing\" SEARCH . . R> - ."}, "-1 3 4 ", {}, false},
      {{"S\" Testing\" OVER >R S\" \" SEARCH . . R> = ."}, "-1 7 -1 ", {}, false},
      {{"S\" Testing\" OVER >R S\" xyz\" SEARCH . . R> = ."}, "0 7 -1 ", {}, false},
      {{"S\" ab\" S\" abc\" SEARCH . . DROP"}, "0 2 ", {}, false},
      {{"S\" aab\" S\" ab\" SEARCH . . DROP"}, "-1 2 ", {}, false},
      {{"1 2 3 SEARCH"}, "SEARCH: stack underflow", {1, 2, 3}, true, IN},
      {{"-1 3 S\" ab\" SEARCH"}, "SEARCH: s1 OOB", {}, true, IN},
      {{"S\" ab\" " + std::to_string(MEM_END - 1) + " 2 SEARCH"}, "SEARCH: s2 OOB", {}, true, IN},
  });
}

TEST(ByteStrings, ScanSkipTrailingBlank) {
  std::string last = std::to_string(MEM_END - 1);
  vmtest::run_rows({
      {{"HERE S\" TestData\" BL SCAN TYPE CR HERE 9 - = ."}, "\n-1 ", {}, false},  // to the end, types nothing
      {{"S\" TestData\" OVER >R BL SCAN . R> - ."}, "0 8 ", {}, false},
      {{"S\" ab,cd\" OVER >R 44 SCAN . R> - ."}, "3 2 ", {}, false},
      {{"S\" ab,cd\" 300 SCAN . DROP"}, "3 ", {}, false},  // the low byte of c, 44
      {{"S\" xxab\" OVER >R 120 SKIP . R> - ."}, "2 2 ", {}, false},
      {{"S\" xxx\" 120 SKIP . DROP"}, "0 ", {}, false},
      {{"S\" ab   \" -TRAILING . DROP"}, "2 ", {}, false},
      {{"S\"    \" -TRAILING . DROP"}, "0 ", {}, false},
      {{"S\" ab\" DROP -5 -TRAILING . DROP"}, "0 ", {}, false},
      {{"1 2 SCAN"}, "SCAN: stack underflow", {1, 2}, true, IN},
      {{"-1 3 32 SCAN"}, "SCAN: range OOB", {}, true, IN},
      {{"1 2 SKIP"}, "SKIP: stack underflow", {1, 2}, true, IN},
      {{"-1 3 32 SKIP"}, "SKIP: range OOB", {}, true, IN},
      {{"1 -TRAILING"}, "-TRAILING: stack underflow", {1}, true, IN},
      {{"-1 3 -TRAILING"}, "-TRAILING: range OOB", {}, true, IN},
      // The count byte would make the moved range end past VM memory.
      {{"3 " + last + " C! " + last + " 3 -TRAILING"}, "-TRAILING: counted range OOB", {}, true, IN},
      {{"1 " + last + " C! " + last + " 1 32 SCAN"}, "SCAN: counted range OOB", {}, true, IN},
      {{"1 " + last + " C! " + last + " 1 32 SKIP"}, "SKIP: counted range OOB", {}, true, IN},
      {{"1 " + last + " C! " + last + " 1 BLANK"}, "BLANK: counted range OOB", {}, true, IN},
      {{"1 BLANK"}, "BLANK: stack underflow", {1}, true, IN},
      {{"PAD -1 BLANK"}, "BLANK: negative length", {}, true, IN},
      {{"-1 3 BLANK"}, "BLANK: range OOB", {}, true, IN},
      {{"-1 0 BLANK"}, "", {}, false},  // nothing to fill, nothing tested
      {{bytes_at_here("abc") + " DUP 3 BLANK DUP C@ . 2 + C@ ."}, "32 32 ", {}, false},
  });
}

// A string whose first byte equals its length is taken as counted: its text
// starts one byte later, for every word that applies the rule.
TEST(ByteStrings, CountedStringRule) {
  std::string ab = bytes_at_here(std::string("\x02" "AB", 3)) + " 2";      // ( a 2 ), byte at a is 2
  std::string a_b = bytes_at_here(std::string("\x03" "A B", 4)) + " 3";
  vmtest::run_rows({
      {{ab + " S\" AB\" COMPARE ."}, "0 ", {}, false},
      {{"S\" AB\" " + ab + " COMPARE ."}, "0 ", {}, false},
      {{ab + " OVER >R S\" B\" SEARCH . . R> - ."}, "-1 1 2 ", {}, false},  // found after the count byte
      {{a_b + " 32 SCAN . DROP"}, "2 ", {}, false},                  // "A B": the space at offset 1
      {{a_b + " 65 SKIP . C@ ."}, "2 32 ", {}, false},
      {{bytes_at_here(std::string("\x03" "A  ", 4)) + " 3 -TRAILING . C@ ."}, "1 65 ", {}, false},
      {{bytes_at_here(std::string("\x02" "ABC", 4)) + " DUP 2 BLANK DUP C@ . DUP 1+ C@ . DUP 2 + C@ . 3 + C@ ."},
       "2 32 32 67 ", {}, false},
  });
}

TEST(ByteStrings, CmoveDirections) {
  struct Move {
    const char* word;
    std::string expect;
  };
  for (const Move& m : {Move{"CMOVE", std::string("\x01\x01\x01\x01\x01\x01", 6)},
                        Move{"CMOVE>", std::string("\x01\x01\x02\x03\x04\x05", 6)}}) {
    Session s;
    uint64_t at = s.vm()->here;
    Result r = s.run(bytes_at_here("\x01\x02\x03\x04\x05\x06") + " DUP 1+ 5 " + m.word);
    ASSERT_FALSE(r.error) << m.word << r.output;
    EXPECT_EQ(memory_text(s, at, 6), m.expect) << m.word;
  }
  std::string far = std::to_string(MEM_END - 1);
  vmtest::run_rows({
      {{"PAD 100 + 65 OVER C! PAD 200 + 1 CMOVE PAD 200 + C@ ."}, "65 ", {}, false},
      {{"PAD DUP 0 CMOVE"}, "", {}, false},
      {{"1 2 CMOVE"}, "CMOVE: stack underflow", {1, 2}, true, IN},
      {{"1 2 -1 CMOVE"}, "CMOVE: negative count", {}, true, IN},
      {{"0 " + far + " 2 CMOVE"}, "CMOVE: out-of-bounds (src=0 dst=" + far, {}, true, IN},
      {{"-1 0 2 CMOVE"}, "CMOVE: out-of-bounds (src=-1 dst=0", {}, true, IN},
      {{"1 2 CMOVE>"}, "CMOVE>: stack underflow", {1, 2}, true, IN},
      {{"1 2 -1 CMOVE>"}, "CMOVE>: negative count", {}, true, IN},
      {{far + " 0 2 CMOVE>"}, "CMOVE>: out-of-bounds (src=" + far, {}, true, IN},
  });
}

}  // namespace
