// The cross-assembler of the node source notation (tools/f18asm): what it
// lays for a table of texts, every error code with its line, and the ROM
// images it makes from the ROM sources.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "fixtures/v4_asm_cases.h"
#include "fixtures/v4_rom_fixture.h"

namespace {

using namespace v4rom;

// Unused slots keep OP_NOP, so a case lists just the opcodes that count: {OP_RETURN} stands for a
// return and padding. The list may hold at most NODE_SLOTS opcodes, as nothing here checks i.
uint32_t w6(std::initializer_list<uint32_t> ops) {
  uint32_t slots[NODE_SLOTS] = {OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP};
  uint32_t i = 0;
  for (uint32_t o : ops) slots[i++] = o;
  return node_pack_word(slots, 0);
}

// Opcodes in the slots before a branch in the next slot, with its address.
uint32_t br(std::initializer_list<uint32_t> before, uint32_t op, uint32_t addr) {
  // Slot s has its five bits from bit 27 - 5 * s up: slot 0 at bit 27, slot 1 at bit 22, slot 5 at
  // bit 2. What lies below the branch is address, so no OP_NOP padding can follow it as it does in
  // w6, and the later the slot, the fewer address bits are left: two in slot 5.
  uint32_t w = 0, s = 0;
  for (uint32_t o : before) w |= o << (27 - 5 * s++);
  return w | (op << (27 - 5 * s)) | (addr & node_slot_address_mask(s));
}

struct WordsCase {
  const char* name;
  std::string text;
  // Cells that are not listed go unchecked. The cell is signed, so a literal such as -7 is written
  // as it stands, while a word from w6 or br widens to a positive number.
  std::vector<std::pair<uint32_t, int64_t>> cells;  // address, cell
};

TEST(V4Asm, LaysTheWordsOfEachText) {
  // Cell 29950 takes the address of the word after start: 0 in the first row, 200 after org 200, 3
  // after three cells laid by commas. Literals fill the cells after the word that fetches them,
  // one for each OP_FETCH_P. A string has its count in the lowest byte and its characters above
  // it, so DUP gives 03, 44, 55, 50 from the bottom up. In the values row v becomes 2 * 3 - 1 = 5.
  const WordsCase cases[] = {
      {"opcodes_then_return", ": w dup + ;\nstart w", {{0, w6({OP_DUP, OP_PLUS, OP_RETURN})}, {29950, 0}}},
      {"literals_follow_their_word",
       ": w 5 -7 + ;\nstart w",
       {{0, w6({OP_FETCH_P, OP_FETCH_P, OP_PLUS, OP_RETURN})}, {1, 5}, {2, -7}}},
      {"forward_call_is_patched",
       ": w x ;\n: x ;\nstart w",
       {{0, br({}, OP_CALL, 2)}, {1, w6({OP_RETURN})}, {2, w6({OP_RETURN})}}},
      {"branch_in_the_last_slot_when_it_reaches",
       ": w dup dup dup dup dup jump w\nstart w",
       {{0, br({OP_DUP, OP_DUP, OP_DUP, OP_DUP, OP_DUP}, OP_JUMP, 0)}}},
      {"branch_moves_to_a_new_word_when_its_slot_cannot_reach",
       ": w ;\norg 200\n: v dup dup dup dup jump w\nstart v",
       {{200, w6({OP_DUP, OP_DUP, OP_DUP, OP_DUP})}, {201, br({}, OP_JUMP, 0)}, {29950, 200}}},
      {"forward_branch_goes_in_slot_2_or_before",
       ": w dup dup dup jump x\nx: ;\nstart w",
       {{0, w6({OP_DUP, OP_DUP, OP_DUP})}, {1, br({}, OP_JUMP, 2)}, {2, w6({OP_RETURN})}}},
      {"for_unext",
       ": w 3 for 2* unext ;\nstart w",
       {{0, w6({OP_FETCH_P, OP_PUSH})}, {1, 3}, {2, w6({OP_TWO_STAR, OP_UNEXT, OP_RETURN})}}},
      {"for_next",
       ": w 2 for dup next ;\nstart w",
       {{0, w6({OP_FETCH_P, OP_PUSH})}, {1, 2}, {2, br({OP_DUP}, OP_NEXT, 2)}, {3, w6({OP_RETURN})}}},
      {"label_and_if",
       ": w top: dup if top ;\nstart w",
       {{0, br({OP_DUP}, OP_IF, 0)}, {1, w6({OP_RETURN})}}},
      {"strings", ",name DUP\n,\" hi\"\n: w ;\nstart w", {{0, 0x50554403}, {1, 0x00696802}, {2, w6({OP_RETURN})}}},
      {"macro_with_an_argument",
       "macro twice ~ ~ endmacro\n: w twice dup ;\nstart w",
       {{0, w6({OP_DUP, OP_DUP, OP_RETURN})}}},
      {"values", "set v 2\nset v [ v 3 * 1 - ]\n, v\n, [ 6 3 or ]\n, [ 6 3 xor ]\n: w ;\nstart w",
       {{0, 5}, {1, 7}, {2, 5}, {3, w6({OP_RETURN})}, {29950, 3}}},
      {"code_names_and_amp",
       "code ent $8000\n: w ent ;\n: v & w ;\nstart v",
       {{0, br({}, OP_CALL, 0x8000)}, {1, w6({OP_RETURN})}, {2, w6({OP_FETCH_P, OP_RETURN})}, {3, 0}}},
      {"store_and_start", ": w ;\nstore 29951 77\nstore 32757 8192\nstart w", {{29951, 77}, {32757, 8192}}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    f18::AsmResult r = f18::asm_system(f18::asm_feed({c.text}));
    // After an error the cells mean nothing, so the assertion leaves the whole test here and the
    // rows after a failing one do not run.
    ASSERT_EQ(r.error, 0) << "line " << r.line << ": " << f18::asm_error_text(r.error);
    for (auto [addr, cell] : c.cells) EXPECT_EQ(r.mem[addr], cell) << "address " << addr;
  }
}

TEST(V4Asm, ReportsEachErrorOnItsLine) {
  std::vector<ErrorCase> cases = error_cases();
  // Indexed by the error code itself, hence the extra element for 0, which means no error. A
  // case's code must not exceed ASM_ERROR_LAST.
  bool seen[f18::ASM_ERROR_LAST + 1] = {};
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    f18::AsmResult r = f18::asm_system(f18::asm_feed(c.sources));
    EXPECT_EQ(r.error, c.code) << f18::asm_error_text(r.error);
    EXPECT_EQ(r.line, first_line(c.sources, c.source) + static_cast<uint32_t>(c.line) - 1);
    seen[c.code] = true;
  }
  // Keeps the case table complete: an error code added to the assembler without a case in
  // error_cases() fails here.
  for (int code = 1; code <= f18::ASM_ERROR_LAST; code++) EXPECT_TRUE(seen[code]) << "no case for " << code;
}

TEST(V4Asm, EveryBuiltInNameIsRefusedAsAName) {
  // Walks the assembler's own table, so a new built-in is covered without a change here. The text
  // has no start line, yet the answer must be the refused name and no other error.
  for (uint32_t i = 0; i < f18::asm_builtin_count; i++) {
    std::string name = f18::asm_builtins[i].name;
    SCOPED_TRACE(name);
    f18::AsmResult r = f18::asm_system(f18::asm_feed({": " + name + " ;"}));
    EXPECT_EQ(r.error, f18::ERR_BAD_NAME);
  }
}

TEST(V4Asm, ErrorTexts) {
  EXPECT_STREQ(f18::asm_error_text(1), "name too long");
  EXPECT_STREQ(f18::asm_error_text(26), "text after start");
  // Numbers on both sides of the texts, 27 and 0, get the same fallback text, so a caller may pass
  // any of them and still has something to print.
  EXPECT_STREQ(f18::asm_error_text(27), "an error the ROM has no words for");
  EXPECT_STREQ(f18::asm_error_text(0), "an error the ROM has no words for");
}

// The build's images are what the cross-assembler makes of the ROM sources.
TEST(V4Asm, TheRomImagesAreTheRomSourcesAssembled) {
  // The map source goes in front and the named files follow in the given order. That order is part
  // of the result, because words are laid as they are read and the images are compared cell by
  // cell.
  auto rom = [](std::vector<std::string> names) {
    std::vector<std::string> sources{map_source()};
    for (const auto& n : names) sources.push_back(read_file(std::string(DREVALCORE_V4_ROM_DIR) + "/" + n + ".f18"));
    return f18::asm_rom(f18::asm_feed(sources));
  };
  f18::AsmResult host = rom({"sym", "math", "in", "word", "num", "dir", "pack", "main"});
  f18::AsmResult mesh = rom({"sym", "math", "mesh"});
  ASSERT_EQ(host.error, 0);
  ASSERT_EQ(mesh.error, 0);
  // highest is the address of the last cell laid, so + 1 makes the difference a length. The
  // lengths are asserted before the loops, which would otherwise miss extra cells or read past the
  // end of an image.
  ASSERT_EQ(host.highest + 1 - f18::ASM_ROM_BASE, v4_host_rom_words);
  ASSERT_EQ(mesh.highest + 1 - f18::ASM_ROM_BASE, v4_mesh_rom_words);
  for (uint32_t i = 0; i < v4_host_rom_words; i++)
    ASSERT_EQ(static_cast<uint64_t>(host.mem[f18::ASM_ROM_BASE + i]), v4_host_rom[i]) << i;
  for (uint32_t i = 0; i < v4_mesh_rom_words; i++)
    ASSERT_EQ(static_cast<uint64_t>(mesh.mem[f18::ASM_ROM_BASE + i]), v4_mesh_rom[i]) << i;
}

// The generated map sources state the engine's map record, field for field,
// and name the shared ROM entries.
TEST(V4Asm, MapSourcesStateTheEnginesMap) {
  struct Field {
    const char* name;
    int64_t value;
  };
  const HostMap& m = V4_HOST_MAP;
  // The expected values come from the engine's record, so a field moved there without new map
  // sources fails here. Some names are checked as a base plus an offset: ANTICLOCK comes
  // NODE_OPCODES cells after HEAT-OP, and the wire names are offsets from the port.
  const Field fields[] = {
      {"RAM-WORDS", m.ram_words},        {"DATA-RING", m.data_ring},
      {"RETURN-RING", m.return_ring},    {"(PORT)", m.port},
      {"CONSOLE-TX", m.console_tx},      {"CONSOLE-RX", m.console_rx},
      {"CONSOLE-STATUS", m.console_status}, {"DSTACK-DEPTH", m.dstack_depth},
      {"RSTACK-DEPTH", m.rstack_depth},  {"NODE-ERROR", m.node_error},
      {"HEAT-OP", m.heat_op},            {"ANTICLOCK", m.heat_op + NODE_OPCODES},
      {"(ME)", m.me},                    {"DP", m.dp},
      {"(LATEST)", m.latest},            {"(BOOT)", m.boot},
      {"(FENCE)", m.fence},              {"(NEXT-ID)", m.next_id},
      {"(BOOT-ID)", m.boot_id},          {"(WORD-DEFINED)", m.word_defined},
      {"(WORD-FORGOTTEN)", m.word_forgotten}, {"(HOT)", m.hot},
      {"CONTEXT", m.context},            {"(TOKENS)", m.tokens},
      {"DICT-W", m.dict_w},              {"DICT-END", m.dict_end},
      {"(RUNX)", m.runx},                {"(EXEC)", m.exec},
      {"(ACL-CALLX)", m.acl_callx},      {"(ACL-BUSY)", m.acl_busy},
      {"(BLOCKS)", m.block_buffers},     {"(IMG)", m.img},
      {"(FAILED)", m.failed},            {"(ERRLINE)", m.errline},
      {"(MULTIPORT)", m.port + NODE_IO_MULTIPORT}, {"(WIRE)", m.port + NODE_IO_WIRE},
      {"(WIRE-DO)", m.port + NODE_IO_WIRE_DO}, {"(WIRE-HAVE)", m.port + NODE_IO_WIRE_HAVE},
  };
  // Both map sources must give the same value for every field in the table; CELL-BITS alone is
  // expected to differ, 64 in one and 32 in the other.
  struct Source {
    std::string text;
    int64_t bits;
  } sources[] = {{map_source(), 64}, {read_file(DREVALCORE_V4_MAP_32), 32}};
  for (const Source& src : sources) {
    SCOPED_TRACE(src.bits);
    // The second source just gives start a word to name. Afterwards the symbol table is read, not
    // the cells.
    f18::AsmResult r = f18::asm_system(f18::asm_feed({src.text, ": w ;\nstart w"}));
    ASSERT_EQ(r.error, 0) << f18::asm_error_text(r.error) << " line " << r.line;
    // Looks up with find, because operator[] would add a missing name with an empty value. It
    // reports and returns -1 instead of asserting, since a gtest assertion cannot leave a function
    // that returns a value; the remaining fields are still checked.
    auto value = [&](const char* name) -> int64_t {
      auto it = r.symbols.find(name);
      EXPECT_NE(it, r.symbols.end()) << name;
      return it == r.symbols.end() ? -1 : it->second.value;
    };
    EXPECT_EQ(value("CELL-BITS"), src.bits);
    for (const Field& f : fields) EXPECT_EQ(value(f.name), f.value) << f.name;
    const char* shared[] = {"UM*", "UM/MOD", "D+", "DNEGATE", "Q.*", "Q./"};
    // The order of the names is the order of the entries: UM* at NODE_ROM_BASE, UM/MOD one cell
    // after it. V4_ROM_SHARED_ENTRIES must not exceed the names listed.
    for (uint32_t i = 0; i < V4_ROM_SHARED_ENTRIES; i++) {
      EXPECT_EQ(value(shared[i]), static_cast<int64_t>(NODE_ROM_BASE + i)) << shared[i];
      EXPECT_EQ(r.symbols[shared[i]].kind, static_cast<uint32_t>(f18::K_CODE));
    }
  }
}

TEST(V4Asm, FeedMarksTheEndsOfSources) {
  // Each source gets a newline and \x1C, and \x04 closes the feed. The literal is split after \x1C
  // because the b that follows would otherwise be read as one more hex digit.
  EXPECT_EQ(f18::asm_feed({"a", "b"}), std::string("a\n\x1C" "b\n\x1C\x04"));
  EXPECT_EQ(first_line({"x\ny", "z"}, 1), 2u);
}

}  // namespace
