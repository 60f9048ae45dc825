// The node system: the 16 fed sources assembled with the cross-assembler,
// the system brought into Hera through the nucleus, and console lines
// answered as the host's console would see them. Each table row is one
// line and the output and result it must give; rows of a table run in
// order on one system, so later rows see what earlier ones defined.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "v4_system_harness.h"
#include "rom/rom_image.h"

namespace {

using v4sys::LINE_DONE;
using v4sys::LINE_ERROR;

// The map source the tool chain generates from the engine's map record.
const std::string& map_text() { return v4sys::map_source(); }
std::vector<std::string> sources() {
  return v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys");
}

struct Row {
  const char* line;
  const char* out;  // exact output; nullptr: not checked
  int32_t result;
};

v4sys::System& boot() {
  static v4sys::System* s = nullptr;
  if (!s) {
    s = new v4sys::System(map_text(), sources());
    if (s->ok()) {
      EXPECT_TRUE(s->bring_up());
    }
  }
  return *s;
}

// Each row starts with an empty data stack, as the POST's cases do.
void run_table(v4sys::System& s, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    node_ds_reset(s.hera());
    v4sys::Answer a = s.line(r.line);
    EXPECT_EQ(a.result, r.result) << "line: " << r.line << "\nout: " << a.out;
    if (r.out) {
      EXPECT_EQ(a.out, r.out) << "line: " << r.line;
    }
  }
}

TEST(V4System, AssemblesAndTakesInTheNucleus) {
  v4sys::System s(map_text(), sources());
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

// The host ROM assembles the sources into the very RAM the cross-assembler
// lays, well inside the ROM boot's bound of 400,000,000 steps.
TEST(V4System, TheHostRomAssemblesTheSameSystem) {
  std::vector<std::string> all{map_text()};
  for (const std::string& src : sources()) all.push_back(src);
  f18::AsmResult cross = f18::asm_system(f18::asm_feed(all));
  ASSERT_EQ(cross.error, 0) << f18::asm_error_text(cross.error) << " at line " << cross.line;
  v4sys::RomRun rom = v4sys::rom_assemble(v4_host_rom, v4_host_rom_words, all);
  ASSERT_EQ(rom.why, "");
  EXPECT_EQ(rom.entry, cross.entry);
  uint32_t differ = 0;
  for (uint32_t a = 0; a < NODE_RAM_WORDS; a++) differ += rom.ram[a] != cross.mem[a];
  EXPECT_EQ(differ, 0u);
  EXPECT_LT(rom.steps, 40'000'000u);
}

TEST(V4System, FirstLines) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"5 DUP . . CR", "5 5 \n", LINE_DONE},
      {"DUP", "DUP: Stack underflow\n", LINE_ERROR},
      {"1 2 + .", "3 ", LINE_DONE},
      {"1 2 FOO 3", "UNKNOWN WORD: 'FOO'\n", LINE_ERROR},
      {"-7 2 / . 7 -3 MOD . -7 3 MOD . 7 3 /MOD . .", "-3 1 -1 2 1 ", LINE_DONE},
      {"+5 . -0 . HEX FF . ff . DECIMAL", "5 0 FF FF ", LINE_DONE},
      {"-1 U. 5 3 .R 12345 3 .R", "18446744073709551615   5 12345 ", LINE_DONE},
      {"- +", "-: Stack underflow\n", LINE_ERROR},
  });
  // An unknown word leaves the stack as it was, like the other system.
  node_ds_reset(s.hera());
  EXPECT_EQ(s.line("1 2 FOO 3").result, LINE_ERROR);
  EXPECT_EQ(s.stack(), (std::vector<int64_t>{1, 2}));
}

// The interpreter keeps nothing of its own on the data stack: after lines
// of every kind (words, numbers, comments, strings, definitions, blocks,
// errors) that leave nothing, nothing is left.
TEST(V4System, NothingLeftBehind) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  node_ds_reset(s.hera());
  const char* lines[] = {
      "", "   ", "1 DROP", "1 DROP    ", "( a comment ) \\ and another", ".( text)", ": NL1 DUP DROP ; 5 NL1 DROP",
      "S\" abc\" 2DROP", "HEX 10 DROP DECIMAL", "FOO", "9 BLOCK DROP",
      "9 BLOCK 1024 BLANK UPDATE 9 LOAD", "1 2 3 2DROP DROP     ", "' DUP DROP", "1234567 .",
  };
  for (const char* l : lines) {
    s.line(l);
    EXPECT_EQ(s.depth(), 0u) << "after: " << l;
    node_ds_reset(s.hera());
  }
}

