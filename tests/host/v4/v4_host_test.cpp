// The v4 host engine on a small hand-made system: Hera's bring-up stage by
// stage, the console line path and its results, the drain, and the host
// services nodes reach through port 0 (the dispatcher, births and deaths, the
// capsule requests, loading a capsule).
#include <gtest/gtest.h>

#include "host/post.h"
#include "host/word_accounts.h"
#include "mesh/nucleus.h"
#include "fixtures/v4_host_fixture.h"

namespace {

using namespace v4test;
using blktest::BlkTest;

// gtest builds a new fixture object for each test, so whatever a test does to t, to Hera's RAM or
// to the queues ends with that test.
struct V4Host_ : BlkTest {
  TestHost t;

  // The base goes first. The key reset takes no host, so it clears state that replacing t would
  // not.
  void SetUp() override {
    BlkTest::SetUp();
    capsule_root_key_reset_for_tests();
  }
  NodeState* hera() { return t.hera.get(); }
  // The text printed since the mark, then a new mark.
  std::string since(size_t& mark) {
    // The mark must not be past the end of the printed text, or substr throws. A test that uses
    // marks therefore must not clear printed() between two calls.
    std::string s = printed().substr(mark);
    mark = printed().size();
    return s;
  }
  // Each search starts where the last match ended, so parts cannot overlap and a part listed twice
  // must occur twice. Any text may stand between them, and an empty list passes.
  static bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (auto& p : parts) {
      at = text.find(p, at);
      if (at == std::string::npos) return false;
      at += p.size();
    }
    return true;
  }
};

TEST_F(V4Host_, TheTestSystemFitsBelowItsWaitRange) {
  EXPECT_LT(test_system()[0].here(), sys::WAIT_START);
}

TEST_F(V4Host_, BringUpRunsEveryStageThroughThePostWhichAnEchoingSystemFails) {
  EXPECT_EQ(v4_bring_up(t.get()), 0);
  std::string out = printed();
  std::vector<std::string> order;
  // The expected pieces are gathered in the order the stages print them, so a stage that runs too
  // early or too late fails in_order even when its text is right.
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++) order.push_back(std::string("PARITY:V4_F18 name=") + V4_SYSTEM_SOURCES[i]);
  order.push_back("PARITY:V4_ROM words=" + std::to_string(t.rom.size()));
  order.push_back("10 (ME) !  1 (CONSOLE) !  1 1 ROUTE");  // Hera's echo of each line she was sent
  order.push_back("1 KERNEL-WORD BYE");
  order.push_back("2 KERNEL-WORD MINT-VORN");
  const char* loaded[] = {"v4:forth79.4th", "v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};
  for (uint32_t i = 0; i < 5; i++) {
    // The number is the capsule's position in the loading order, counted from 1: v4:centre.4th has
    // index 2 and so is loaded by 3 LOAD. Its parity line must follow the load.
    order.push_back(std::to_string(i + 1) + " LOAD");
    // Id and hash are both expected to be the capsule's content hash. The piece stops after 0x, so
    // the dictionary hash itself is not compared here.
    order.push_back(std::string("PARITY:V4_CAPSULE name=") + loaded[i] + " capsule_id=" + hex64(t.caps.hash_of(loaded[i])) +
                    " capsule_hash=" + hex64(t.caps.hash_of(loaded[i])) + " dict_hash=0x");
  }
  // The test system only echoes: the POST runs every case, which fails.
  uint32_t cases = 0;
  // The number of cases comes from the table itself, so adding a POST case does not break this
  // test.
  v4_post_table(&cases);
  order.push_back("POST FAIL: DUP.basic out<DECIMAL FORTH DEFINITIONS CREATE (POST)5 DUP . . CR> stack<>\n");
  order.push_back("PARITY:V4_POST tests=" + std::to_string(cases) + " pass=");
  order.push_back("V4: POST reported failures\nPARITY:FAIL\nPOST: FAILED\n");
  EXPECT_TRUE(in_order(out, order)) << out;
  // A failed POST ends the bring-up, so neither the passed line nor the system line of the later
  // stage may appear.
  EXPECT_EQ(out.find("POST: PASSED"), std::string::npos);
  EXPECT_EQ(out.find("PARITY:V4_SYSTEM"), std::string::npos);

  // Where the stages left things.
  EXPECT_EQ(mesh_node_at(&t->mesh, 0), hera());
  // The feed position at the end means that Hera took every word of the nucleus. The next check
  // rules out that both are merely zero.
  EXPECT_EQ(t->hera_feed, t->nucleus_length);
  EXPECT_GT(t->nucleus_length, 0u);
  RegistryEntry* e = mesh_registry_find(&t->registry, V4_HERA_ID);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->place, 0u);
  EXPECT_EQ(e->parent, 0u);
  EXPECT_EQ(t->mesh.dead_port_code, V4_DEAD_PORT_ERROR);
  const uint8_t* block = blk_get_buffer(1, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 6), ": W0 ;");
  // The fence counts cells while dp counts characters, four to a cell, so the division rounds up:
  // a dp of 401 gives 404 / 4 = 101, and 400 gives 100.
  EXPECT_EQ(hera()->ram[t.map.fence], (hera()->ram[t.map.dp] + 3) / 4) << "sealed";
  // Hera must be a copy of the system node except in the cells that bring-up itself writes: the
  // fence, 300 cells from HDR, the length of the echoed message and the boot cell. ADD_FAILURE
  // does not stop the loop, so one run lists every address that differs.
  for (uint32_t k = 0; k < NODE_RAM_WORDS; k++)
    if (t.system->ram[k] != hera()->ram[k] && k != static_cast<uint32_t>(t.map.fence) &&
        (k < sys::HDR || k >= sys::HDR + 300) && k != sys::ECHO + MESSAGE_LENGTH && k != static_cast<uint32_t>(t.map.boot))
      ADD_FAILURE() << "Hera's RAM differs from the system node's at " << k;
}

