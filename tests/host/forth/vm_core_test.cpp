// The VM record, its memory accessors, the dictionary with its word ids and
// shared index, and the stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "forth/dictionary_index.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Session;

// The cases call the VM's C functions directly on Sessions and check three things: the result,
// vm->error, and the console text through this helper. A failing call sets vm->error to 1, so
// cases zero it before they expect success or test the next failure. They go from memory and
// stacks to the dictionary, where creating, finding, forgetting and freeing words must keep the
// link chain, the word ids and the lookups in step. The last case reads the ids back to prove the
// registration order.
std::string output_of(Session&) { return vmtest::normalise(fake::uart_output()); }

TEST(VmMemory, LayoutOfAFreshVm) {
  Session s;
  VM* vm = s.vm();
  // The four system cells are 8 bytes apart from address 0, and the raw addresses 8 and 16 below
  // are STATE and BASE.
  EXPECT_EQ(vm->scr_addr, 0u);
  EXPECT_EQ(vm->state_addr, 8u);
  EXPECT_EQ(vm->base_addr, 16u);
  EXPECT_EQ(vm->hold_addr, 24u);
  EXPECT_EQ(vm_load_cell(vm, 8), 0);
  EXPECT_EQ(vm_load_cell(vm, 16), 10);
  // HERE was 88 when the first word set registered: the oldest entry says so.
  DictEntry* oldest = vm->latest;
  while (oldest->link) oldest = oldest->link;
  EXPECT_EQ(oldest->here_at_create, 88u);
  // The terminal input and WORD buffer lie below the fence.
  EXPECT_LT(vm->tib.span_addr, vm->fence_here);
  // The + 1 turns "less than" into "at most": the buffer may end exactly at the fence.
  EXPECT_LT(vm->word_buffer_addr + VM_WORD_BUFFER_SIZE, vm->fence_here + 1);
  EXPECT_EQ(vm->error, 0u);
}

TEST(VmMemory, AllotStopsBelowTheDictionaryLimit) {
  Session s;
  VM* vm = s.vm();
  vm->here = 0x100000;
  // This request would bring HERE exactly to the limit, 1048576 + 1048576 = 2097152, and is
  // refused. One byte less is accepted, so the limit itself is never reached.
  EXPECT_EQ(vm_allot(vm, VM_DICT_LIMIT - vm->here), nullptr);
  EXPECT_EQ(vm->error, 1u);
  EXPECT_NE(output_of(s).find("Dictionary space full (here=1048576, bytes=1048576"), std::string::npos);
  vm->error = 0;
  EXPECT_NE(vm_allot(vm, VM_DICT_LIMIT - 1 - vm->here), nullptr);
  EXPECT_EQ(vm->here, VM_DICT_LIMIT - 1);
  EXPECT_EQ(vm->error, 0u);
  // A negative count passed as unsigned moves HERE back while it stays in range.
  EXPECT_NE(vm_allot(vm, ~0ull), nullptr);
  EXPECT_EQ(vm->here, VM_DICT_LIMIT - 2);
}

TEST(VmMemory, CellAndByteAccessAreRangeChecked) {
  Session s;
  VM* vm = s.vm();
  struct Access {
    uint64_t addr;
    bool cell;
    bool ok;
  };
  // Memory ends at 0x500000, so the last cell starts at 0x4FFFF8 and the last byte is 0x4FFFFF.
  // For ~0ull - 3, adding the 8 bytes of a cell wraps round to 4, so a check on address plus size
  // alone would let it through.
  const Access cases[] = {
      {0x4FFFF8, true, true},  {0x4FFFF9, true, false}, {0x500000, true, false}, {~0ull - 3, true, false},
      {0x4FFFFF, false, true}, {0x500000, false, false}, {~0ull, false, false},
  };
  for (const Access& a : cases) {
    vm->error = 0;
    if (a.cell) {
      vm_store_cell(vm, a.addr, 0x1122334455667788);
      Cell v = vm_load_cell(vm, a.addr);
      // A refused store writes nothing that can be read back, and a refused load gives 0.
      EXPECT_EQ(v, a.ok ? 0x1122334455667788 : 0) << a.addr;
    } else {
      vm_store_u8(vm, a.addr, 0xAB);
      EXPECT_EQ(vm_load_u8(vm, a.addr), a.ok ? 0xAB : 0) << a.addr;
    }
    EXPECT_EQ(vm->error, a.ok ? 0u : 1u) << a.addr;
  }
  // 5242873 is 0x4FFFF9 in decimal, the misaligned row of the table.
  EXPECT_NE(output_of(s).find("vm_load_cell: bad/misaligned address 5242873"), std::string::npos);
  EXPECT_EQ(vm_host_ptr(vm, 0x500000), nullptr);
}

