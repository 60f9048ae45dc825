// The v4 dump of a hand-built node: the fault line, registers, both stacks
// and the words the return addresses lie in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/dump.h"
#include "fixtures/v4_fixture.h"

namespace {

using v4test::make_node;

// The length is passed on to append, so the text a sink receives needs no terminator.
void to_string(void* user, const char* text, uint32_t length) { static_cast<std::string*>(user)->append(text, length); }

// Without a line the dump gets a null pointer and length 0; strlen must not run on null, hence the
// test of line before it.
std::string dump(const NodeState* n, const HostMap* map, const char* line = nullptr) {
  std::string out;
  v4_dump(n, map, line, line ? static_cast<uint32_t>(std::strlen(line)) : 0, to_string, &out);
  return out;
}

// A counted name at a cell address, four characters to a cell.
void name_at(NodeState* n, int64_t cell, const std::string& s) {
  // The count goes in front as one byte, so DUP becomes the four bytes 3, D, U, P and fills
  // exactly one cell.
  std::string counted = std::string(1, static_cast<char>(s.size())) + s;
  // Byte i lands in cell i / 4 at bit 8 * (i % 4), low byte first. The bytes are ORed in, so the
  // cells must be zero beforehand.
  for (size_t i = 0; i < counted.size(); i++)
    n->ram[cell + static_cast<int64_t>(i / 4)] |= static_cast<int64_t>(static_cast<uint8_t>(counted[i])) << (8 * (i % 4));
}

TEST(V4Dump, ARunningNodeWithoutAFault) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  node_power_on(n.get(), 29929);
  n->P = 17;
  n->A = 3;
  // B is held unsigned, yet the dump must print it signed, as -4.
  n->B = static_cast<uint64_t>(-4);
  EXPECT_EQ(dump(n.get(), &map),
            "V4 DUMP: no fault faults=0 running\n"
            "V4 DUMP: P=17 A=3 B=-4\n"
            "V4 DUMP: data stack depth=0:\n"
            "V4 DUMP: return stack depth=0, R first:\n");
}

TEST(V4Dump, FaultsStacksAndTheLine) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  node_power_on(n.get(), 29929);
  node_ds_push(n.get(), 1);
  EXPECT_NE(dump(n.get(), &map).find("data stack depth=1: 1\n"), std::string::npos) << "only T";
  node_ds_push(n.get(), 2);
  EXPECT_NE(dump(n.get(), &map).find("data stack depth=2: 2 1\n"), std::string::npos) << "T then S";
  for (int64_t v : {3, -5}) node_ds_push(n.get(), v);
  node_fault(n.get(), FAULT_ERROR_RAISED, 12);
  n->stopped = 1;
  std::string out = dump(n.get(), &map, "5 DUP");
  // Only the first line is compared. The error number 12 does not appear in it, whereas the
  // address fault below does show its address.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "V4 DUMP: error raised faults=1 stopped\n");
  EXPECT_NE(out.find("V4 DUMP: data stack depth=4: -5 3 2 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("V4 DUMP: line: 5 DUP\n"), std::string::npos);

  // The headline tells the latest fault and the running count: 0x9000 is 36864, and faults goes
  // from 1 to 2.
  node_fault(n.get(), FAULT_ADDRESS, 0x9000);
  out = dump(n.get(), &map);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "V4 DUMP: address fault at 36864 faults=2 stopped\n");
  EXPECT_EQ(out.find("line:"), std::string::npos);
  EXPECT_STREQ(v4_fault_name(4), "return underflow");
  EXPECT_STREQ(v4_fault_name(6), "unknown fault");
}

TEST(V4Dump, ReturnAddressesNameTheWordTheyLieIn) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  node_power_on(n.get(), 29929);
  // Two words: DUP at xt 110 (its name at 100), an unnamed one at xt 210.
  name_at(n.get(), 100, "DUP");
  // The cell two below an xt holds the address of the name, and the cell just below it links to
  // the older word; 0 ends the chain.
  n->ram[108] = 100;
  n->ram[109] = 0;
  n->ram[208] = 500;  // a name cell above its xt: no name
  n->ram[209] = 110;
  n->ram[map.latest] = 210;
  // The last value pushed becomes R and is printed first. 220 is at or above xt 210, 150 lies
  // between 110 and 210, and 50 is below the oldest xt.
  for (int64_t r : {50, 150, 220, 0x8004}) node_rs_push(n.get(), r);
  std::string out = dump(n.get(), &map);
  EXPECT_NE(out.find("V4 DUMP: return stack depth=4, R first:\n"
                     "V4 DUMP:   32772 in ROM\n"
                     "V4 DUMP:   220 in a word with no name\n"
                     "V4 DUMP:   150 in DUP\n"
                     "V4 DUMP:   50 below every word\n"),
            std::string::npos)
      << out;
  // A word starts at its own xt, so 110 belongs to DUP while 109, its link cell, belongs to no
  // word.
  EXPECT_EQ(v4_word_containing(n.get(), &map, 110), 110);
  EXPECT_EQ(v4_word_containing(n.get(), &map, 109), 0);
  // Byte 0 of a name is its count, so the letters start at byte 1.
  EXPECT_EQ(v4_name_byte(n.get(), 100, 1), 'D');
  EXPECT_EQ(v4_name_byte(n.get(), 40000, 0), 0);
  map.latest = 0;
  EXPECT_EQ(v4_word_containing(n.get(), &map, 150), 0);
}

TEST(V4Dump, ANameLongerThan31ShowsItsFirst31) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  std::string name(40, 'n');
  // The count byte and 40 letters take 41 bytes, cells 100 to 110, which stay clear of the name
  // cell at 118.
  name_at(n.get(), 100, name);
  n->ram[map.latest] = 120;
  n->ram[118] = 100;
  std::string out;
  v4_dump_return_address(to_string, &out, n.get(), &map, 125);
  EXPECT_EQ(out, "125 in " + std::string(31, 'n'));
}

}  // namespace