TEST_F(V4Host_, TheStagesAfterThePostRunColdSilentlyAndLoadInit) {
  // The stages are called one by one to step over the POST, which this echoing system would fail,
  // so that the finishing stage can be tested alone.
  ASSERT_TRUE(t.up_to_identity() && v4_bring_up_capsules(t.get()));
  node_ds_push(hera(), 77);
  size_t mark = printed().size();
  EXPECT_EQ(v4_bring_up_finish(t.get()), 1);
  std::string out = since(mark);
  EXPECT_EQ(out.find("COLD"), std::string::npos) << "COLD's output is captured and dropped";
  // rfind with position 0 can match only at the start, so the system line must be the first thing
  // printed. The expected hash is taken after the stage has ended, so loading init must also leave
  // the hash unchanged.
  EXPECT_EQ(out.rfind("PARITY:V4_SYSTEM word_count=0 dict_hash=" + hex64(node_dict_hash(hera(), &t.map)) + "\n", 0),
            0u)
      << out;
  EXPECT_TRUE(in_order(out, {"6 LOAD", "PARITY:V4_CAPSULE name=v4:init.4th"})) << out;
  // Capturing COLD's output puts another writer in place for a while. If it stayed, all later
  // console output would be lost.
  EXPECT_EQ(t->write, capture_write) << "the writer is put back";
}

TEST_F(V4Host_, BringUpFailuresPrintTheirLine) {
  // Each case spoils a host of its own before bring-up starts. The lambdas capture nothing, which
  // is what lets them convert to the plain function pointer.
  struct Case {
    const char* what;
    void (*spoil)(TestHost&);
    std::string line;
  } cases[] = {
      {"no places", [](TestHost& h) { h->place_count = 0; }, "V4: the mesh has no room, or more than it can keep\n"},
      {"a missing capsule", [](TestHost& h) { h.caps.remove("v4:hera.4th"); h->capsules = h.caps.build(); },
       "V4: capsule v4:hera.4th is not in this binary\nPARITY:FAIL\nPOST: FAILED\n"},
      {"a capsule line too long",
       [](TestHost& h) {
         // A line of 65 characters is one more than the 64 a line may have. The old capsule is
         // removed first so that its name occurs once, and the host is then given the rebuilt
         // list.
         h.caps.remove("v4:centre.4th").add("v4:centre.4th", "Block 2051\n" + std::string(65, 'c') + "\n");
         h->capsules = h.caps.build();
       },
       "V4: v4:centre.4th could not be placed in RAM\nPARITY:FAIL\nPOST: FAILED\n"},
      {"a kernel word name too long",
       [](TestHost& h) {
         // The array is static because the host keeps a pointer to it after the lambda has
         // returned.
         static const char* words[] = {"BYE", "A-NAME-SO-LONG-THAT-ITS-KERNEL-WORD-LINE-CANNOT-FIT-SIXTY-FOUR"};
         h->kernel_words = words;
       },
       "V4: kernel word A-NAME-SO-LONG-THAT-ITS-KERNEL-WORD-LINE-CANNOT-FIT-SIXTY-FOUR could not be made\n"},
  };
  for (auto& c : cases) {
    TestHost h;
    c.spoil(h);
    EXPECT_EQ(v4_bring_up(h.get()), 0) << c.what;
    EXPECT_NE(printed().find(c.line), std::string::npos) << c.what << "\n" << printed();
  }
}