// A token longer than 255 characters is cut to 255 for the lookup and the
// error line, and its length is not left on the stack.
TEST(V4System, ALongTokenIsCutAndLeavesNothingBehind) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  const std::string name(300, 'x');
  run_table(s, {
      {("DEPTH FIND " + name + " DEPTH . . .").c_str(), "2 0 0 ", LINE_DONE},
  });
  node_ds_reset(s.hera());
  v4sys::Answer a = s.line("1 " + name);
  EXPECT_EQ(a.result, LINE_ERROR);
  EXPECT_EQ(a.out, "UNKNOWN WORD: '" + name.substr(0, 255) + "'\n");
  EXPECT_EQ(s.depth(), 1u);
  node_ds_reset(s.hera());
}

TEST(V4System, StackAndArithmetic) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"1 2 3 ROT .S", "<3> 2 3 1 \n", LINE_DONE},
      {"1 2 3 0 PICK 2 PICK .S", "<5> 1 2 3 3 2 \n", LINE_DONE},
      {"1 2 3 3 PICK", "PICK: Argument out of range\n", LINE_ERROR},
      {"1 2 3 2 ROLL .S 1 2 3 1 ROLL .S", "<3> 1 3 2 \n<6> 3 2 1 2 3 1 \n", LINE_DONE},
      {"7 ?DUP 0 ?DUP .S", "<3> 7 7 0 \n", LINE_DONE},
      {"42 >R R@ R> .S", "<2> 42 42 \n", LINE_DONE},
      {"R>", "R>: Return stack underflow\n", LINE_ERROR},
      {"42 0 /", "/: Division by zero\n", LINE_ERROR},
      {"7 3 2 */ . 2 3 4 */MOD . . -3 ABS . 5 NEGATE .", "10 1 2 3 -5 ", LINE_DONE},
      {"3 4 MIN . 3 4 MAX . -1 0 U< . -1 0 < . 5 1 10 WITHIN . 10 1 10 WITHIN .", "3 4 0 -1 -1 0 ", LINE_DONE},
      {"1 4 LSHIFT . -1 60 RSHIFT . 1 64 LSHIFT", "16 15 LSHIFT: Argument out of range\n", LINE_ERROR},
      {"3 4 M* .S D. -3 4 M* D.", "<2> 12 0 \n12 -12 ", LINE_DONE},
      {"9223372036854775807 1+ . 6 5 XOR . 6 5 OR . 6 5 AND . 0 NOT . 5 0= .",
       "-9223372036854775808 3 7 4 -1 0 ", LINE_DONE},
      {"0 1 100 UM/MOD . . 5 7 UM* . . -1 -1 UM* . .", "184467440737095516 16 0 35 -2 1 ", LINE_DONE},
      {"1 2 3 4 D+ . . 5 0 1 0 D- . . 1 0 DNEGATE . .", "6 4 0 4 -1 -1 ", LINE_DONE},
  });
}

TEST(V4System, NumberOutput) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"255 HEX . DECIMAL 255 16 BASE ! . DECIMAL 1 BASE ! 255 . DECIMAL", "FF FF 255 ", LINE_DONE},
      {"-9223372036854775807 1- .", "-9223372036854775808 ", LINE_DONE},
      {"1234 0 <# #S #> TYPE SPACE 1234 <# #S #> TYPE", "1234 1234", LINE_DONE},
      {"<# 46 HOLD 65 HOLD #> TYPE 0 <# #S #> TYPE", "A.0", LINE_DONE},
      {"-1234 <# #S #> TYPE", "1234", LINE_DONE},
      {"1 2 3 .S 2DROP DROP", "<3> 1 2 3 \n", LINE_DONE},
      {"5 3 .R 12345 3 .R -5 4 .R 7 3 U.R", "  5 12345   -5   7 ", LINE_DONE},
      {"HEX -1 U. DECIMAL", "FFFFFFFFFFFFFFFF ", LINE_DONE},
      {"VARIABLE QV 99 QV ! QV ?", "99 ", LINE_DONE},
  });
}

