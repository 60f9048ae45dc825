// The fast inner loop against the checked one: a table of scripts aimed at
// the paths where they could part (errors, the return stack, DEFER, patched
// bodies, FORGET while running, hooks switched on mid-body), plus randomly
// generated programs, each run with word patrons off and on. After every line
// the whole state dump must be the same in both loops (vm_loop_diff.h).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/vm_loop_diff.h"

namespace {

using loopdiff::Script;

const std::vector<Script>& table() {
  static const std::vector<Script> scripts = {
      // Plain results, literals, arithmetic and comparisons.
      {": SQ DUP * ; 7 SQ .", ": T1 1 2 + 3 * 4 - 2/ NEGATE ABS 5 MIN 2 MAX ; T1 .S",
       ": T2 5 3 < 5 3 > 5 5 = 5 5 <> -1 0 U< 0 0= 7 0< 3 0> 0 0<> ; T2 .S",
       ": T3 12 10 AND 12 10 OR 12 10 XOR 0 INVERT 3 CELLS 2+ 2- 2* 1- 1+ ; T3 .S",
       ": T4 TRUE FALSE 5 ?DUP 0 ?DUP 1 2 3 ROT -ROT OVER SWAP DROP ; T4 .S"},
      // Underflow inside bodies, at every depth, and overflow of the data stack.
      {": U1 DROP ; U1", ": U2 + ; 5 U2", ": U3 1 ROT ; U3", ": U4 U2 ; : U5 1 U4 2 ; U5 .S",
       ": U6 OVER ; 1 U6", ": U7 0 1024 0 DO DUP LOOP ; U7 DEPTH .", ": U8 @ ; U8 C@ C!"},
      // The return stack: overflow by >R, by nesting and by DEFER recursion.
      {"DEFER Q : QQ 1 >R 2 >R Q ; ' QQ IS Q Q", "DEFER R : REC R ; ' REC IS R REC", ": N1 1+ ; : N2 N1 N1 ; N2",
       "DEFER P : PP 1 P ; ' PP IS P P DEPTH .", "DEFER A DEFER B ' B IS A ' A IS B A",
       // Cycles of one DEFER and 1 to 4 colon words: one of them meets the
       // call-depth limit at a colon call, another at the DEFER call.
       "DROP -1 SP! DEFER RC : C1 RC ; ' C1 IS RC C1", ": C2 C1 ; ' C2 IS RC C2", ": C3 C2 ; ' C3 IS RC C3",
       ": C4 C3 ; ' C4 IS RC C4", "VARIABLE XV : E1 XV @ EXECUTE ; : E2 E1 ; ' E2 XV ! E2",
       // A DEFER tail call that drops its return address: the depth grows and
       // the return stack does not, so the limit meets a plain colon call.
       "DEFER T : TU T ; : TT R> DROP TU ; ' TT IS T : GO TT ; GO",
       "DEFER T2 : TV2 T2 ; : TU2 TV2 ; : TT2 R> DROP TU2 ; ' TT2 IS T2 : GO2 TT2 ; GO2"},
      // DEFER calls that work, retargeted, unset and pointing at a non-colon word.
      {"DEFER F : FACT DUP 1 > IF DUP 1- F * THEN ; ' FACT IS F 10 F .", "DEFER G G",
       "' DUP IS G 3 G .S", ": TWICE G G ; ' 1+ IS G 5 TWICE .", ": INC 1+ ; ' INC IS G 5 TWICE .",
       "12345 IS G G"},
      // R> DROP: a word that returns to its caller's caller; a forged IP.
      {": X2 R> DROP ; : Y2 X2 55 ; : Z2 Y2 66 ; Z2 .S", ": X R> DROP 12345 >R ; : Y X 99 ; Y .S",
       ": X3 R> R> SWAP >R >R ; : Y3 X3 1 ; Y3", ": RR 1 >R 2 >R R@ R> R> + + ; RR ."},
      // EXIT inside DO, with and without UNLOOP; LEAVE; nested loops, J, +LOOP.
      {": E 10 0 DO I 5 = IF I UNLOOP EXIT THEN LOOP 99 ; E .", ": E2 10 0 DO I 3 = IF EXIT THEN LOOP ; E2 .S",
       ": L 10 0 DO I DUP 4 = IF LEAVE THEN LOOP ; L .S", ": NJ 3 0 DO 4 0 DO I J * LOOP LOOP ; NJ .S",
       ": PL 0 10 DO I -3 +LOOP ; PL .S", ": PL2 10 0 DO I 4 +LOOP ; PL2 .S", ": QD 5 5 ?DO I LOOP 6 5 ?DO I LOOP ; QD .S",
       ": UL 3 0 DO UNLOOP ; UL", ": IJ I J ; IJ", ": LP LOOP ; LP"},
      // BEGIN loops, CASE, strings and output.
      {": B1 5 BEGIN 1- DUP 0= UNTIL DROP ; B1 .S", ": B2 0 5 BEGIN DUP WHILE SWAP 1+ SWAP 1- REPEAT DROP ; B2 .",
       ": C1 CASE 1 OF 10 ENDOF 2 OF 20 ENDOF 30 SWAP ENDCASE ; 1 C1 2 C1 3 C1 .S", ": S1 .\" hello\" 65 EMIT CR ; S1"},
      // Variables, constants, CREATE, memory words with good and bad addresses.
      {"VARIABLE V 42 CONSTANT K CREATE BUF 64 ALLOT", ": M1 K V ! V @ 1+ V +! V @ ; M1 .",
       ": M2 65 BUF 3 + C! BUF 3 + C@ ; M2 .", ": M3 -1 @ ; M3", ": M4 5 9 ! ; M4", ": M5 1 V 1+ +! ; M5",
       ": M6 7 5242880 C! ; M6", ": M7 5242879 C@ 5242872 @ ; M7 .S", ": M8 BUF K ; M8 .S"},
      // A body patched at run time: a cell rewritten after it ran, one rewritten
      // by the word itself, one overwritten with a number.
      {"HERE CONSTANT QB : Q 1 2 + ; Q .", "' * QB 32 + ! Q .", "' - QB 32 + ! Q .",
       "VARIABLE SPB HERE : SP1 ['] + SPB @ 96 + ! 5 3 - ; SPB ! SP1 . SP1 .", "4242 QB 32 + ! Q", "' DROP QB ! Q .S"},
      // FORGET of running words.
      {": GONE 1 FORGET 2 ; GONE GONE .S", ": K1 5 ; : RUNF K1 FORGET 7 ; RUNF K1 .S",
       ": A1 10 ; : B1 A1 FORGET A1 A1 ; B1 A1", ": NEWW 3 ; NEWW ."},
      // EXECUTE and ' of colon words, DOES>.
      {": XX 7 ; ' XX EXECUTE .", ": EX ' EXECUTE ; EX XX .", ": CONST CREATE , DOES> @ ; 5 CONST FIVE FIVE .",
       ": USE5 FIVE FIVE + ; USE5 ."},
      // ACL: a denied word inside a body, a TTL running out, a policy word.
      {": D1 1 ; : D2 D1 2 ; D2 .S", "' D1 T-DENY D2 .S", ": E1 1 ; : E2 E1 E1 E1 ; 2 ' E1 T-TTL E2 .S",
       ": ACL-RECHECK DROP ; 1 ' E1 T-TTL E2 E2 .S", ": ACL-RECHECK DROP 1 0 / ; 0 ' E1 T-TTL E2 .S"},
      // Hooks switched on and off in the middle of a body.
      {": H1 1 2 T-SWITCH 3 4 ; 1 H1 .S", "0 T-SWITCH : H2 1 T-PROFILE 5 6 0 T-PROFILE 7 ; H2 .S",
       ": H3 4 T-LOG 1 2 + 1 T-LOG ; H3 .", ": H4 T-SEND 1 2 ; H4 .S"},
      // Every pushing word inline on a full stack (after a first run of each,
      // whose ACL check takes the checked step), and ?DUP of zero there.
      {": F1023 1023 0 DO 1 LOOP ; 9 CONSTANT NINE VARIABLE VV CREATE CC",
       ": WARM 1 TRUE FALSE DUP OVER ?DUP NINE VV CC 1 >R R@ R> 2 0 DO 2 0 DO I J LOOP LOOP ; WARM -1 SP!",
       ": P1 F1023 1 TRUE ; P1", "DROP -1 SP! : P2 F1023 1 5 ; P2", "DROP -1 SP! : P3 F1023 1 DUP ; P3",
       "DROP -1 SP! : P4 F1023 1 OVER ; P4", "DROP -1 SP! : P5 F1023 1 ?DUP ; P5",
       "DROP -1 SP! : P6 F1023 0 ?DUP ?DUP ; P6 DEPTH .", "DROP -1 SP! : P7 1023 0 DO 1 LOOP 2 0 DO I I LOOP ; P7",
       "DROP -1 SP! : P8 1023 0 DO 1 LOOP 1 >R R@ R@ R> DROP ; P8", "DROP -1 SP! : P9 F1023 1 NINE ; P9",
       "DROP -1 SP! : P10 F1023 1 VV ; P10", "DROP -1 SP! : P11 F1023 1 CC ; P11",
       "DROP -1 SP! : P12 1023 0 DO 1 LOOP 2 0 DO 2 0 DO J LOOP LOOP ; P12", "DROP -1 SP! : P13 F1023 1 FALSE ; P13"},
      // Raw runtimes out of place: operands that are tokens, frames that are not there.
      {": RB (BRANCH) ; RB", ": RZ 0 (0BRANCH) ; RZ", ": RZ2 1 (0BRANCH) 7 ; RZ2 .S", ": RL (LOOP) ; : RL2 RL ; RL2",
       ": RP 1 (+LOOP) ; : RP2 RP ; RP2", ": RD 1 2 (DO) ; : RD2 RD 5 ; RD2 .S", ": RQ 1 1 (?DO) ; RQ",
       ": RLV (LEAVE) ; : RLV2 RLV ; RLV2", ": RI I ; : RI2 RI J ; RI2 .S"},
      // Misaligned and out-of-range cells inline.
      {"VARIABLE MV : A1 MV 1+ @ ; A1", ": A2 5 MV 3 + ! ; A2", ": A3 5 MV 1+ +! ; A3", ": A4 MV 5242880 + @ ; A4",
       ": A5 5242873 C@ 5242879 C@ 5242880 C@ ; A5 .S", ": A6 7 -8 ! ; A6"},
      // FORGET: a validated cell left dangling, a callee that forgets itself and
      // what follows it (given a TTL above the fast loop's margin first, so
      // that its one call runs inline), recycled word ids with patrons.
      {": A3 10 ; : B3 3 0 DO A3 I 1 = IF FORGET THEN LOOP ; B3 A3 .S",
       ": WU 1 ; WU DROP : G2 FORGET 5 ; : MID 7 ; : C2 G2 MID ; 100000 ' G2 T-TTL 100000 ' MID T-TTL C2 G2 .S", ": FA 1 ; : FB FA FA ; FB FORGET FA : FC 2 ; : FD FC FC ; FD .S",
       "FD FD .S"},
      // Messages: one delivered after its word, one that must wait for the next word.
      {": MS1 T-SEND 1 2 ; MS1 .S", ": MS2 T-SEND2 1 2 3 ; MS2 .S"},
      // The heat clock moving between words (patron decay and re-admission).
      {": HC 1 2 + DROP ; : HC2 HC 1 T-CLOCK HC HC 4 T-CLOCK HC ; HC2 HC2", "10 T-CLOCK HC2 .S"},
      // Reports of a bad cell right after a word called inline, and after a
      // DEFER call: the word named as the one before it.
      {": CA 1 ; CA DROP HERE CONSTANT CBB : CB CA 2 ; CB DROP", "4242 CBB 8 + ! : CC CB ; CC",
       "DEFER G : TGT 1 ; ' TGT IS G HERE CONSTANT GBB : CALLG G 2 ; CALLG DROP DROP", "4242 GBB 8 + ! CALLG"},
      // A DOES> that changes the handler of a word already run from a body.
      {": MK2 DOES> @ ; HERE CONSTANT OB : OLD NOP NOP ; CREATE XX 7 , ' XX OB ! OLD OLD .S", "MK2 OLD OLD .S"},
      // Stadium touches that matter between and inside bodies: heat-carrying
      // patrons, the clock moving, a touch made with its word's test failing,
      // one word's decay putting heat back for the others, a deposit.
      {": W1 ; : W2 ; : WARM 200 0 DO W1 W2 LOOP ; WARM", "3 T-CLOCK : DRAIN 200 0 DO W1 LOOP ; DRAIN",
       ": MIX W1 W2 W1 ; MIX MIX", "-1 SP! 30000 T-DEPOSIT : WD 500 0 DO 1 DROP LOOP ; WD : D3 DROP ; 1 D3",
       ": D4 D3 ; 10 T-CLOCK D4", "WARM 30000 T-DEPOSIT WARM", ": DEP W1 30000 T-DEPOSIT W1 W2 ; DEP DEP",
       "3 T-CLOCK MIX 2 T-CLOCK DEP", ": HOT 50 0 DO W1 LOOP ; 40000 T-DEPOSIT HOT : TC W1 0 T-CLOCK W1 3 T-CLOCK W1 ; TC",
       "100000 T-DEPOSIT : R ; : RH 30 0 DO R LOOP ; RH : SEQ 1+ R 1+ ;",
       ": R0 ; 1 T-CLOCK : M1 200 0 DO 1 1+ DROP R0 LOOP ; M1", "5 SEQ"},
      // Patron touches over many heartbeats: each word's first touch after
      // the clock moved decays it and draws the loss back (a settled touch,
      // which keeps the other words' marks), hot words whose decay leaves
      // the reservoir above the floor for the next touches, a deposit that
      // words drain, a word forgotten and its id given to a new one.
      {": SW1 ; : SW2 1 DROP ; : SW3 SW1 SW2 ; : SWL 3000 0 DO SW1 SW2 SW3 I DROP LOOP ; SWL",
       "50000 T-DEPOSIT SWL", ": SWH 3000 0 DO SW1 SW1 SW1 SW1 SW2 LOOP ; SWH SWL",
       ": SWD 2000 0 DO SW2 I 100 MOD 0= IF 20000 T-DEPOSIT THEN LOOP ; SWD SWL",
       "FORGET SWL : SW4 SW3 SW3 ; : SWM 2000 0 DO SW4 SW1 LOOP ; SWM SWM"},
      // The top cell stays in a register between handler calls: handlers right
      // after inline ops that leave it there, from an empty stack too.
      {"-1 SP! : TS 1 2 SWAP DEPTH ROT .S 3 4 + DUP . OVER -ROT .S ; TS .S",
       ": EP 5 DEPTH .S DROP DROP DEPTH ; -1 SP! EP .S", ": TE 1 2 3 + 9 @ ; TE .S",
       ": TQ 0 ?DUP DEPTH 1 ?DUP DEPTH .S ; TQ .S"},
      // TTLs that run out in long runs of inline words: the ACL generation is
      // kept across heartbeats only while no marked TTL can reach 0, so the
      // run-out, the policy's answer and every TTL after it come out the same.
      {": TL 1 ; : RUNTL 0 100000 0 DO TL + 1+ 1- LOOP ; 70000 ' TL T-TTL RUNTL .",
       ": ACL-RECHECK DROP ; 66000 ' TL T-TTL RUNTL . RUNTL .", ": ACL-RECHECK DROP 1 0 / ; 65600 ' TL T-TTL RUNTL ."},
      // The engine's per-word state: decay as the clock moves (WAIT, T-CLOCK,
      // heartbeats), time stamps as the host time moves between and inside
      // bodies, temperatures climbing to 0xFFFF and falling back with HEAT!,
      // frozen words, the learner's window and decay flags switched mid-body,
      // and the window warming up and resizing over long runs.
      {": EW 1 2 + DROP ; : EW2 EW EW 5 WAIT EW 100 T-NOW EW ; EW2 EW2", "20 T-CLOCK EW2 .S",
       ": HOTW 400 0 DO EW LOOP ; HOTW S\" EW\" HEAT@ .", "5 S\" EW\" HEAT! EW S\" EW\" HEAT@ . 0 S\" EW\" HEAT! EW",
       "S\" EW\" FREEZE-WORD 50 T-CLOCK EW2 S\" EW\" UNFREEZE-WORD 50 T-CLOCK EW2",
       ": OFF EW 0 T-L8 EW EW 10 T-CLOCK EW 6 T-L8 EW 7 T-NOW EW ; OFF OFF",
       ": LONG 3000 0 DO I 3 MOD IF EW ELSE 1 DROP THEN LOOP ; LONG LONG",
       ": SAME 5000 0 DO 1 DROP LOOP ; SAME SAME SAME 9 T-NOW SAME",
       // A primitive at the top temperature whose heat falls below 256 (HEAT!,
       // or decay over many ticks) steps its temperature down at its next run.
       ": HOTP 400 0 DO 1 1+ DROP LOOP ; HOTP : ONCE 1 1+ DROP ; 5 S\" 1+\" HEAT! ONCE ONCE",
       "HOTP 1000 T-CLOCK ONCE HOTP 500 T-CLOCK : TWICE ONCE ONCE ; TWICE",
       // A called word whose body moves the time: its stamps at its return.
       ": TN 100 T-NOW ; : TNC TN 1 DROP ; TNC TNC : TND 300 0 DO TNC LOOP ; TND",
       // The engine off, with the window recording and without.
       ": EO EW 3 T-NOW 2 T-CLOCK EW ; EO 0 T-ENGINE EO EO 0 T-L8 EO 1 T-ENGINE EO 6 T-L8 EO"},
      // The learner's flags as a fresh system has them (no window, no decay),
      // then decay alone, then the window alone: long runs over many
      // heartbeats, where each word's first touch after the clock moved is
      // made inline, temperatures reach their fixed point, a word is frozen
      // and thawed, and a deposit leaves the reservoir above the floor.
      {"0 T-L8 : F1 0 1 ROT 0 DO OVER + SWAP LOOP DROP ; : F2 0 SWAP 0 DO 70 F1 + LOOP ; 300 F2 .",
       "4 T-L8 300 F2 . 5 T-CLOCK 200 F2 .", "S\" F1\" FREEZE-WORD 50 T-CLOCK 200 F2 . S\" F1\" UNFREEZE-WORD 200 F2 .",
       "0 T-L8 50000 T-DEPOSIT 300 F2 . 3 T-CLOCK 100 F2 .", "2 T-L8 100 F2 . 0 T-L8 100 F2 .",
       ": F3 F1 DROP ; : F4 200 0 DO 9 F3 I 7 MOD 0= IF 1 T-CLOCK THEN LOOP ; 0 T-L8 F4 F4"},
      // The learner's arms: held by L8-TABLE-FORCE (window and decay, the
      // window alone, decay alone, neither) from inside bodies and between
      // long runs, and left to the learner, which picks a new arm at every
      // heartbeat while its contexts are new: the window warms up, its size
      // checks run and decay comes and goes with the arms.
      {": LF1 0 1 ROT 0 DO OVER + SWAP LOOP DROP ; : LF2 0 SWAP 0 DO 70 LF1 + LOOP ; 48 L8-TABLE-FORCE 40 LF2 .",
       ": LF3 32 L8-TABLE-FORCE 5 LF1 16 L8-TABLE-FORCE 5 LF1 + 0 L8-TABLE-FORCE 5 LF1 + ; LF3 . LF3 .",
       "600 LF2 .", "48 L8-TABLE-FORCE 3 T-CLOCK 300 LF2 . S\" LF1\" FREEZE-WORD 200 LF2 .",
       ": LW 0 4000 0 DO I 7 AND IF LF3 + ELSE I + THEN LOOP ; LW .", "2000 LF2 . 48 L8-TABLE-FORCE LW ."},
      // Long runs across many heartbeat counts.
      {": FIB 0 1 ROT 0 DO OVER + SWAP LOOP DROP ; : FIBS 0 SWAP 0 DO 70 FIB + LOOP ; 300 FIBS .",
       ": INNER 0 100 0 DO I + LOOP ; : NESTED 0 SWAP 0 DO INNER + LOOP ; 50 NESTED ."},
  };
  return scripts;
}

std::vector<Script> random_programs(uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  loopdiff::ProgramGen gen([&] { return static_cast<uint32_t>(rng()); });
  std::vector<Script> out;
  for (int i = 0; i < n; i++) out.push_back(gen.program());
  return out;
}

// Runs the scripts in both loops, each in its own child process, and expects
// the same dumps; the fast loop must really have run most words itself.
void expect_same(const std::vector<Script>& scripts, bool patrons) {
  loopdiff::LoopStats stats;
  std::string checked, fast;
  loopdiff::run_pair(
      [&] {
        alarm(120);
        return loopdiff::run_scripts(scripts, true, patrons, nullptr);
      },
      [&] {
        alarm(120);
        loopdiff::LoopStats s;
        std::string d = loopdiff::run_scripts(scripts, false, patrons, &s);
        char line[128];
        std::snprintf(line, sizeof line, "stats %llu %llu %llu\n", static_cast<unsigned long long>(s.runs),
                      static_cast<unsigned long long>(s.checked_steps), static_cast<unsigned long long>(s.words));
        return std::string(line) + d;
      },
      &checked, &fast);
  size_t nl = fast.find('\n');
  ASSERT_NE(nl, std::string::npos) << fast;
  ASSERT_EQ(std::sscanf(fast.c_str(), "stats %lu %lu %lu", &stats.runs, &stats.checked_steps, &stats.words), 3)
      << fast.substr(0, 200);
  fast.erase(0, nl + 1);
  ASSERT_EQ(checked.find("child failed"), std::string::npos) << checked.substr(checked.size() > 2000 ? checked.size() - 2000 : 0);
  ASSERT_EQ(fast.find("child failed"), std::string::npos) << fast.substr(fast.size() > 2000 ? fast.size() - 2000 : 0);
  EXPECT_EQ(loopdiff::first_difference(checked, fast), "");
  EXPECT_GT(checked.size(), scripts.size() * 100);
  EXPECT_GT(stats.runs, 0u);
  EXPECT_LT(stats.checked_steps * 4, stats.words) << "the fast loop handed most words to the checked step";
}

TEST(InnerLoopDiff, TableWithPatronsOff) { expect_same(table(), false); }
TEST(InnerLoopDiff, TableWithPatronsOn) { expect_same(table(), true); }
TEST(InnerLoopDiff, RandomProgramsWithPatronsOff) { expect_same(random_programs(0x5EED0001, 150), false); }
TEST(InnerLoopDiff, RandomProgramsWithPatronsOn) { expect_same(random_programs(0x5EED0002, 150), true); }

// The comparison is only worth something if a difference shows: the same
// script in the same loop, once with one built-in word's heat nudged before
// it runs, must give dumps that differ, at that word.
TEST(InnerLoopDiff, DumpSeesADifference) {
  std::vector<Script> s = {{": W 1 2 + ; W"}};
  std::string a, b;
  loopdiff::run_pair([&] { return loopdiff::run_scripts(s, false, false, nullptr); },
                     [&] {
                       return loopdiff::run_scripts(s, false, false, nullptr,
                                                    [](VM* vm) { vm_find_word(vm, "ROT", 3)->execution_heat++; });
                     },
                     &a, &b);
  EXPECT_NE(a.find("ds[1]: 3"), std::string::npos) << a.substr(0, 300);
  std::string diff = loopdiff::first_difference(a, b);
  EXPECT_NE(diff.find("ROT:"), std::string::npos) << diff;
}

}  // namespace