TEST_F(V4Host_, HeraThatCannotRunTheNucleusOrAnswerIsReported) {
  {
    TestHost h;
    ASSERT_TRUE(v4_bring_up_system(h.get()));
    // The nucleus exists once the system stage has run and is fed to Hera in the mesh stage, so it
    // can be spoiled only between the two.
    h.map.fault_vector = -1;
    h->nucleus[h->nucleus_length - 1] = NUCLEUS_JUMP | 0x7000;  // into zeros: a return with nothing to return to
    EXPECT_EQ(v4_bring_up_mesh(h.get()), 0);
    EXPECT_EQ(lines_without_signatures(printed()).back(), "V4: Hera did not take in the nucleus");
  }
  {
    TestHost h;
    ASSERT_TRUE(v4_bring_up_system(h.get()) && v4_bring_up_mesh(h.get()));
    h.hera->ram[sys::MODE] = sys::MODE_STOP;  // her fault handler answers with an error
    EXPECT_EQ(v4_bring_up_identity(h.get()), 0);
    EXPECT_NE(printed().find("V4: Hera was not told who she is: it ended 2\n"), std::string::npos);
  }
  {
    TestHost h;
    ASSERT_TRUE(v4_bring_up_system(h.get()) && v4_bring_up_mesh(h.get()));
    h.hera->ram[sys::MODE] = sys::MODE_STOP;
    // Without a fault vector no handler runs to send an answer, so the same stop is reported as -2
    // here and not as the 2 of an answered error.
    node_set_fault_vector(h.hera.get(), NODE_NONE);
    EXPECT_EQ(v4_bring_up_identity(h.get()), 0);
    EXPECT_NE(printed().find("V4: Hera was not told who she is: it ended -2\n"), std::string::npos);
  }
}

// ---- The console line path -------------------------------------------------

struct Line : V4Host_ {
  // Hera is up with her identity but no capsules are loaded. A failed ASSERT in SetUp keeps the
  // test body from running, and clearing the text lets tests compare all of printed() with what
  // their line produced.
  void SetUp() override {
    V4Host_::SetUp();
    ASSERT_TRUE(t.up_to_identity()) << printed();
    printed().clear();
  }
};

TEST_F(Line, ResultsOfTheLineByHowHeraEndsIt) {
  EXPECT_EQ(t.line("5 DUP . . CR"), V4_LINE_DONE);
  EXPECT_EQ(printed(), "5 DUP . . CR") << "what she printed reaches the writer";

  hera()->ram[sys::MODE] = sys::MODE_STOP;  // the fault handler answers ended in an error
  EXPECT_EQ(t.line("DUP"), V4_LINE_ERROR);
  // The mode stays in her RAM until it is written again, so it is put back before the next line.
  // That line also shows that an error leaves the console usable.
  hera()->ram[sys::MODE] = 0;
  EXPECT_EQ(t.line("1 2 +"), V4_LINE_DONE);

  hera()->ram[sys::MODE] = sys::MODE_SILENT;
  EXPECT_EQ(t.line(": LONG"), V4_LINE_MORE);
  // A line that ends in MORE still owes an answer. The host notes who owes it, so that the answer
  // is not later taken for that of another line.
  EXPECT_EQ(t->pending_sender, static_cast<uint64_t>(V4_HERA_ID));
  EXPECT_EQ(t->pending_count, 1);

  hera()->ram[sys::MODE] = 0;
  // The note is cleared by hand, because Hera was silenced and will not send the owed answer. Left
  // at 1, it would swallow the answer to the next line.
  t->pending_count = 0;
  EXPECT_EQ(t.line("1 .", 0), V4_LINE_DONE) << "id 0 takes the first answer of any sender";
  // Hera does answer, but as herself and not as 20, so the line ends just as if nobody had
  // answered.
  EXPECT_EQ(t.line("1 .", 20), V4_LINE_MORE) << "an answer from another sender is not this line's";
}