TEST(V4System, CompilerAndControlFlow) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {": SQ DUP * ; 7 SQ .", "49 ", LINE_DONE},
      {": TEST8 BEGIN DUP 1- DUP 0= UNTIL ; 5 TEST8 . .S 2DROP 2DROP DROP", "0 <5> 5 4 3 2 1 \n", LINE_DONE},
      {": T1 IF 2 ELSE 3 THEN ; 1 T1 . 0 T1 .", "2 3 ", LINE_DONE},
      {": T2 IF 2 THEN ; 5 T2 . 0 T2 .S", "2 <0> \n", LINE_DONE},
      {": L1 5 0 DO I . LOOP ; L1", "0 1 2 3 4 ", LINE_DONE},
      {": L2 3 0 DO 2 0 DO I J 10 * + . LOOP LOOP ; L2", "0 1 10 11 20 21 ", LINE_DONE},
      {": L3 10 0 DO I DUP . 3 = IF LEAVE THEN LOOP 99 . ; L3", "0 1 2 3 99 ", LINE_DONE},
      {": L4 0 0 ?DO I . LOOP 9 . ; L4", "9 ", LINE_DONE},
      {": L5 10 0 DO I . 3 +LOOP ; L5 : L6 0 10 DO I . -3 +LOOP ; L6", "0 3 6 9 10 7 4 1 ", LINE_DONE},
      {": W1 5 BEGIN DUP WHILE DUP . 1- REPEAT DROP ; W1", "5 4 3 2 1 ", LINE_DONE},
      {": A1 0 BEGIN 1+ DUP 3 = IF EXIT THEN AGAIN ; A1 .", "3 ", LINE_DONE},
      {": C1 CASE 1 OF 11 ENDOF 2 OF 22 ENDOF 99 SWAP ENDCASE ; 1 C1 . 2 C1 . 3 C1 .", "11 22 99 ", LINE_DONE},
      {": FACT DUP 1 > IF DUP 1- RECURSE * THEN ; 20 FACT .", "2432902008176640000 ", LINE_DONE},
      {": DEEP DUP IF 1- RECURSE THEN ; 150 DEEP .", "0 ", LINE_DONE},
      {": HI .\" hi\" ; HI .\" there\"", "hithere", LINE_DONE},
      {": T5 [ 42 ] LITERAL ; T5 . : T6 ['] T5 EXECUTE ; T6 .", "42 42 ", LINE_DONE},
      {"IF", "IF: Compile only\n", LINE_ERROR},
      {": BAD IF ;", ";: Conditionals not paired\n", LINE_ERROR},
      {"BAD", "UNKNOWN WORD: 'BAD'\n", LINE_ERROR},
      // Runaway stacks end the line with an error, and the next line works.
      {": F1 1 BEGIN DUP AGAIN ; F1", "F1: Stack overflow\n", LINE_ERROR},
      {": RR RECURSE ; RR", "RR: Return stack overflow\n", LINE_ERROR},
      {": RL BEGIN 1 >R AGAIN ; RL", "RL: Return stack overflow\n", LINE_ERROR},
      {"DEPTH .", "0 ", LINE_DONE},
      {": R1 7 >R 1 R> + ; R1 .", "8 ", LINE_DONE},
  });
}

TEST(V4System, DefiningWords) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"42 CONSTANT MEANING MEANING . CR", "42 \n", LINE_DONE},
      {"VARIABLE VAR1 42 VAR1 ! VAR1 @ . 3 VAR1 +! VAR1 @ .", "42 45 ", LINE_DONE},
      {"CREATE OBJ2 42 , 43 , OBJ2 @ . OBJ2 CELL+ @ .", "42 43 ", LINE_DONE},
      {": CONST CREATE , DOES> @ ; 42 CONST M2 M2 .", "42 ", LINE_DONE},
      {"CREATE T 1 , CREATE T 2 , T @ .", "2 ", LINE_DONE},
      {"DEFER DF1 : DF1W 42 . ; ' DF1W IS DF1 DF1", "42 ", LINE_DONE},
      {"DEFER DF2 DF2", "DF2: Deferred word not set\n", LINE_ERROR},
      {"42 IS DUP", "DUP: Not a deferred word\n", LINE_ERROR},
      {"1 2 2CONSTANT TWO TWO . . 2VARIABLE DV 5 6 DV 2! DV 2@ . .", "2 1 6 5 ", LINE_DONE},
      {"HERE 10 ALLOT HERE SWAP - . HERE 65 C, HERE SWAP - .", "10 1 ", LINE_DONE},
      {": IMM1 7 ; IMMEDIATE : USE1 IMM1 LITERAL ; USE1 .", "7 ", LINE_DONE},
      {"S\" xyz\" TYPE : SQ S\" abc\" TYPE ; SQ", "xyzabc", LINE_DONE},
      {"-1 ABORT\" stop\" 1 2", "stop\n", LINE_DONE},
      {"DEPTH . 0 ABORT\" no\" 7 .", "0 7 ", LINE_DONE},
  });
}

