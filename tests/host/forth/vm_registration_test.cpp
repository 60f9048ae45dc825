// The master registration order: every built-in word gets its id in creation
// order, so the id-ordered names of a fresh VM must be the master table's rows
// in order, and every set must register its row.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/vm_session.h"

namespace {

const char* const kRows[] = {
    "DROP DUP ?DUP SWAP OVER ROT -ROT DEPTH PICK ROLL",
    ">R R> R@",
    "@ ! C@ C! +! -! 2@ 2! FILL MOVE ERASE CELLS",
    "+ - * / MOD /MOD */ */MOD 1+ 1- 2+ 2- 2* 2/ ABS NEGATE MIN MAX",
    "AND OR XOR NOT INVERT LSHIFT RSHIFT 0= 0< 0> 0<> = <> < > >= <= U< U> WITHIN TRUE FALSE",
    "M+ M- M* M/MOD MOD /MOD */ */MOD",
    "S>D D+ D- DNEGATE DABS DMAX DMIN D< D= 2DROP 2DUP 2SWAP 2OVER 2ROT 2>R 2R> 2R@ D0= D0< D2* D2/",
    ". .R U. U.R D. D.R .S ? DUMP <# # #S #> HOLD SIGN BASE DECIMAL HEX OCTAL",
    "COUNT EXPECT SPAN QUERY TIB WORD (s\") S\" >IN SOURCE BL ['] LITERAL [LITERAL] CONVERT NUMBER ENCLOSE "
    "-TRAILING CMOVE CMOVE> COMPARE SEARCH SCAN SKIP BLANK",
    "EMIT CR KEY ?TERMINAL TYPE SPACE SPACES (do-string) .\"",
    "BLOCK BUFFER UPDATE BLK-CONFIRM-FORMAT RELOCATE-BLOCK SAVE-BUFFERS EMPTY-BUFFERS FLUSH LOAD LIST THRU SCR --> "
    "BLK-ACL-ALLOW@ BLK-ACL-ALLOW! BLK-ACL-TTL@ BLK-ACL-TTL! BLK-OWNER@ BLK-ATTACH",
    "HERE ALIGN ALLOT , C, 2, PAD SP! SP@ LATEST",
    "SMUDGE HIDDEN >BODY >NAME NAME> >LINK LINK> CFA LFA NFA PFA TRAVERSE INTERPRET FIND '",
    "VOCABULARY DEFINITIONS CONTEXT CURRENT FORTH ORDER (FIND)",
    "( \\ COLD WARM BYE REBOOT SAVE-SYSTEM WORDS VLIST SEE PAGE EXECUTE NOP 79-STANDARD QUIT ABORT (ABORT\") ABORT\"",
    "L S SHOW EDIT",
    ": ; CREATE VARIABLE CONSTANT IMMEDIATE STATE [ ] FORGET FENCE COMPILE [COMPILE] LIT LITERAL does_rt DOES>",
    "(BRANCH) (0BRANCH) (?DO) (DO) (LOOP) (+LOOP) (LEAVE) IF ELSE THEN BEGIN WHILE REPEAT AGAIN UNTIL ?DO DO LOOP "
    "+LOOP LEAVE I J UNLOOP EXIT CASE OF ENDOF ENDCASE",
    "WORD-ENTROPY RESET-ENTROPY TOP-WORDS (- INIT VERSION SEED RANDOM WAIT VORN-AUTHENTICATE VORN-SESSION? "
    "VORN-PUBKEY@ VORN-CERT-INSTALLED? HEARTBEAT-TICKS@ QUILLMOTH ENTROPY@ ENTROPY! WORD-ENTROPY RESET-ENTROPY "
    "TOP-WORDS (- INIT VERSION SEED RANDOM WAIT VORN-AUTHENTICATE VORN-SESSION? VORN-PUBKEY@ VORN-CERT-INSTALLED? "
    "HEARTBEAT-TICKS@",
    "ACL-MODE@ ACL-PINNED? ACL-TTL@ ACL-ALLOW@ ACL-HEAT@ ACL-WORD-ID ACL-MODE! ACL-TTL! ACL-ALLOW! ACL-PIN "
    "ACL-INHERIT ACL-INIT-PRIMITIVES",
    "BENCH-DICT-LOOKUP PHYSICS-CACHE-STATS PHYSICS-TOGGLE-CACHE PHYSICS-RESET-STATS PHYSICS-BUILD-INFO "
    "PHYSICS-BAYESIAN-REPORT",
    "PIPELINING-SHOW-STATS PIPELINING-SHOW-TOP-TRANSITIONS PIPELINING-RESET-ALL PIPELINING-ENABLE PIPELINING-STATS "
    "PIPELINING-ANALYZE-WORD",
    "FREEZE-WORD UNFREEZE-WORD FROZEN? HEAT! HEAT@ SHOW-HEAT ALL-HEATS DECAY-RATE@ FREEZE-CRITICAL",
    "HEAT-PERCENTILES LOOKUP-STRATEGY@ LOOKUP-STRATEGY! REORG-BUCKETS SHOW-HEAT-OPTIMIZATION COMPARE-LOOKUPS",
    "LOG-ERROR LOG-WARN LOG-INFO LOG-TEST LOG-DEBUG LOG-LEVEL! LOG-LEVEL@ (do-log-error) (do-log-warn) (do-log-info) "
    "(do-log-test) (do-log-debug) LOG-ERROR\" LOG-WARN\" LOG-INFO\" LOG-TEST\" LOG-DEBUG\" LOG-ERROR-STR "
    "LOG-WARN-STR LOG-INFO-STR LOG-TEST-STR LOG-DEBUG-STR (LOG-APPEND-RAW) LOG-FLUSH",
    "Q.+ Q.- Q.* Q./ Q.ABS Q.NEG Q.LOG Q.EXP Q.SQRT Q.SIN Q.COS Q.FROM-INT Q.TO-INT Q.1 Q.0 Q.SCALE Q.= Q.< Q.> "
    "Q.0= Q.MAX Q.MIN Q.PRINT",
    // The inference word set registers in three groups: inference, L8, BAYES.
    "Q.VARIANCE INFER-DECAY-SLOPE INFER-WINDOW-WIDTH WINDOW-DIVERSITY INFER-RUN INFER-WINDOW@ INFER-DECAY@ "
    "INFER-VARIANCE@ INFER-FIT@ INFER-EARLY-EXIT@",
    "L8-MODE L8-UPDATE L8-APPLY L8-TABLE-FORCE",
    "BAYES-CACHE-MEAN BAYES-CACHE-LOWER BAYES-CACHE-UPPER BAYES-BUCKET-MEAN BAYES-BUCKET-LOWER BAYES-BUCKET-UPPER",
    "DEFER IS DEFER@",
    "KBD-SCAN KBD-DEBUG VKBD-EVENT VKBD-DEBUG KEY-EVENT ALT+TAB",
    "TTF-TEXT",
    "SCROLL-BACK SCROLL-FWD",
    "HB-ON HB-OFF",
    "BLK-ATTACH-ACK KH-BLK-ATTACH-SEND",
};

std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Registration, IdsFollowTheMasterOrderAndEverySetRegisters) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  klog_set_level(LOG_WARN);
  VM* vm = new VM;
  ASSERT_EQ(vm_init(vm, vmtest::test_host()), 0);
  std::vector<std::string> actual;
  for (uint32_t id = 0; id < vm->word_ids.next_id; id++) {
    DictEntry* e = vm_dictionary_entry_by_id(vm, static_cast<int32_t>(id));
    ASSERT_NE(e, nullptr) << "id " << id;
    actual.emplace_back(dict_entry_name(e), e->name_len);
  }
  size_t pos = 0;
  for (const char* row : kRows) {
    std::vector<std::string> words = split(row);
    EXPECT_TRUE(pos < actual.size() && actual[pos] == words[0]) << "the set starting " << words[0] << " registers nothing";
    for (const std::string& w : words) {
      ASSERT_LT(pos, actual.size()) << "missing " << w;
      EXPECT_EQ(actual[pos], w) << "at id " << pos << " in the row starting " << words[0];
      pos++;
    }
  }
  EXPECT_EQ(pos, actual.size()) << "words outside the master table, first: " << (pos < actual.size() ? actual[pos] : "");
  EXPECT_EQ(actual[0], "DROP");
  EXPECT_EQ(actual[1], "DUP");
  vm_destroy(vm);
  delete vm;
}

}  // namespace