TEST_F(Line, ALineOfMoreThan1024CharactersIsRefusedBeforeItIsQueued) {
  EXPECT_EQ(t.line(std::string(1024, 'a')), V4_LINE_DONE);
  EXPECT_EQ(printed().size(), 1024u);
  printed().clear();
  // The cells in use are compared before and after, which shows that not even part of the refused
  // message was queued.
  uint32_t queued = mesh_in_queue(&t->mesh, 0, 1)->used;
  EXPECT_EQ(t.line(std::string(1025, 'a')), V4_LINE_TOO_LONG);
  EXPECT_EQ(mesh_in_queue(&t->mesh, 0, 1)->used, queued);
  EXPECT_EQ(printed(), "");
}

TEST_F(Line, APortWithoutRoomRefusesTheMessage) {
  WireQueue* in = mesh_in_queue(&t->mesh, 0, 1);
  // Large messages fill the queue quickly, then empty ones take up the rest, until not even a
  // message without text fits.
  Msg big(10, 1024), small(10, 0);
  while (big.put(in) == MESH_DONE) {
  }
  while (small.put(in) == MESH_DONE) {
  }
  // This checks the setup: the cells left are fewer than a message of one character needs, and the
  // line sent next is exactly that long.
  ASSERT_GT(in->used, WIRE_QUEUE_CELLS - mesh_message_cells(1));
  EXPECT_EQ(t.line("1"), V4_LINE_REFUSED);
}

TEST_F(Line, HeraStoppedOnAFaultEndsTheLine) {
  // With no handler to answer for her, the fault stops Hera for good. The host must notice this
  // itself, as no completion will arrive.
  node_set_fault_vector(hera(), NODE_NONE);
  hera()->ram[sys::MODE] = sys::MODE_STOP;
  EXPECT_EQ(t.line("X"), V4_LINE_STOPPED);
  EXPECT_EQ(hera()->stopped, 1);
}

TEST_F(Line, KeysAreFedOneATickWhileHeraWaitsAtHerPrompt) {
  hera()->ram[sys::MODE] = sys::MODE_KEY;
  // A -1 stands for a tick without a key, so she has to wait through two of them before k arrives.
  keys() = {-1, -1, 'k', 'x'};
  EXPECT_EQ(t.line("KEY"), V4_LINE_DONE);
  EXPECT_EQ(hera()->ram[sys::GOT], 'k');
  EXPECT_EQ(keys(), std::vector<int32_t>{'x'}) << "no key asked for once she has one";

  // With no key source at all the line ends at once with a result of its own, since waiting could
  // not bring a key.
  t->key = nullptr;
  EXPECT_EQ(t.line("KEY"), V4_LINE_NEEDS_KEY);
}

TEST_F(Line, APostLineGetsNoConsoleKeys) {
  hera()->ram[sys::MODE] = sys::MODE_KEY;
  keys() = {'k'};
  uint8_t out[16] = {};
  uint32_t written = 0;
  // The key function is saved for comparison, because running a POST line swaps it out and has to
  // restore it on this failing path too.
  V4KeyFn key = t->key;
  EXPECT_EQ(v4_post_run_line(t.get(), "KEY", 3, out, 16, &written), -1) << "a key read ends the POST's line";
  EXPECT_EQ(keys(), std::vector<int32_t>{'k'}) << "the user's key is not eaten";
  EXPECT_EQ(t->key, key) << "the console's keys are put back";
}

TEST_F(Line, PrintedTextReachesTheWriterInPiecesOf64) {
  // The writer is a plain function pointer, so the lambda cannot capture and needs a static
  // vector. Clearing it keeps the test right when it is repeated in one process.
  static std::vector<uint32_t> pieces;
  pieces.clear();
  t->write = [](const char*, uint32_t n) { pieces.push_back(n); };
  EXPECT_EQ(t.line(std::string(130, 'p')), V4_LINE_DONE);
  EXPECT_EQ(pieces, (std::vector<uint32_t>{64, 64, 2}));
}