// Standard words typed as at the other system's console: a misaligned cell
// is refused and nothing is stored, QUIT is refused in a definition and
// ends the text when typed (restarts go on: VocabulariesAndForget), a comment ends at its ) word, */ keeps the
// double product, HIDDEN and LIT work in definitions only.
TEST(V4System, StandardWordsAsTheOtherSystem) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"VARIABLE AL1 7 AL1 ! 255 AL1 1+ !", "!: Invalid memory address\n", LINE_ERROR},
      {"AL1 @ . AL1 2 + @", "7 @: Invalid memory address\n", LINE_ERROR},
      {"AL1 3 + 2!", "2!: Invalid memory address\n", LINE_ERROR},
      {": QB QUIT ;", "QUIT: Interpreting only\n", LINE_ERROR},
      {"QB", "UNKNOWN WORD: 'QB'\n", LINE_ERROR},
      {"1 2 QUIT 3 .", "", v4sys::LINE_QUIT},
      {"( one) 1 . ) 2 . ( a ( b ) c ) 3 .", "2 3 ", LINE_DONE},
      {"9223372036854775807 DUP 9223372036854775807 */ . 3 1000000000000 1000 */ .",
       "9223372036854775807 3000000000 ", LINE_DONE},
      {": HD1 1 ; : HD1 HIDDEN 2 ; HD1 . LATEST HERE = .", "1 -1 ", LINE_DONE},
      {": LT1 LIT [ -5 , ] LIT [ 6 , ] * ; LT1 .", "-30 ", LINE_DONE},
      {"LIT", "LIT: Compile only\n", LINE_ERROR},
      {"-3 Q.FROM-INT DUP Q.PRINT Q.TO-INT . 1 0 Q./", "-3.00000 -3 Q./: Division by zero\n", LINE_ERROR},
  });
}

TEST(V4System, VocabulariesAndForget) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {": A1 1 ; : A2 2 ; A2 . FORGET A2 A1 .", "2 1 ", LINE_DONE},
      {"A2", "UNKNOWN WORD: 'A2'\n", LINE_ERROR},
      {"FORGET FORGET", "FORGET: Protected\n", LINE_ERROR},
      {"CREATE fnc1 FENCE CREATE fnc2 FORGET fnc2", "", LINE_DONE},
      {"CREATE fnc3 CREATE fnc4 FENCE FORGET fnc3", "fnc3: Protected\n", LINE_ERROR},
      {"VOCABULARY V1 V1 DEFINITIONS : V1WORD 11 ; FORTH V1WORD . CR", "11 \n", LINE_DONE},
      {"ORDER V1 ORDER FORTH DEFINITIONS ORDER",
       "Search order: FORTH\nCurrent: V1\nSearch order: V1 FORTH\nCurrent: V1\n"
       "Search order: FORTH\nCurrent: FORTH\n", LINE_DONE},
      {"VOCABULARY DUP", "DUP: Already defined\n", LINE_ERROR},
      {": X1 1 ; : X1 2 ; X1 .", "2 ", LINE_DONE},
      {"COLD", "FORTH-79 Cold Start\nSystem initialized.\n", LINE_DONE},
      // A restart typed goes on with the line; from inside a word it ends it.
      {": CW 5 COLD 6 ; CW 7 .", "FORTH-79 Cold Start\nSystem initialized.\n", LINE_DONE},
      {"1 2 8 BASE ! WARM DEPTH . BASE @ . 1 >R R>",
       "FORTH-79 Warm Start\nSystem restarted.\n0 10 ", LINE_DONE},
      {"1 >R WARM R>", "FORTH-79 Warm Start\nSystem restarted.\nR>: Return stack underflow\n", LINE_ERROR},
      {"A1", "UNKNOWN WORD: 'A1'\n", LINE_ERROR},
      {"V1WORD", "UNKNOWN WORD: 'V1WORD'\n", LINE_ERROR},
      {": Z1 5 ; Z1 .", "5 ", LINE_DONE},
  });
}