TEST(VmMemory, BaseFallsBackToTheCachedRadix) {
  Session s;
  VM* vm = s.vm();
  // Writes the cell directly, as a Forth program can, without going through vm_set_base; 37 is not
  // accepted as a radix, so the cached 10 is used.
  vm_store_cell(vm, vm->base_addr, 37);
  EXPECT_EQ(vm_current_base(vm), 10);
  vm_set_base(vm, 16);
  vm_store_cell(vm, vm->base_addr, 1);
  EXPECT_EQ(vm_current_base(vm), 16);  // the cached base, not 10
  // The setter replaces a bad radix with 10 in both the cell and the cache, so the earlier 16 is
  // gone.
  vm_set_base(vm, 37);
  EXPECT_EQ(vm_load_cell(vm, vm->base_addr), 10);
  EXPECT_EQ(vm_current_base(vm), 10);
}

TEST(VmMemory, IdentityKeysInstallOnce) {
  Session s;
  uint8_t a[32], b[32];
  std::memset(a, 1, 32);
  std::memset(b, 2, 32);
  EXPECT_EQ(vm_install_identity_keys(s.vm(), a, a), 0);
  // The second install is refused as a whole: seed and public key keep the bytes of the first.
  EXPECT_EQ(vm_install_identity_keys(s.vm(), b, b), -1);
  EXPECT_EQ(s.vm()->identity_seed[0], 1);
  EXPECT_EQ(s.vm()->identity_pubkey[31], 1);
}

TEST(VmStacks, OverflowAndUnderflow) {
  Session s;
  VM* vm = s.vm();
  // The stack holds 1024 cells. Values 0 to 1023 land at the index of the same number, and the
  // 1025th push is dropped without moving dsp.
  for (int i = 0; i < 1025; i++) vm_push(vm, i);
  EXPECT_EQ(vm->dsp, 1023);
  EXPECT_EQ(vm->ds[1023], 1023);
  EXPECT_EQ(vm->error, 1u);
  EXPECT_NE(output_of(s).find("Stack overflow"), std::string::npos);
  // A dsp of -1 means empty, since dsp is the index of the top cell.
  vm->dsp = -1;
  vm->error = 0;
  fake::uart_clear();
  // Popping an empty stack returns 0, which is also a valid value, so only vm->error tells the two
  // apart.
  EXPECT_EQ(vm_pop(vm), 0);
  EXPECT_EQ(vm->error, 1u);
  EXPECT_NE(output_of(s).find("Stack underflow (dsp=-1)"), std::string::npos);
  vm->error = 0;
  EXPECT_EQ(vm_rpop(vm), 0u);
  EXPECT_EQ(vm->error, 1u);
}

TEST(Dictionary, NameLengthAndPinnedShadowing) {
  Session s;
  VM* vm = s.vm();
  std::string n31(31, 'A'), n32(32, 'B');
  // 31 characters is the longest name accepted; the 32-character one returns null and sets the
  // error.
  EXPECT_NE(vm_create_word(vm, n31.c_str(), 31, nullptr), nullptr);
  EXPECT_EQ(vm_create_word(vm, n32.c_str(), 32, nullptr), nullptr);
  EXPECT_EQ(vm->error, 1u);
  EXPECT_NE(output_of(s).find("vm_create_word: invalid parameters"), std::string::npos);

  vm->error = 0;
  DictEntry* old = vm_create_word(vm, "PINNED", 6, nullptr);
  // Without a pin the same name may be defined again, and the newest entry is found.
  DictEntry* namesake = vm_create_word(vm, "PINNED", 6, nullptr);
  ASSERT_NE(namesake, nullptr);
  EXPECT_EQ(vm_find_word(vm, "PINNED", 6), namesake);
  // The pin is set on the older entry, which its namesake already hides. The next definition must
  // still be refused, so checking only the entry a lookup returns would not be enough.
  old->acl_pinned = 1;
  EXPECT_EQ(vm_create_word(vm, "PINNED", 6, nullptr), nullptr);
  EXPECT_EQ(vm->error, 1u);
}

