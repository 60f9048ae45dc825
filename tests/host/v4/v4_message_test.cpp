// Messages built by the host, and the nucleus stream that loads a node's RAM
// into a newborn node through its port.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mesh/message.h"
#include "mesh/nucleus.h"
#include "fixtures/v4_fixture.h"

namespace {

using v4test::IO;
using v4test::make_node;
using v4test::Rig;

// The size is seven header cells plus the length divided by four, rounded up: 5 characters give 7
// + 2 = 9. A length above 1024 gives 0, which means it is no message at all.
TEST(V4Message, CellsFollowTheLength) {
  struct {
    uint64_t length;
    uint32_t cells;
  } cases[] = {{0, 7}, {1, 8}, {4, 8}, {5, 9}, {1023, 263}, {1024, 263}, {1025, 0}, {~0ull, 0}};
  for (auto c : cases) EXPECT_EQ(mesh_message_cells(c.length), c.cells) << c.length;
}

TEST(V4Message, BuildPacksFourCharactersToACellLowestFirst) {
  MessageBuffer b{};
  // The first four bytes, 48, 69, 21 and 20 in hex, fill cell 7 from the low end, giving
  // 0x20216948. The fifth goes alone into cell 8, and being 0xFF it would also show a sign
  // extension.
  const uint8_t text[] = {'H', 'i', '!', ' ', 0xFF};
  EXPECT_EQ(mesh_message_build(&b, 10, 1, MESSAGE_TEXT, text, 5), 9u);
  EXPECT_EQ(b.count, 9u);
  const uint64_t header[] = {10, 1, 1, 0, 0, 0, 5};
  for (int i = 0; i < 7; i++) EXPECT_EQ(b.cells[i], header[i]) << i;
  EXPECT_EQ(b.cells[7], 0x20216948ull);
  EXPECT_EQ(b.cells[8], 0xFFull);  // the rest of the last cell is 0
  EXPECT_EQ(mesh_message_length(b.cells), 5u);
  EXPECT_EQ(mesh_message_char(b.cells, 1), 'i');
  EXPECT_EQ(mesh_message_char(b.cells, 4), 0xFF);
  EXPECT_EQ(mesh_message_char(b.cells, 5), 0);  // past the length

  static uint8_t big[1025];
  EXPECT_EQ(mesh_message_build(&b, 10, 1, MESSAGE_TEXT, big, 1024), 263u);
  // The marker 42 shows that a text one character too long is refused before the buffer is
  // written.
  b.count = 42;
  EXPECT_EQ(mesh_message_build(&b, 10, 1, MESSAGE_TEXT, big, 1025), 0u);
  EXPECT_EQ(b.count, 42u);  // untouched
  // A stored length out of range reads as 0, so code that loops up to the length does not run past
  // the cells.
  b.cells[MESSAGE_LENGTH] = 5000;
  EXPECT_EQ(mesh_message_length(b.cells), 0u);
}

TEST(V4Message, AppendReportsAWholeMessageOnce) {
  MessageBuffer b{};
  // Length 6 stands in the seventh cell and calls for two text cells. The message is therefore
  // whole at the ninth append, and the eight before it return 0.
  const uint64_t cells[] = {10, 1, 2, 0, 0, 0, 6, 0x41, 0x42};
  int32_t done = 0;
  for (int i = 0; i < 8; i++) EXPECT_EQ(mesh_message_append(&b, cells[i]), 0) << i;
  done = mesh_message_append(&b, cells[8]);
  EXPECT_EQ(done, 1);
  MessageBuffer bad{};
  const uint64_t junk[] = {1, 1, 1, 0, 0, 0, 2000};
  for (uint64_t c : junk) EXPECT_EQ(mesh_message_append(&bad, c), 0);  // no message length: never whole
  MessageBuffer full{};
  // Far more cells are offered than a message can have. The count stops at MESSAGE_CELLS_MAX and
  // the rest are dropped.
  for (int i = 0; i < 300; i++) mesh_message_append(&full, 0);
  EXPECT_EQ(full.count, MESSAGE_CELLS_MAX);
}

// Collects the stream through a callback. The lambda captures nothing, so that it can serve as a
// plain function pointer, and the vector reaches it through the user argument. The returned word
// count must match what was pushed.
std::vector<uint64_t> serialize(const NodeState* n, uint64_t entry) {
  std::vector<uint64_t> out;
  uint32_t words = v4_nucleus_serialize(
      n, entry, [](void* user, uint64_t w) { static_cast<std::vector<uint64_t>*>(user)->push_back(w); }, &out);
  EXPECT_EQ(words, out.size());
  return out;
}

// A node after a reset: no registers mapped.
std::unique_ptr<NodeState> bare_node() {
  auto n = make_node();
  node_reset(n.get());
  return n;
}

TEST(V4Nucleus, RunsKeepGapsOfUpToThreeZeros) {
  auto n = bare_node();
  // A run is written as a fixed word, the start address, the number of cells less one, another
  // fixed word and then the values. Cells 10 to 13 thus give 10, 3 and 5, 0, 0, 7, and a last word
  // carries the entry.
  n->ram[10] = 5;
  n->ram[13] = 7;
  EXPECT_EQ(serialize(n.get(), 0x1234),
            (std::vector<uint64_t>{0x47D1DE70, 10, 3, 0x4349CE70, 5, 0, 0, 7, 0x10001234}));
  n->ram[13] = 0;
  // Cells 11 to 14 are now four zeros, so the run is split. A new run costs four words before its
  // first value, so carrying four zeros would save nothing.
  n->ram[15] = 7;
  EXPECT_EQ(serialize(n.get(), 0x1234), (std::vector<uint64_t>{0x47D1DE70, 10, 0, 0x4349CE70, 5, 0x47D1DE70, 15, 0,
                                                               0x4349CE70, 7, 0x10001234}));
  auto empty = bare_node();
  EXPECT_EQ(serialize(empty.get(), 0x8FFFFFFF), std::vector<uint64_t>{0x10000000 | 0x7FFFFFF});  // 27 bits only
  auto last = bare_node();
  last->ram[32767] = -1;
  EXPECT_EQ(serialize(last.get(), 1),
            (std::vector<uint64_t>{0x47D1DE70, 32767, 0, 0x4349CE70, ~0ull, 0x10000001}));
}

TEST(V4Nucleus, RunsStopAtTheNodesRegisters) {
  auto n = make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  ASSERT_EQ(node_setup_from_map(n.get(), &hooks, counters, &V4_HOST_MAP), 1);
  // Every cell holds its own non-zero address, so zeros cannot end a run here. The breaks fall at
  // 32752, 32753, 32764 and 32766. The key registers at 32761 and 32762 stay inside the second
  // run.
  for (int64_t a = 32740; a < 32768; a++) n->ram[a] = a;  // registers among them
  std::vector<uint64_t> s = serialize(n.get(), 0x100);
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // first and last cell of each run
  // The last word has no follower, so i + 1 < s.size() ends the loop before it is taken for a run.
  for (size_t i = 0; i + 1 < s.size();) {
    ASSERT_EQ(s[i], 0x47D1DE70u);
    runs.push_back({s[i + 1], s[i + 1] + s[i + 2]});
    // Steps over the four leading words and the values, whose number is stored less one.
    i += 4 + s[i + 2] + 1;
  }
  EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint64_t>>{{32740, 32751}, {32754, 32763}, {32765, 32765},
                                                              {32767, 32767}}));
}