TEST(V4System, Blocks) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"0 BLOCK", "BLOCK: Block out of range\n", LINE_ERROR},
      {"65 1 BLOCK C! UPDATE FLUSH EMPTY-BUFFERS 1 BLOCK C@ .", "65 ", LINE_DONE},
      {"1 BLOCK 1024 BLANK  S\" 2 3 + . : BK 77 ; \" 1 BLOCK SWAP CMOVE UPDATE FLUSH 1 LOAD BK .", "5 77 ", LINE_DONE},
      {"2 BLOCK 1024 BLANK S\" 40 2 + . 1 FOO\" 2 BLOCK SWAP CMOVE UPDATE 2 LOAD",
       "42 UNKNOWN WORD: 'FOO' in block 2\n", LINE_ERROR},
  });
  // What was flushed reached the kernel's block.
  ASSERT_TRUE(s.blocks.count(1));
  EXPECT_EQ(s.blocks[1][0], '2');
  // --> goes on with the next block, THRU loads a range, LIST shows 16 lines.
  s.write_capsule("Block 2051\n: TH1 1 ;\n-->\nBlock 2052\n: TH2 2 ;\nBlock 2053\n: TH3 3 ;\n");
  run_table(s, {
      {"3 LOAD TH1 TH2 + .", "3 ", LINE_DONE},
      {"TH3", "UNKNOWN WORD: 'TH3'\n", LINE_ERROR},
      {"4 5 THRU TH2 TH3 + . EMPTY-BUFFERS", "5 ", LINE_DONE},
      {"7 BUFFER 1024 ERASE 7 BUFFER C@ . 7 SCR ! SCR @ .", "0 7 ", LINE_DONE},
  });
  v4sys::Answer l = s.line("3 LIST");
  EXPECT_EQ(l.result, LINE_DONE);
  std::string row0 = " 0 : TH1 1 ;" + std::string(64 - 10, ' ') + " \n";
  ASSERT_GE(l.out.size(), row0.size());
  EXPECT_EQ(l.out.substr(0, row0.size()), row0);
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 16);
}

// Hera as the bring-up leaves her: the capsules loaded, the dictionary
// sealed, the host's call hook counting and checking access, COLD, then
// init.4th with the access policy.
v4sys::System& hera() {
  static v4sys::System* s = nullptr;
  static std::string why;
  if (!s) {
    s = new v4sys::System(map_text(), sources());
    if (s->ok()) why = s->full_bring_up(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4");
    EXPECT_EQ(why, "");
  }
  return *s;
}

TEST(V4System, BringUpWithTheCapsules) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  // The POST's sample rows.
  run_table(s, {
      {"5 DUP . . CR", "5 5 \n", LINE_DONE},
      {"DUP", "DUP: Stack underflow\n", LINE_ERROR},
      {"DEPTH 1 2 DROP DEPTH SWAP - . CR", "1 \n", LINE_DONE},
      {": TEST8 BEGIN DUP 1- DUP 0= UNTIL ; 5 TEST8 . CR", "0 \n", LINE_DONE},
      {": TESTWORD 1 1 + DROP ; TESTWORD ' TESTWORD ENTROPY@ . CR", "1 \n", LINE_DONE},
  });
  node_ds_reset(s.hera());
  EXPECT_EQ(s.line("1 BLOCK DUP . CR").result, LINE_DONE);
  EXPECT_EQ(s.depth(), 1u);
  // The POST's marker word, forgotten and made again.
  run_table(s, {
      {"DECIMAL FORTH DEFINITIONS CREATE (POST)", "", LINE_DONE},
      {": PW 1 ; PW .", "1 ", LINE_DONE},
      {"DECIMAL FORTH DEFINITIONS FORGET (POST)", "", LINE_DONE},
      {"PW", "UNKNOWN WORD: 'PW'\n", LINE_ERROR},
      // What the capsules brought.
      {"S\" abc  \" -TRAILING . DROP 0 0 S\" 12x\" DROP 1- CONVERT C@ . D.", "3 120 12 ", LINE_DONE},
      {"S\" abc\" S\" abd\" COMPARE . S\" hello world\" S\" wor\" SEARCH . TYPE", "-1 -1 world", LINE_DONE},
      {"65536 Q.EXP . 131072 Q.LOG . 262144 Q.SQRT . 0 Q.COS .", "178142 45426 131075 65536 ", LINE_DONE},
      {"Q.1 Q.PRINT 98304 Q.PRINT 1 Q.PRINT 65535 Q.PRINT", "1.00000 1.50000 0.00001 0.99998 ", LINE_DONE},
      {"1 2 3 4 5 6 2ROT .S", "<6> 3 4 5 6 1 2 \n", LINE_DONE},
      {"S\" x\" REBOOT", "REBOOT: Not available on the v4 system\n", LINE_ERROR},
      {"SAVE-SYSTEM", "SAVE-SYSTEM: Not available on the v4 system\n", LINE_ERROR},
      {"42 43 SP@ >R 44 45 R> SP! . . 1 2 3 1 SP! .S", "43 42 <2> 1 2 \n", LINE_DONE},
      {"0 SP!", "SP!: Argument out of range\n", LINE_ERROR},
      {"S\" abc\" DROP 0 CONVERT", "CONVERT: Stack underflow\n", LINE_ERROR},
      // LIT's run time is no word of its own, so the access policy does not
      // stand between it and the cell after its call.
      {": LT2 LIT [ 9 , ] 1+ ; LT2 . LT2 .", "10 10 ", LINE_DONE},
      {"79-STANDARD .", "FORTH-79 Standard compliance: ACTIVE\nSystem conforms to FORTH-79 specification\n-1 ",
       LINE_DONE},
  });
}