TEST(Dictionary, SmudgedAndHiddenEntriesAreNotFound) {
  Session s;
  VM* vm = s.vm();
  DictEntry* e = vm_create_word(vm, "GHOST", 5, nullptr);
  // Smudging toggles the newest entry, so the second call makes GHOST visible again.
  vm_smudge_word(vm);
  EXPECT_EQ(vm_find_word(vm, "GHOST", 5), nullptr);
  vm_smudge_word(vm);
  EXPECT_EQ(vm_find_word(vm, "GHOST", 5), e);
  vm_hide_latest(vm);
  EXPECT_EQ(vm_find_word(vm, "GHOST", 5), nullptr);
}

TEST(Dictionary, OneCharacterNamesAndLastByteFilter) {
  Session s;
  VM* vm = s.vm();
  DictEntry* dot = vm_create_word(vm, "!", 1, nullptr);
  // A newer word with the same first character must not be taken for the one-character name.
  vm_create_word(vm, "!X", 2, nullptr);
  DictEntry* xy = vm_create_word(vm, "XY", 2, nullptr);
  // XZ is newer than XY and has the same length and first byte, so only the last byte separates
  // them.
  vm_create_word(vm, "XZ", 2, nullptr);
  EXPECT_EQ(vm_find_word(vm, "!", 1), dot);
  EXPECT_EQ(vm_find_word(vm, "XY", 2), xy);
  EXPECT_EQ(vm_find_word(vm, "xy", 2), nullptr);  // case-sensitive
}

TEST(Dictionary, WordIdsRunOutAndAreReused) {
  Session s;
  VM* vm = s.vm();
  uint32_t used = vm->word_ids.next_id;
  std::string last;
  // Uses up every remaining id. The ids are handed out in sequence, so word Wn gets id n and the
  // last one is W1023.
  for (uint32_t i = used; i < VM_WORD_IDS; i++) {
    std::string name = "W" + std::to_string(i);
    DictEntry* e = vm_create_word(vm, name.c_str(), name.size(), nullptr);
    ASSERT_EQ(e->word_id, static_cast<int32_t>(i));
    EXPECT_EQ(vm_dictionary_entry_by_id(vm, e->word_id), e);
  }
  fake::uart_clear();
  DictEntry* extra = vm_create_word(vm, "EXTRA", 5, nullptr);
  // Running out of ids does not stop the creation: the word exists, with -1 in place of an id.
  EXPECT_EQ(extra->word_id, -1);
  EXPECT_NE(output_of(s).find("out of stable IDs"), std::string::npos);

  // Forgetting frees the ids of EXTRA (none) and W1023; the next word gets 1023.
  s.run("FORGET W1023");
  DictEntry* again = vm_create_word(vm, "AGAIN1", 6, nullptr);
  EXPECT_EQ(again->word_id, 1023);
  EXPECT_EQ(vm_dictionary_entry_by_id(vm, 1024), nullptr);
}

TEST(Dictionary, TwoVmsLookedUpAlternately) {
  Session a, b;
  DictEntry* xa = vm_create_word(a.vm(), "MINE", 4, nullptr);
  DictEntry* xb = vm_create_word(b.vm(), "MINE", 4, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(vm_find_word(a.vm(), "MINE", 4), xa);
    EXPECT_EQ(vm_find_word(b.vm(), "MINE", 4), xb);
    // Changes the first VM's dictionary between lookups, so the shared index has to keep serving
    // both VMs correctly and must not show one VM's word to the other.
    vm_create_word(a.vm(), "ONLYA", 5, nullptr);
    EXPECT_EQ(vm_find_word(b.vm(), "ONLYA", 5), nullptr);
  }
}

TEST(Dictionary, LiveSetFollowsCreationAndFree) {
  Session s;
  VM* vm = s.vm();
  std::vector<DictEntry*> made;
  for (int i = 0; i < 3000; i++) {  // grows the set several times
    std::string name = "L" + std::to_string(i);
    made.push_back(vm_create_word(vm, name.c_str(), name.size(), nullptr));
  }
  for (DictEntry* e : made) ASSERT_TRUE(vm_xt_is_live(vm, e));
  int x = 0;
  EXPECT_FALSE(vm_xt_is_live(vm, &x));
  // This address cannot be read, so the check has to compare the pointer with the live set and not
  // look at what it points to.
  EXPECT_FALSE(vm_xt_is_live(vm, reinterpret_cast<void*>(12345)));
  // The named entry is freed too: made[1500] to made[2999] go, and made[1499] becomes the newest.
  vm_dictionary_free_down_to(vm, made[1500]);
  EXPECT_EQ(vm->latest, made[1499]);
  for (int i = 0; i < 1500; i++) ASSERT_TRUE(vm_xt_is_live(vm, made[i])) << i;
  // Freed headers are gone from the set and from every lookup.
  EXPECT_EQ(vm_find_word(vm, "L2000", 5), nullptr);
  EXPECT_EQ(vm_find_word(vm, "L1499", 5), made[1499]);
  // A freed name can be defined again, and the lookup must give the new header.
  DictEntry* fresh = vm_create_word(vm, "L2000", 5, nullptr);
  EXPECT_EQ(vm_find_word(vm, "L2000", 5), fresh);
}

}  // namespace