TEST_F(Line, CapturedOutputKeepsAtMostTheCapacityButCountsAll) {
  uint8_t out[16] = {};
  uint32_t written = 0;
  EXPECT_EQ(v4_post_run_line(t.get(), "0123456789abcdefXYZ", 19, out, 16, &written), V4_LINE_DONE);
  // The count is that of the text printed, not of the bytes stored: 19 against a buffer of 16
  // tells the caller that three characters were cut off.
  EXPECT_EQ(written, 19u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "0123456789abcdef");
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(t->write, capture_write);
  // A silent Hera would make this line end in V4_LINE_MORE, which the POST gets as -1.
  hera()->ram[sys::MODE] = sys::MODE_SILENT;
  EXPECT_EQ(v4_post_run_line(t.get(), "x", 1, out, 16, &written), -1) << "only the three endings come back";
}

TEST_F(Line, LateAnswersOfALineThatWantedMoreAreSwallowed) {
  WireQueue* out = mesh_out_queue(&t->mesh, 0, 1);
  // Puts a completion straight into Hera's outgoing queue, so that the test chooses the sender,
  // the result and the order without running her.
  auto ended = [&](uint64_t from, uint64_t result) {
    Msg m(1, 4);
    m.header[MESSAGE_FROM] = from;
    m.header[MESSAGE_TYPE] = MESSAGE_ENDED;
    m.text = {result};
    ASSERT_EQ(m.put(out), MESH_DONE);
  };
  t->pending_sender = 10;
  t->pending_count = 1;
  // With one answer of 10 pending, the first message is swallowed and brings the pending count to
  // 0. The one from 20 and the second from 10 are then fresh, which makes 2.
  ended(10, 1);
  ended(20, 2);
  ended(10, 0);
  uint64_t sender = 0, result = 0;
  uint32_t fresh = 0, before = t->completions;
  EXPECT_EQ(v4_drain_output(t.get(), &sender, &result, &fresh), 1);
  EXPECT_EQ(fresh, 2u) << "the first answer of 10 was the late one";
  EXPECT_EQ(t->pending_count, 0);
  // The sender and result handed back are those of the last fresh answer, 10 with 0, and not of 20
  // with 2 before it.
  EXPECT_EQ(sender, 10u);
  EXPECT_EQ(result, 0u);
  // The completion counter goes up for swallowed answers as well, so it grows by 3 while only 2
  // are fresh.
  EXPECT_EQ(t->completions, before + 3);
  EXPECT_EQ(v4_drain_output(t.get(), &sender, &result, &fresh), 0);
}

TEST_F(Line, AnAnswerThatIsNoEndingIsAnError) {
  WireQueue* out = mesh_out_queue(&t->mesh, 0, 1);
  // The host itself reports -2 for a Hera who stopped without answering, so a value chosen by a
  // node must not pass through as the line's result.
  hera()->ram[sys::OK_CELL] = -2;  // what a node could put in its completion
  EXPECT_EQ(t.line("x"), V4_LINE_ERROR);
  EXPECT_EQ(out->used, 0u);
}

TEST_F(Line, PumpAndHasWork) {
  // The pump is run until it reports no work, so that work left from bring-up is not counted
  // below.
  while (v4_pump(t.get()) != 0) {
  }
  EXPECT_EQ(v4_has_work(t.get()), 0) << "Hera sleeps";
  Msg m(10, 3);
  // Characters are packed eight bits each with the first in the lowest bits, so one cell holds abc
  // and the length of 3 says how much of it counts.
  m.text = {'a' | 'b' << 8 | 'c' << 16};
  ASSERT_EQ(m.put(mesh_in_queue(&t->mesh, 0, 1)), MESH_DONE);
  uint32_t work = 0;
  for (int i = 0; i < 200; i++) work += v4_pump(t.get());
  EXPECT_GT(work, 0u);
  EXPECT_EQ(printed(), "abc") << "the pump drains what she printed";
  EXPECT_EQ(v4_pump(t.get()), 0u);
}

// ---- Requests on port 0 ------------------------------------------------------