TEST(V4System, AccessControl) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      // init.4th made BYE strict and pinned.
      {"' BYE ACL-MODE@ . ' BYE ACL-PINNED? . ' BYE ACL-TTL@ .", "1 -1 0 ", LINE_DONE},
      // A new word's TTL comes from the policy at its first use.
      {": AX 7 ; ' AX ACL-TTL@ . AX . ' AX ACL-TTL@ .", "0 7 256 ", LINE_DONE},
      // Denied with uses left: refused without asking, from the console and from compiled code.
      {"0 ' AX ACL-ALLOW! AX", "AX: Access denied\n", LINE_ERROR},
      {": AY AX ; AY", "AY: Access denied\n", LINE_ERROR},
      // With its TTL out, the policy is asked again and allows it.
      {"0 ' AX ACL-TTL! AY .", "7 ", LINE_DONE},
      {"-5 ' AX ACL-TTL! ' AX ACL-TTL@ . 70000 ' AX ACL-TTL! ' AX ACL-TTL@ .", "0 65535 ", LINE_DONE},
      {"258 ' AX ACL-MODE! ' AX ACL-MODE@ . ' AX ACL-PIN 1 ' AX ACL-MODE! ' AX ACL-MODE@ .", "2 2 ", LINE_DONE},
      {"' BYE ' AX ACL-INHERIT ' AX ACL-MODE@ . ' AX ACL-PINNED? .", "1 0 ", LINE_DONE},
  });
  // A strict word checked at every use still runs: BYE reaches the kernel.
  size_t before = s.kernel_words.size();
  EXPECT_EQ(s.line(": BB BYE ; BB BB").result, LINE_DONE);
  EXPECT_EQ(s.kernel_words.size(), before + 2);
}