// The nucleus of a RAM image, fed through port 0 to a fresh node configured
// like the source, rebuilds the image exactly, register cells aside: a load
// cannot put RAM under them, and storing there would act on the loading node.
TEST(V4Nucleus, AFreshNodeFedTheStreamReproducesTheImage) {
  auto src = make_node();
  NodeHooks src_hooks{};
  uint64_t src_counters[NODE_OPCODES] = {};
  HostMap map = V4_HOST_MAP;
  map.fault_vector = 0x300;
  ASSERT_EQ(node_setup_from_map(src.get(), &src_hooks, src_counters, &map), 1);
  // The fixed non-zero seed gives the same image on every run, and this xorshift sequence never
  // reaches 0 from such a start.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint32_t a = 0; a < NODE_RAM_WORDS; a++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Runs of every length, gaps of one to six zeros, and every register
    // cell non-zero.
    bool zero = (x % 5 == 0) || (a % 997 < 5) || (a >= 20000 && a < 20100);
    src->ram[a] = zero ? 0 : static_cast<int64_t>(x);
  }
  // Register cells get non-zero values in the source, so leaving them out of the stream is visible
  // as a 0 in the loaded node.
  for (uint64_t a : {32752u, 32753u, 32754u, 32755u, 32764u, 32766u, 29929u, 29940u, 29946u, 29216u, 29248u})
    src->ram[a] = static_cast<int64_t>(a * 3 + 1);
  const uint64_t entry = 0x1234;
  std::vector<uint64_t> stream = serialize(src.get(), entry);

  // The port must stay the first member: the read callback gets a PortDevice pointer and casts it
  // to Feed, which works because both share one address.
  struct Feed {
    PortDevice port{};
    const std::vector<uint64_t>* words;
    size_t next = 0;
  } feed;
  feed.port.device = &feed.port;
  feed.words = &stream;
  feed.port.read = [](PortDevice* d, uint64_t* w) {
    Feed* f = reinterpret_cast<Feed*>(d);
    // Returning 0 says that no word is ready, so the node waits instead of reading past the
    // stream.
    if (f->next == f->words->size()) return 0;
    *w = (*f->words)[f->next++];
    return 1;
  };
  Rig r(1, 2);
  auto dst = make_node();
  ASSERT_EQ(mesh_place_node(&r.mesh, dst.get(), map.port), 0);
  NodeHooks dst_hooks{};
  uint64_t dst_counters[NODE_OPCODES] = {};
  // The registers are set after the node is placed, because placing powers it on and that unmaps
  // them.
  node_set_console_out(dst.get(), map.console_tx);
  node_set_key(dst.get(), map.console_rx, map.console_status);
  node_set_depth_addresses(dst.get(), map.dstack_depth, map.rstack_depth);
  node_set_error_address(dst.get(), map.node_error);
  node_set_hook_window(dst.get(), map.heat_op, dst_counters, &dst_hooks);
  node_set_fault_vector(dst.get(), map.fault_vector);
  ASSERT_EQ(mesh_attach_device(&r.mesh, 0, 0, &feed.port), 1);

  uint32_t ticks = 0;
  // The node runs the entry address once the last word is done. The tick limit keeps a failed load
  // from looping forever.
  while (dst->P != static_cast<int64_t>(entry) && ticks < 200000) {
    r.tick();
    ticks++;
  }
  ASSERT_EQ(dst->P, static_cast<int64_t>(entry));
  EXPECT_EQ(feed.next, stream.size());
  EXPECT_EQ(dst->fault_count, 0);
  EXPECT_EQ(dst->stopped, 0);
  // Any output here would mean that the load had stored into the console register.
  EXPECT_EQ(dst->console_out_length, 0u);
  EXPECT_EQ(dst->rs.depth, 0u);
  EXPECT_EQ(dst->ds.depth, 0u);
  uint32_t differ = 0, skipped = 0;
  for (uint32_t a = 0; a < NODE_RAM_WORDS; a++) {
    if (v4_nucleus_skips(src.get(), a)) {
      skipped++;
      EXPECT_EQ(dst->ram[a], 0) << a;
    } else if (dst->ram[a] != src->ram[a]) {
      differ++;
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(skipped, 4u + 18u + 33u);  // TX, NODE-ERROR, the depths; the I/O block; the hook window
}

}  // namespace