TEST_F(Line, RequestsFromHeraAreServedOrRefusedWithError12) {
  // RES starts at 99 so that a result of 0 shows it was really written, and the error cell is
  // cleared so that a refusal found there belongs to this request.
  auto request = [&](int64_t req, int64_t arg) {
    hera()->ram[sys::MODE] = sys::MODE_REQUEST;
    hera()->ram[sys::REQ] = req;
    hera()->ram[sys::ARG] = arg;
    hera()->ram[sys::RES] = 99;
    hera()->ram[t.map.node_error] = 0;
    node_ds_reset(hera());  // a refused request leaves its stack behind
    return t.line("request");
  };
  EXPECT_EQ(request(-1, 5), V4_LINE_DONE);
  EXPECT_EQ(hera()->ram[sys::RES], NODE_BLOCK_OK) << "BLOCK# of RAM block 5";
  EXPECT_EQ(t->blocks[0].held[0], 5u);
  EXPECT_EQ(request(-1, 0), V4_LINE_DONE);
  EXPECT_EQ(hera()->ram[sys::RES], NODE_BLOCK_NO_SUCH);
  EXPECT_EQ(request(-6, 0), V4_LINE_DONE);
  EXPECT_EQ(hera()->ram[sys::RES], 0) << "NODE-ME: her place";
  // Positive numbers choose kernel words, counted from 1, while the host's own services are
  // negative. The host has two words, so 2 is the last that can run and 3 is refused.
  EXPECT_EQ(request(2, 0), V4_LINE_DONE);
  EXPECT_EQ(kernel_words_run(), std::vector<uint32_t>{2});
  EXPECT_EQ(request(3, 0), V4_LINE_ERROR) << "no third kernel word";
  EXPECT_EQ(hera()->ram[t.map.node_error], REQ_REFUSED_ERROR);
  EXPECT_EQ(request(-30, 0), V4_LINE_DONE);
  EXPECT_EQ(hera()->ram[sys::RES], 0) << "INFER-WINDOW@ without physics";
  EXPECT_EQ(request(-35, 1234), V4_LINE_ERROR) << "ENTROPY@ without an account";
  EXPECT_EQ(hera()->ram[t.map.node_error], REQ_REFUSED_ERROR);
  EXPECT_EQ(request(-43, 0), V4_LINE_ERROR);
  EXPECT_EQ(request(-19, 1234), V4_LINE_ERROR) << "(TELL-DEFINED) took its token: nothing is left for RES";
  EXPECT_EQ(hera()->fault_kind, FAULT_DATA_UNDERFLOW);
  // The list still holds the single run from above, so none of the refused requests reached a
  // kernel word.
  EXPECT_EQ(kernel_words_run(), std::vector<uint32_t>{2});
}

TEST_F(Line, KernelWordsComeOnlyFromHeraAndPlacesWithoutANodeAreIgnored) {
  int32_t place = v4_node_birth(reinterpret_cast<uint64_t>(t.get()));
  ASSERT_EQ(place, 1);
  NodeState* child = mesh_node_at(&t->mesh, 1);
  node_ds_clear(child);
  // The return value 1 says only that the request was taken. The refusal itself shows as a fault
  // raised on the child.
  EXPECT_EQ(v4_kernel_request(&t->port_devices[1], 1), 1);
  EXPECT_TRUE(kernel_words_run().empty());
  EXPECT_EQ(child->fault_kind, FAULT_ERROR_RAISED);
  EXPECT_EQ(child->fault_address, static_cast<uint64_t>(REQ_REFUSED_ERROR));
  EXPECT_EQ(v4_kernel_request(&t->port_devices[5], 1), 1) << "no node at place 5: taken and ignored";
  // A zeroed device belongs to no host and no place, and the request must return without needing
  // either.
  PortDevice stray{};
  EXPECT_EQ(v4_kernel_request(&stray, 1), 1);
}

// ---- Births, deaths and capsules ---------------------------------------------

TEST_F(Line, ABirthPlacesAnAttachedNodeAndADeathGivesItBack) {
  uint64_t user = reinterpret_cast<uint64_t>(t.get());
  // A leftover position is planted so that the birth can be seen to reset it. Otherwise the new
  // node would go on reading where an earlier one at this place stopped.
  t->cell_positions[1] = 7;
  int32_t place = v4_node_birth(user);
  ASSERT_EQ(place, 1);
  NodeState* child = mesh_node_at(&t->mesh, 1);
  ASSERT_EQ(t.born.size(), 1u);
  EXPECT_EQ(child, t.born[0]);
  EXPECT_EQ(t->cell_positions[1], 0u);
  EXPECT_EQ(child->rom, t.rom.data());
  EXPECT_EQ(child->rom_length, 19u) << "the mesh ROM";
  EXPECT_EQ(t->mesh.places[1].ports[0].kind, PORT_DEVICE);
  EXPECT_EQ(t->port_devices[1].read, nullptr) << "no nucleus feed for a child";
  EXPECT_EQ(child->error_addr, static_cast<uint64_t>(t.map.node_error));

  ASSERT_EQ(t->word_accounts, nullptr);
  // The node leaves the mesh before its death is reported. The pointer is passed along because the
  // mesh no longer holds it.
  NodeState* taken = mesh_remove_node(&t->mesh, 1);
  v4_node_death(user, 1, taken);  // no word accounts: nothing of them is touched
  EXPECT_EQ(t.died, std::vector<uint32_t>{1});
  EXPECT_EQ(t.freed, std::vector<NodeState*>{child});
  // The child has been given back, so it is taken off the list of living nodes.
  t.born.clear();

  t->alloc_node = [](uint64_t) -> NodeState* { return nullptr; };
  EXPECT_EQ(v4_node_birth(user), -1);
}

