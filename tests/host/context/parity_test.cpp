// Dictionary parity: the hash of a known dictionary checked against an
// independent FNV-1a over the fields it covers, its independence from
// addresses, the window of the newest 2048 entries, operands never read as
// tokens, and the exact PARITY lines.
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/vm/context/parity.h"
#include "fixtures/vm_session.h"

namespace {

// FNV-1a, written out here so the check does not lean on the code under test.
struct Fnv {
  uint64_t h = 0xCBF29CE484222325ull;
  void byte(uint8_t b) { h = (h ^ b) * 0x100000001B3ull; }
  void bytes(const std::string& s) {
    for (char c : s) byte(static_cast<uint8_t>(c));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
};

std::string report(const ParityRecord& r) {
  fake::uart_clear();
  parity_report(&r);
  return fake::uart_output();
}

TEST(Parity, NewestColonWordExtendsTheHashWithItsFieldsAndBody) {
  vmtest::Session s;
  uint64_t before = parity_dictionary_hash(s.vm());
  s.run(": FIVE 5 ;");
  DictEntry* five = s.find("FIVE");
  DictEntry* lit = s.find("LIT");
  DictEntry* exit = s.find("EXIT");
  ASSERT_TRUE(five && lit && exit);

  // Entries are hashed oldest first, so the newest one continues the old hash.
  Fnv f;
  f.h = before;
  f.byte(static_cast<uint8_t>(five->flags));
  f.byte(4);
  f.bytes("FIVE");
  f.byte(1);  // entry marker
  f.u32(static_cast<uint32_t>(five->word_id));
  f.u32(static_cast<uint32_t>(lit->word_id));
  f.u64(5);
  f.u32(static_cast<uint32_t>(exit->word_id));
  EXPECT_EQ(five->flags & 0xFF, 0x10u);
  EXPECT_EQ(parity_dictionary_hash(s.vm()), f.h);

  ParityRecord r;
  parity_collect(s.vm(), &r);
  EXPECT_EQ(r.hash, f.h);
  EXPECT_EQ(r.latest_id, static_cast<uint32_t>(five->word_id));
  EXPECT_EQ(r.here, static_cast<uint32_t>(s.vm()->here));
  EXPECT_EQ(r.word_count, parity_word_count(s.vm()));
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.tests + r.pass + r.fail + r.skip + r.err, 0u);
}

TEST(Parity, SameLinesGiveTheSameHashWhateverTheAddresses) {
  const std::vector<std::string> lines = {
      ": T 1 IF 2 ELSE 3 THEN ;",
      ": L 5 0 DO I . LOOP 10 0 ?DO 2 +LOOP ;",
      ": S .\" hello\" ABORT\" stop\" ;",
      "VARIABLE V 7 CONSTANT C",
  };
  vmtest::Session first;
  first.run(lines);
  vmtest::Session ballast;  // the second VM's headers land elsewhere in the heap
  vmtest::Session second;
  second.run(lines);
  EXPECT_NE(first.find("T"), second.find("T"));
  EXPECT_EQ(parity_dictionary_hash(first.vm()), parity_dictionary_hash(second.vm()));

  // A different literal or branch gives a different hash.
  vmtest::Session other;
  std::vector<std::string> changed = lines;
  changed[0] = ": T 1 IF 2 ELSE 4 THEN ;";
  other.run(changed);
  EXPECT_NE(parity_dictionary_hash(first.vm()), parity_dictionary_hash(other.vm()));
}

TEST(Parity, OperandsAndDataAreNeverReadAsTokens) {
  vmtest::Session s;
  // LIT's operand is the xt of DUP, and the body of Y is cut short by zeroing
  // its EXIT: neither a literal nor the data after it is followed.
  DictEntry* dup = s.find("DUP");
  s.run(": X " + std::to_string(reinterpret_cast<uintptr_t>(dup)) + " ;");
  DictEntry* x = s.find("X");
  DictEntry* lit = s.find("LIT");
  DictEntry* exit = s.find("EXIT");
  Fnv f;
  f.h = 12345;
  f.u32(static_cast<uint32_t>(lit->word_id));
  f.u64(reinterpret_cast<uintptr_t>(dup));
  f.u32(static_cast<uint32_t>(exit->word_id));
  EXPECT_EQ(parity_body_hash(s.vm(), x, 12345), f.h);

  // A body pointing outside memory or a word that is no colon word adds nothing.
  Cell saved = *vm_word_data_field(x);
  *vm_word_data_field(x) = 0x500000;
  EXPECT_EQ(parity_body_hash(s.vm(), x, 77), 77u);
  *vm_word_data_field(x) = 0;
  EXPECT_EQ(parity_body_hash(s.vm(), x, 77), 77u);
  *vm_word_data_field(x) = saved;
  EXPECT_EQ(parity_body_hash(s.vm(), dup, 77), 77u);

  // A body that runs into the end of VM memory stops there.
  uint64_t end = 0x500000 - 16;
  UCell lit_xt = reinterpret_cast<UCell>(lit);
  std::memcpy(s.vm()->memory + end, &lit_xt, 8);
  Cell five = 5;
  std::memcpy(s.vm()->memory + end + 8, &five, 8);
  *vm_word_data_field(x) = static_cast<Cell>(end);
  Fnv g;
  g.h = 1;
  g.u32(static_cast<uint32_t>(lit->word_id));
  g.u64(5);
  EXPECT_EQ(parity_body_hash(s.vm(), x, 1), g.h);
  *vm_word_data_field(x) = saved;
}

TEST(Parity, OnlyTheNewest2048EntriesCount) {
  vmtest::Session s;
  VM* vm = s.vm();
  klog_set_level(LOG_ERROR);  // beyond 1024 words the ids run out, with a warning each
  uint32_t total = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) total++;
  char name[16];
  for (int i = 0; total < 3000; i++, total++) {
    snprintf(name, sizeof name, "W%d", i);
    ASSERT_NE(vm_create_word(vm, name, strlen(name), nullptr), nullptr);
  }
  EXPECT_EQ(parity_word_count(vm), 2048u);