TEST(V4System, TellsTheHostOfItsWords) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  // Sealed, Hera's hook cells name (TELL-DEFINED) and (TELL-FORGOTTEN).
  size_t d = s.defined.size(), f = s.forgotten.size();
  ASSERT_EQ(s.line(": NEWW 1 ; ' NEWW .").result, LINE_DONE);
  ASSERT_EQ(s.defined.size(), d + 1);
  int64_t xt = s.defined.back();
  EXPECT_EQ(s.line("' NEWW .").out, std::to_string(xt) + " ");
  ASSERT_EQ(s.line("FORGET NEWW").result, LINE_DONE);
  ASSERT_EQ(s.forgotten.size(), f + 1);
  EXPECT_LT(s.forgotten.back(), xt);
  EXPECT_GE(s.forgotten.back(), xt - 8);
  // The entry's cells as the host reads them: ID, flags, name, link.
  int64_t prev = s.cell(static_cast<uint64_t>(V4_HOST_MAP.latest));
  ASSERT_EQ(s.line(": NEWX 2 ;").result, LINE_DONE);
  int64_t x = s.defined.back();
  int64_t na = s.cell(static_cast<uint64_t>(x - 2));
  EXPECT_EQ(s.cell(static_cast<uint64_t>(na)) & 0xFFFFFFFF, 4 | ('N' << 8) | ('E' << 16) | ('W' << 24));
  EXPECT_EQ(s.cell(static_cast<uint64_t>(x - 1)), prev);
  EXPECT_EQ(s.cell(static_cast<uint64_t>(V4_HOST_MAP.latest)), x);
  EXPECT_LT(s.cell(static_cast<uint64_t>(x - 4)), 1024);
  EXPECT_EQ(s.cell(static_cast<uint64_t>(x - 3)) & (2 | 1), 0);
  // SEE shows it.
  EXPECT_EQ(s.line("SEE NEWX").out, ": NEWX\n  2 jump ; \n");
}

TEST(V4System, KernelWordsAndRefusals) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      // Hera has two kernel words; a third request is refused by the kernel.
      {"3 KERNEL-WORD KW3 KW3", "KW3: Argument out of range\n", LINE_ERROR},
      {"-99 KERNEL-WORD KW4 1 2 KW4", "KW4: Argument out of range\n", LINE_ERROR},
      {"5000 BLOCK", "BLOCK: Block out of range\n", LINE_ERROR},
      {"12345 EXECUTE", nullptr, LINE_DONE},
      {"99999 EXECUTE", "EXECUTE: Argument out of range\n", LINE_ERROR},
  });
  // The kernel's refusal keeps the data stack, as an error raised does.
  node_ds_reset(s.hera());
  EXPECT_EQ(s.line("1 2 KW4").result, LINE_ERROR);
  EXPECT_EQ(s.stack(), (std::vector<int64_t>{1, 2}));
}

TEST(V4System, KeysAtThePrompt) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  s.keys = "A";
  run_table(s, {{"KEY . ?TERMINAL .", "65 0 ", LINE_DONE}});
  // With no key to give, the line waits at the node's key prompt.
  s.keys = "";
  EXPECT_EQ(s.line("KEY").result, v4sys::LINE_WANTS_KEY);
  s.keys = "x";
  v4sys::Answer a = s.resume();  // the KEY above takes x and the text ends
  EXPECT_EQ(a.result, LINE_DONE);
  EXPECT_EQ(s.stack(), (std::vector<int64_t>{'x'}));
  s.keys = "hi\r";
  run_table(s, {{"PAD 10 EXPECT SPAN @ . PAD 2 TYPE", "hi2 hi", LINE_DONE}});
}

TEST(V4System, ChildNodes) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"20 BIRTH", "", LINE_DONE},
      {"S\" 1 2 + . 21 2 * .\" 20 TELL .", "3 42 1 ", LINE_DONE},
      {"S\" NOSUCH\" 20 TELL .", "UNKNOWN WORD: 'NOSUCH'\n2 ", LINE_DONE},
      {"S\" 5 CONSTANT FIVE FIVE .\" 20 TELL . S\" FIVE .\" 20 TELL .", "5 1 5 1 ", LINE_DONE},
      {"21 BIRTH CHILDREN", "20 21 ", LINE_DONE},
      {"S\" (ME) @ .\" 21 TELL DROP", "21 ", LINE_DONE},
      {"20 KILL CHILDREN", "21 ", LINE_DONE},
      {"S\" 1 .\" 20 TELL", "TELL: Argument out of range\n", LINE_ERROR},
      {"21 KILL CHILDREN", "", LINE_DONE},
  });
}

TEST(V4System, ErrorsInLoadedBlocks) {
  v4sys::System& s = hera();
  ASSERT_TRUE(s.ok()) << s.why();
  v4sys::Answer a = s.load("Block 2500\n: GOOD 1 ;\n: BAD NOPE ;\n");
  EXPECT_EQ(a.result, LINE_ERROR);
  EXPECT_EQ(a.out, "UNKNOWN WORD: 'NOPE' in block 452\n");
  // The definition that failed went; the one before stays.
  run_table(s, {{"GOOD .", "1 ", LINE_DONE}, {"BAD", "UNKNOWN WORD: 'BAD'\n", LINE_ERROR}});
}

}  // namespace