TEST_F(Line, ABirthWithNoPlaceLeftGivesTheNodeBack) {
  uint64_t user = reinterpret_cast<uint64_t>(t.get());
  // Hera holds place 0, so births fill places 1 to V4_PLACES - 1 in order.
  for (uint32_t p = 1; p < V4_PLACES; p++) ASSERT_EQ(v4_node_birth(user), static_cast<int32_t>(p));
  EXPECT_EQ(v4_node_birth(user), -1);
  EXPECT_EQ(t.freed.size(), 1u);
  // The node is allocated before the lack of a place is found, so the failed birth must free
  // exactly that last one or it would leak.
  EXPECT_EQ(t.freed.back(), t.born.back());
  t.born.pop_back();
}

TEST_F(Line, ParityOfTheReportedChildIsPassedOn) {
  uint64_t user = reinterpret_cast<uint64_t>(t.get());
  ASSERT_EQ(v4_node_birth(user), 1);
  v4_node_parity(user, 1, 20, mesh_node_at(&t->mesh, 1));
  EXPECT_EQ(t.parities, (std::vector<std::pair<uint32_t, int64_t>>{{1, 20}}));
}

TEST_F(Line, TheNucleusOpensByItsExactNameAndIsGivenCellByCell) {
  uint64_t user = reinterpret_cast<uint64_t>(t.get());
  // The length is passed beside the bytes, so a name may contain a NUL and need not end in one.
  auto open = [&](const std::string& name) {
    return v4_capsule_open(user, 3, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  };
  EXPECT_EQ(open("v4:nucleus-64.f18"), 1);
  uint8_t line[64];
  EXPECT_EQ(v4_capsule_line(user, 3, line), -1) << "no lines while the nucleus is open";
  std::vector<uint64_t> cells;
  uint64_t w = 0;
  while (v4_capsule_cell(user, 3, &w)) cells.push_back(w);
  // The cells must match the host's nucleus in both order and number, so a cell skipped or given
  // twice fails.
  EXPECT_EQ(cells, std::vector<uint64_t>(t->nucleus, t->nucleus + t->nucleus_length));
  EXPECT_EQ(v4_capsule_cell(user, 3, &w), 0) << "and stays at the end";

  printed().clear();
  EXPECT_EQ(open("v4:nucleus-64.f1"), 0) << "one byte short is another name";
  EXPECT_EQ(printed(), "V4: capsule v4:nucleus-64.f1 is not in this binary\n");
  // The 15 bytes are the 13 of a real capsule name, a NUL and an x. A comparison that stopped at
  // the NUL would wrongly find the capsule.
  EXPECT_EQ(open(std::string("v4:centre.4th\0x", 15)), 0) << "a NUL in the name";
  EXPECT_EQ(open(std::string(65, 'n')), 0);
  EXPECT_EQ(open(""), 0);
  // The name is one that bring-up loads, so it is the place number 64 that gets this refused.
  EXPECT_EQ(v4_capsule_open(user, 64, reinterpret_cast<const uint8_t*>("v4:init.4th"), 11), 0);
}

TEST_F(Line, AnOpenedCapsuleGivesItsLoadLineOnce) {
  uint64_t user = reinterpret_cast<uint64_t>(t.get());
  const std::string name = "v4:centre.4th";
  EXPECT_EQ(v4_capsule_open(user, 2, reinterpret_cast<const uint8_t*>(name.data()), 13), 1);
  EXPECT_EQ(t->cell_positions[2], 0u);
  uint8_t line[64];
  int32_t n = v4_capsule_line(user, 2, line);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 6), "3 LOAD");
  EXPECT_EQ(v4_capsule_line(user, 2, line), -1);
  // The block's text is already in its buffer when the load line is handed out, because 3 LOAD
  // reads it from there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blk_get_buffer(3, 0)), 6), ": W2 ;");
  // Forgetting a place whose line has already been taken must do no harm.
  v4_capsules_forget_place(2);
  EXPECT_EQ(v4_capsule_line(user, 2, line), -1);
}