  uint64_t h = parity_dictionary_hash(vm);
  DictEntry* oldest = vm->latest;
  while (oldest->link) oldest = oldest->link;
  oldest->flags ^= 0x02;  // outside the window: no change
  EXPECT_EQ(parity_dictionary_hash(vm), h);
  oldest->flags ^= 0x02;
  vm->latest->flags ^= 0x02;  // inside: a change
  EXPECT_NE(parity_dictionary_hash(vm), h);
  vm->latest->flags ^= 0x02;
}

TEST(Parity, ReportLines) {
  console_serial_init(0);
  ParityRecord r{};
  r.word_count = 268;
  r.here = 0x4c0;
  r.latest_id = 267;
  r.hash = 0x21d8be1f06728d17ull;
  EXPECT_EQ(report(r),
            "PARITY:M7.1a word_count=268 here=0x00000000000004c0 latest_id=267 hash=0x21d8be1f06728d17\r\n"
            "PARITY:OK\r\n");

  r.tests = 10;
  r.pass = 9;
  r.fail = 1;
  EXPECT_EQ(report(r),
            "PARITY:M7.1a word_count=268 here=0x00000000000004c0 latest_id=267 hash=0x21d8be1f06728d17\r\n"
            "PARITY:M7.1b tests=10 pass=9 fail=1 skip=0 err=0\r\n"
            "PARITY:FAIL code=0\r\n");

  r.fail = 0;
  r.pass = 8;
  r.skip = 1;
  r.err = 1;
  EXPECT_NE(report(r).find("skip=1 err=1\r\nPARITY:FAIL code=0\r\n"), std::string::npos);

  ParityRecord none;
  parity_collect(nullptr, &none);
  EXPECT_EQ(none.code, 2u);
  EXPECT_EQ(report(none),
            "PARITY:M7.1a word_count=0 here=0x0000000000000000 latest_id=0 hash=0x0000000000000000\r\n"
            "PARITY:FAIL code=2\r\n");
  EXPECT_EQ(parity_dictionary_hash(nullptr), 0u);
}

}  // namespace