namespace {

// Ids follow registration order, so each set's words have consecutive ids in
// the documented order, and exactly the documented words are immediate.
TEST(Registration, CoreSetsInOrderWithTheirImmediates) {
  Session s;
  struct Set {
    std::vector<std::string> words;
    std::vector<std::string> immediate;
  };
  const Set sets[] = {
      {{"VOCABULARY", "DEFINITIONS", "CONTEXT", "CURRENT", "FORTH", "ORDER", "(FIND)"}, {}},
      {{":", ";", "CREATE", "VARIABLE", "CONSTANT", "IMMEDIATE", "STATE", "[", "]", "FORGET", "FENCE", "COMPILE",
        "[COMPILE]", "LIT", "LITERAL", "does_rt", "DOES>"},
       {":", ";", "IMMEDIATE", "[", "]", "COMPILE", "[COMPILE]", "LITERAL", "DOES>"}},
      {{"(BRANCH)", "(0BRANCH)", "(?DO)", "(DO)", "(LOOP)", "(+LOOP)", "(LEAVE)", "IF", "ELSE", "THEN", "BEGIN",
        "WHILE", "REPEAT", "AGAIN", "UNTIL", "?DO", "DO", "LOOP", "+LOOP", "LEAVE", "I", "J", "UNLOOP", "EXIT", "CASE",
        "OF", "ENDOF", "ENDCASE"},
       {"IF", "ELSE", "THEN", "BEGIN", "WHILE", "REPEAT", "AGAIN", "UNTIL", "?DO", "DO", "LOOP", "+LOOP", "LEAVE",
        "CASE", "OF", "ENDOF", "ENDCASE"}},
      {{"DEFER", "IS", "DEFER@"}, {}},
  };
  VM* vm = s.vm();
  for (const Set& set : sets) {
    // The set's first word: the newest entry of that name registered at init.
    DictEntry* first = nullptr;
    // Starts at fence_latest, so words created after the fence are not seen. The loop does not
    // stop at a match, so the last one it meets, the furthest along the links, is kept.
    for (DictEntry* e = vm->fence_latest; e; e = e->link)
      if (set.words[0] == dict_entry_name(e)) first = e;
    ASSERT_NE(first, nullptr) << set.words[0];
    for (size_t i = 0; i < set.words.size(); i++) {
      // Counts on from the first word's id: in the last set IS must have the id of DEFER plus 1,
      // and DEFER@ plus 2. A word registered in between would shift the rest and fail here.
      DictEntry* e = vm_dictionary_entry_by_id(vm, first->word_id + static_cast<int32_t>(i));
      ASSERT_NE(e, nullptr) << set.words[i];
      EXPECT_EQ(set.words[i], dict_entry_name(e));
      // The comparison works both ways: a listed word must be immediate, and an unlisted one must
      // not be.
      bool imm = std::find(set.immediate.begin(), set.immediate.end(), set.words[i]) != set.immediate.end();
      EXPECT_EQ((e->flags & DICT_IMMEDIATE) != 0, imm) << set.words[i];
    }
  }
  // FORTH is "(FIND)", the last word of the vocabulary set, and so are CONTEXT and CURRENT.
  EXPECT_EQ(vm->search.forth, vm_find_word(vm, "(FIND)", 6));
  EXPECT_EQ(vm->search.context, vm->search.forth);
  EXPECT_EQ(vm->search.current, vm->search.forth);
  // The stack set comes first of all: DROP is id 0, DUP id 1.
  if (DictEntry* drop = vocab_find(vm, "DROP", 4)) {
    EXPECT_EQ(drop->word_id, 0);
    EXPECT_EQ(vocab_find(vm, "DUP", 3)->word_id, 1);
  }
}

}  // namespace