// The text before the first header is dropped, the carriage return is stripped, and the empty line
// and the second header are passed over. The line of 65 characters does not fit the 64-byte
// buffer, so it ends the range and the text after it is not given out.
TEST(V4CapsuleLines, NextLineKeepsLinesFromTheFirstBlockHeader) {
  std::string text = "skipped\nBlock 2049\nfirst\r\n\nsecond\nBlock 2050\n" + std::string(65, 'x') + "\nnever";
  auto p = reinterpret_cast<const uint8_t*>(text.data());
  V4OpenedRange r{p, p + text.size(), 0};
  uint8_t buf[64];
  std::vector<std::string> got;
  int32_t n;
  while ((n = v4_capsule_next_line(&r, buf, 64)) > 0) got.emplace_back(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"})) << "a line too long ends the range";
  EXPECT_EQ(r.at, r.end);
  // A range that was not opened holds null pointers and must give -1 without being read.
  V4OpenedRange none{};
  EXPECT_EQ(v4_capsule_next_line(&none, buf, 64), -1);
}

TEST_F(Line, ACapsuleWithoutBlocksLoadsWithoutALine) {
  t.caps.add("v4:plain.4th", "no blocks here\n");
  t->capsules = t.caps.build();
  // The boot record keeps its own pointer to the capsule list, so both have to be moved to the
  // rebuilt one.
  t->boot.capsules = t->capsules;
  // Each line Hera answers raises this counter, so an unchanged value shows that no load line went
  // through her.
  uint32_t queued = t->completions;
  EXPECT_EQ(v4_load_capsule(t.get(), "v4:plain.4th"), 1);
  EXPECT_EQ(t->completions, queued) << "nothing was sent to Hera";
  EXPECT_NE(printed().find("PARITY:V4_CAPSULE name=v4:plain.4th capsule_id=" + hex64(t.caps.hash_of("v4:plain.4th"))),
            std::string::npos);
  // When Hera ends the load line in an error, the load returns 0 and names both the capsule and
  // the line that failed.
  hera()->ram[sys::MODE] = sys::MODE_STOP;
  printed().clear();
  EXPECT_EQ(v4_load_capsule(t.get(), "v4:centre.4th"), 0);
  EXPECT_NE(printed().find("V4: v4:centre.4th did not complete: 3 LOAD\n"), std::string::npos) << printed();
}

TEST(V4Accounts, TellWordsAreFoundByNameOnTheLatestChain) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  // Entries: xt - 1 the link, xt - 2 the name's cell address; counted names.
  auto name_at = [&](int64_t cell, const std::string& s) {
    // A counted name is its length byte and then its characters, four to a cell. The 14 characters
    // of (TELL-DEFINED) make 15 bytes and fill cells 100 to 103. The bytes are ORed in, so the
    // cells must be zero beforehand.
    std::string counted = std::string(1, static_cast<char>(s.size())) + s;
    for (size_t i = 0; i < counted.size(); i++)
      n->ram[cell + static_cast<int64_t>(i / 4)] |= static_cast<int64_t>(static_cast<uint8_t>(counted[i])) << (8 * (i % 4));
  };
  name_at(100, "(TELL-DEFINED)");
  n->ram[119] = 0;
  n->ram[118] = 100;
  name_at(200, "(TELL-FORGOTTEN)");
  n->ram[219] = 120;
  n->ram[218] = 200;
  // The newest entry has the wanted name with one character more. A search by prefix would stop
  // here and give 320 for the first word, not 120.
  name_at(300, "(TELL-DEFINED)X");
  n->ram[319] = 220;
  n->ram[318] = 300;
  // The chain runs from the newest entry to the oldest, 320 to 220 to 120, and the link of 0 in
  // cell 119 ends it.
  n->ram[map.latest] = 320;
  int64_t d = 0, f = 0;
  v4_find_tell_words(n.get(), &map, &d, &f);
  EXPECT_EQ(d, 120);
  EXPECT_EQ(f, 220);
  n->ram[218] = 500;  // a name cell above its entry is no name
  v4_find_tell_words(n.get(), &map, &d, &f);
  // The earlier 220 must be overwritten with 0, so that a caller cannot go on using a word that is
  // no longer found.
  EXPECT_EQ(f, 0);
}

}  // namespace
