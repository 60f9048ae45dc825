// Kernel-Zedaru start-up self-tests (see kernel_zedaru_selftest.h).
//
// Every check goes through Check::that, which only lowers the verdict. The
// tests after the first return at a failed check, which skips their further
// sends, deliveries and closes; the first test has none and runs to its end,
// giving back every slot it holds. Values are Q48.16 heat unless named.
#include "kernel_zedaru_selftest.h"

#include "drevalcore/console/console.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"
#include "kernel_zedaru.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "engine/stadium.h"
#include "forth/vm.h"

namespace {

// Exercises holding, queueing, publishing, chunking and channel negotiation against the live slot
// table and ledger, using made-up identities whose low half is 0. Most tests grant their sender a
// quota, snapshot the ledger, send, drain the receivers by hand, and then require the held total
// to be back where it started. The synthetic receivers are never run; the drain and policy tests
// are the ones that need real VMs. Slots, ledger and channels are shared by the whole system, so
// several checks hold only while nobody else has messages waiting.
constexpr uint64_t Q_SLOT = KH_SLOT_HEAT;  // heat of one held message
constexpr const char QUOTA_REFUSED[] = "SKIPPED (quota grant failed)";

struct Check {
  bool ok = true;
  bool that(bool condition) {
    // The condition is handed back so that a caller can also react to it, as the refused extra
    // hold does when it has to give a slot back.
    if (!condition) ok = false;
    return condition;
  }
};

struct Ledger {
  uint64_t held, pulled, returned, consumed;
};

// kh_ledger_get first books cells that the Stadium has evicted, so a snapshot reflects evictions
// up to this moment.
Ledger ledger_now() {
  Ledger l{};
  kh_ledger_get(&l.held, &l.pulled, &l.returned, &l.consumed);
  return l;
}

bool balanced(const Ledger& l) { return kh_ledger_balanced(l.held, l.pulled, l.returned, l.consumed) == 1; }

// kh_hold charges the sender, so an identity needs heat of its own before it can send. The
// receivers in the publish and chunk tests get no grant because receiving costs them nothing.
bool grant(VmId id) { return stadium_quota_birth(id, vm_id_mama()) == 0; }

KhSelftestVerdict finish(bool ok) {
  console_println(ok ? "PASS" : "FAIL");
  return ok ? KH_SELFTEST_PASS : KH_SELFTEST_FAIL;
}

KhSelftestVerdict skipped(const char* notice) {
  console_println(notice);
  return KH_SELFTEST_SKIPPED;
}

void print_value(const char* label, uint64_t value) {
  char line[96];
  rt::snprintf(line, sizeof line, "%s%llu", label, value);
  console_println(line);
}

void print_signed(const char* label, int64_t value) {
  char line[96];
  rt::snprintf(line, sizeof line, "%s%lld", label, value);
  console_println(line);
}

// A registered VM by name, ignoring case; live and with a VM when asked.
bool find_vm(const char* name, bool live, VmRecord* rec) {
  if (capsule_vm_lookup_name_ci(name, rec) != 0) return false;
  if (live && rec->state != VM_STATE_LIVE) return false;
  return rec->vm != nullptr;
}

// Holds messages for the sender until max are held or a hold fails.
uint32_t hold_up_to(VmId sender, KhMessage** held, uint32_t max) {
  // kh_hold writes its output only on success, so exactly the first n entries of held are valid
  // afterwards.
  uint32_t n = 0;
  while (n < max && kh_hold(sender, &held[n]) == 0) n++;
  return n;
}

// Releases every held message; true when each release answered 0.
bool release_all(KhMessage** held, uint32_t n) {
  bool ok = true;
  // The release stands left of the && so that it still runs after an earlier one failed; the other
  // way round, the remaining slots would stay held.
  for (uint32_t i = 0; i < n; i++) ok = kh_release(held[i]) == 0 && ok;
  return ok;
}

// Takes the oldest message off the identity's queue as the self-tests drain:
// peeked, released, popped. True when there was one and both answered 0.
bool drain_one(VmId id) {
  KhMessage* m = kh_queue_peek(id);
  if (!m) return false;
  bool released = kh_release(m) == 0;
  // The pop comes first in the expression, so the entry leaves the queue even when the release
  // answered nonzero. kh_release has zeroed the slot by then, so nothing may read the message
  // between the two calls.
  return kh_queue_pop(id) == 0 && released;
}

// After a failed check: gives back whatever still waits for a synthetic
// receiver, so that neither its slots nor its queue stay taken.
void drain_left(VmId id) {
  // A ring has 32 entries, so this many turns empty a full one, and the bound also ends the loop
  // if a pop keeps failing.
  for (uint32_t i = 0; i < KH_QUEUE_RING && kh_queue_peek(id); i++) drain_one(id);
}

// The oldest message has the type (and, unless negative, the channel) and
// is drained.
bool drain_expect(VmId id, uint32_t type, int64_t channel) {
  KhMessage* m = kh_queue_peek(id);
  if (!m) return false;
  // The fields are compared before draining because the release zeroes the slot.
  bool match = m->type == type && (channel < 0 || m->channel == static_cast<uint64_t>(channel));
  // Draining on the left of the && removes a message of the wrong type too, so it cannot be
  // mistaken for the next expected one.
  return drain_one(id) && match;
}

// A line in Hera; a set error flag is cleared (with the abort flag and what
// the failed line left on the stack) and answers false.
bool interpret_clean(VM* vm, const char* line) {
  // The depth before the line is the level to cut back to after an error. A line that failed after
  // consuming items leaves the stack lower, and those items are not restored.
  int32_t depth = vm->dsp;
  vm_interpret(vm, line);
  bool clean = vm->error == 0;
  if (!clean) {
    if (vm->dsp > depth) vm->dsp = depth;
    vm->error = 0;
  }
  vm->abort_flag = 0;
  return clean;
}

// ---- Alloc/release ----------------------------------------------------------------

struct AllocFigures {
  uint64_t reservoir0, expected_n, got_n, reservoir_after_alloc, reservoir_final, decay_consumed;
  Ledger l0, l2, l4;
};

// Steps of the first pass: hold all a full reservoir pays for, release, then
// hold again and decay each message once.
bool alloc_release_decay(VmId s, AllocFigures* f) {
  Check c;
  KhMessage* held[KH_SLOT_COUNT + 1] = {};
  f->reservoir0 = stadium_reservoir(s);
  // With the full 65536 units this gives 65536 / 2048 = 32, which is also the size of the slot
  // table. The count can be reached only if no other message is held at this time.
  f->expected_n = f->reservoir0 / Q_SLOT;
  f->l0 = ledger_now();

  f->got_n = hold_up_to(s, held, KH_SLOT_COUNT);
  c.that(f->got_n == f->expected_n);
  f->reservoir_after_alloc = stadium_reservoir(s);
  KhMessage* extra = nullptr;
  // After 32 holds the reservoir is empty and no slot is free, so one more must be refused. If it
  // succeeds anyway, the slot is given back at once to keep it from staying taken.
  if (!c.that(kh_hold(s, &extra) != 0)) kh_release(extra);
  c.that(stadium_reservoir(s) == f->reservoir_after_alloc);
  c.that(f->reservoir_after_alloc == f->reservoir0 - f->got_n * Q_SLOT);
  Ledger l1 = ledger_now();
  // Holding moves heat from the reservoir to the cells: held and pulled both grow by 2048 per
  // message, 65536 for 32, while returned and consumed stand still.
  c.that(l1.held == f->l0.held + f->got_n * Q_SLOT && l1.pulled == f->l0.pulled + f->got_n * Q_SLOT);
  c.that(l1.returned == f->l0.returned && l1.consumed == f->l0.consumed);

  c.that(release_all(held, static_cast<uint32_t>(f->got_n)));
  f->reservoir_final = stadium_reservoir(s);
  c.that(f->reservoir_final == f->reservoir0);
  f->l2 = ledger_now();
  // Releasing without decay is a full refund. Held falls back to its start, returned grows by what
  // was pulled, and pulled itself never goes down.
  c.that(f->l2.held == f->l0.held && f->l2.pulled == l1.pulled && f->l2.consumed == f->l0.consumed);
  c.that(f->l2.returned == l1.returned + f->got_n * Q_SLOT && balanced(f->l2));

  uint32_t n = hold_up_to(s, held, KH_SLOT_COUNT);
  c.that(n == f->expected_n);
  f->decay_consumed = 0;
  for (uint32_t i = 0; i < n; i++) {
    // The cell's heat has to be read before kh_consume changes it. For a fresh cell, 2048 * 65208
    // / 65536 is 2037.75 before rounding to whole units, so each message burns roughly 10 or 11
    // units.
    uint64_t h = stadium_cell_heat(s, held[i]->cell);
    uint64_t after = q48_mul(h, KH_DECAY_FACTOR);
    c.that(kh_consume(held[i]) == 0);
    c.that(stadium_cell_heat(s, held[i]->cell) == after);
    f->decay_consumed += h - after;
  }
  Ledger l3 = ledger_now();
  c.that(f->decay_consumed != 0 && l3.consumed == f->l2.consumed + f->decay_consumed && balanced(l3));
  release_all(held, n);
  f->l4 = ledger_now();
  c.that(f->l4.held == f->l0.held && f->l4.consumed == l3.consumed && balanced(f->l4));
  // Burnt heat does not come back with the release. The reservoir ends lower by exactly the
  // decayed amount, and the later passes start from this smaller value.
  c.that(stadium_reservoir(s) == f->reservoir0 - f->decay_consumed);
  return c.ok;
}

// Stage B: a third pass held and consumed against the per-identity rule.
bool stage_b(VmId s, const Ledger& l0) {
  Check c;
  KhMessage* held[KH_SLOT_COUNT] = {};
  // The first pass burnt a few hundred of the 65536 units, so the division now gives 31 rather
  // than 32. The expected count is therefore computed again instead of being taken from that pass.
  uint64_t m = stadium_reservoir(s) / Q_SLOT;
  c.that(stadium_conserved(s) == 1);
  uint32_t n = hold_up_to(s, held, KH_SLOT_COUNT);
  c.that(n == m && n != 0);
  c.that(stadium_conserved(s) == 1);
  for (uint32_t i = 0; i < n; i++) c.that(kh_consume(held[i]) == 0);
  c.that(stadium_conserved(s) == 1);
  c.that(stadium_consumed(s) != 0);
  // Burnt heat is in neither the cells nor the reservoir, so these two alone must fall short of
  // the whole. If they still added up to it, the consume step would have burnt nothing.
  c.that(stadium_resident_sum(s) + stadium_reservoir(s) != Q48_ONE);
  c.that(balanced(ledger_now()));
  release_all(held, n);
  c.that(stadium_conserved(s) == 1);
  Ledger end = ledger_now();
  c.that(end.held == l0.held && balanced(end));
  return c.ok;
}

// The ledger's held total against a scan of the held messages' cells.
bool scan_cross_check(VmId s, uint64_t* before, uint64_t* after) {
  Check c;
  KhMessage* held[4] = {};
  uint64_t count = 0;
  // The scan covers the slots of all senders, so it finds zero only when no message is held
  // anywhere in the system.
  c.that(kh_held_matches_resident() == 1);
  c.that(kh_held_resident_heat(&count) == 0 && count == 0);
  uint32_t n = hold_up_to(s, held, 4);
  c.that(n == 4);
  *before = kh_held_resident_heat(&count);
  // Four fresh messages make 4 * 2048 = 8192 units, found once by adding up cells and once in the
  // ledger. The two figures are kept separately, which is what makes the comparison worth
  // something.
  c.that(*before != 0 && count == 4 && *before == ledger_now().held && kh_held_matches_resident() == 1);
  for (uint32_t i = 0; i < n; i++) c.that(kh_consume(held[i]) == 0);
  *after = kh_held_resident_heat(&count);
  // Decay lowers both figures equally while the number of occupied cells stays at four.
  c.that(*after < *before && *after == ledger_now().held && count == 4 && kh_held_matches_resident() == 1);
  release_all(held, n);
  c.that(kh_held_resident_heat(&count) == 0 && count == 0 && kh_held_matches_resident() == 1);
  return c.ok;
}

// ---- Fleet tests --------------------------------------------------------------------

bool common_channel_ok() {
  VmRecord rec;
  // Hera is checked for membership but not for the live state; the two other VMs need both.
  if (capsule_vm_lookup_name_ci("Hera", &rec) != 0 || kh_channel_is_member(0, rec.id) != 1) return false;
  const char* const fleet[] = {"Zizode", "Artemis"};
  for (const char* name : fleet)
    if (capsule_vm_lookup_name_ci(name, &rec) != 0 || rec.state != VM_STATE_LIVE ||
        kh_channel_is_member(0, rec.id) != 1)
      return false;
  return true;
}

bool private_topic_ok() {
  constexpr VmId m{0, 5};
  int32_t c = kh_channel_open();
  if (c < 0 || kh_channel_is_member(c, m) != 0 || kh_channel_subscribe(c, m) != 0) return false;
  if (kh_channel_is_member(c, m) != 1 || kh_channel_member_count(c) != 1) return false;
  if (kh_channel_unsubscribe(c, m) != 0 || kh_channel_is_member(c, m) != 0) return false;
  // A closed channel must refuse new members, which shows that its id is dead until
  // kh_channel_open hands it out again.
  if (kh_channel_close(c) != 0 || kh_channel_subscribe(c, m) == 0) return false;
  // The common channel must refuse to close, so success here means a nonzero answer.
  return kh_channel_close(0) != 0;
}

bool publish_ok(VmId p) {
  constexpr VmId subscribers[] = {{0, 8}, {0, 9}, {0, 10}};
  int32_t c = kh_channel_open();
  if (c < 0) return false;
  for (VmId s : subscribers)
    if (kh_channel_subscribe(c, s) != 0) return false;
  Ledger l0 = ledger_now();
  // Two publishes to three members make six messages, all paid by the publisher: 6 * 2048 = 12288
  // units. Each receiver then has two waiting.
  for (int i = 0; i < 2; i++)
    if (kh_publish(p, c, 0, nullptr, 0) != 3) return false;
  for (VmId s : subscribers)
    if (kh_queued_count(s) != 2) return false;
  // This audit runs while the six messages are still held, so it covers heat in flight as well as
  // the settled state checked after draining.
  if (kh_ledger_audit() != 1 || stadium_conserved(p) != 1) return false;
  for (VmId s : subscribers)
    for (int i = 0; i < 2; i++)
      if (!drain_one(s)) return false;
  Ledger end = ledger_now();
  if (end.held != l0.held || !balanced(end) || stadium_conserved(p) != 1) return false;
  return kh_channel_close(c) == 0;
}

// Zedaru receives in its own turn: the start-up is Hera's, so Zedaru is made
// the current VM for the delivery (as a switch to it would) and Hera after.
int32_t deliver_in_turn(VM* vm) {
  VM* current = vm_current();
  vm_set_current(vm);
  int32_t r = kh_deliver(vm);
  vm_set_current(current);
  return r;
}

bool drain_ok(VmId d, const VmRecord& zedaru) {
  static const char text[] = "1 2 + DROP";
  VmRecord hera;
  int32_t c = kh_channel_open();
  if (c < 0 || kh_channel_subscribe(c, zedaru.id) != 0) return false;
  // The queue must hold exactly one message afterwards, so the test also fails if something was
  // already waiting for Zedaru.
  if (kh_publish(d, c, 0, text, sizeof text - 1) != 1 || kh_queued_count(zedaru.id) != 1) return false;
  if (!find_vm("Hera", false, &hera)) return false;
  // Running a word in Zedaru from a line in Hera must not count as Zedaru's turn to receive. The
  // count after it shows that the message is still waiting.
  if (!interpret_clean(hera.vm, "S\" WELCOME\" S\" Zedaru\" VM-EXEC")) return false;
  if (kh_queued_count(zedaru.id) != 1) return false;
  // An answer of 1 means that the text ran and left no error flag; a failing text would answer -1.
  if (deliver_in_turn(zedaru.vm) != 1 || kh_queued_count(zedaru.id) != 0) return false;
  // With the queue empty the answer must be 0, so a second delivery neither repeats the text nor
  // reports an error.
  if (deliver_in_turn(zedaru.vm) != 0) return false;
  return kh_channel_close(c) == 0;
}

// One byte more than a slot's payload, so the same buffer serves for the longest accepted text and
// the shortest refused one.
constinit uint8_t chunk_small[1025] = {};
constinit uint8_t chunk_source[3000] = {};
constinit uint8_t chunk_buffers[3][KH_PAYLOAD_MAX] = {};
constinit uint8_t chunk_joined[3072] = {};

bool chunk_ok(VmId k) {
  constexpr VmId r{0, 14};
  int32_t c = kh_channel_open();
  if (c < 0 || kh_channel_subscribe(c, r) != 0) return false;
  Ledger l0 = ledger_now();
  for (uint32_t i = 0; i < sizeof chunk_small; i++) chunk_small[i] = static_cast<uint8_t>(i % 256);

  if (kh_publish(k, c, 0, chunk_small, 1024) != 1 || kh_queued_count(r) != 1) return false;
  KhMessage* m = kh_queue_peek(r);
  if (!m || m->length != 1024 || !drain_one(r)) return false;
  // A text of 1025 bytes is refused as a whole: the answer is -1 rather than a count of 0, and
  // nothing is queued.
  if (kh_publish(k, c, 0, chunk_small, 1025) != -1 || kh_queued_count(r) != 0) return false;

  // The pattern makes the three chunks begin with different bytes, 3, 175 and 91, so chunks joined
  // in the wrong places fail the comparison.
  for (uint32_t i = 0; i < sizeof chunk_source; i++) chunk_source[i] = static_cast<uint8_t>((7 * i + 3) % 256);
  // 3000 bytes need three chunks of 1012, 1012 and 976 data bytes, sent as messages of 1024, 1024
  // and 988. The range test below protects the buffers and the parts array, which have three
  // places each.
  uint64_t n = kh_chunk_count(sizeof chunk_source);
  if (n < 1 || n > 3) return false;
  uint64_t sent = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t data = sizeof chunk_source - sent;
    if (data > KH_CHUNK_DATA) data = KH_CHUNK_DATA;
    // All chunks of one text must carry the same message id, and the last flag belongs on the
    // highest index alone. The header is copied as it lies in memory while the join reads each
    // field low byte first, so this relies on a little-endian machine.
    KhChunkHeader h{197, i, i == n - 1 ? 1u : 0u};
    rt::memcpy(chunk_buffers[i], &h, sizeof h);
    rt::memcpy(chunk_buffers[i] + sizeof h, chunk_source + sent, data);
    if (kh_publish(k, c, 0, chunk_buffers[i], data + KH_CHUNK_HEADER_SIZE) != 1) return false;
    sent += data;
  }
  if (sent != sizeof chunk_source || kh_queued_count(r) != static_cast<int32_t>(n)) return false;

  // Popped messages are kept for the join and given back whatever it answers.
  KhMessage* parts[3] = {};
  bool taken = true;
  for (uint32_t i = 0; i < n; i++) {
    parts[i] = kh_queue_peek(r);
    // The pop stands before taken so that it runs for later chunks even after an earlier failure.
    // Once popped, a slot can no longer be found by drain_left, which is why this function must
    // release it before it may return.
    taken = parts[i] && kh_queue_pop(r) == 0 && taken;
  }
  uint64_t total = 0;
  // The join copies out of the slots, so they are released after it; a release beforehand would
  // leave it zeroed messages.
  bool joined = taken && kh_chunk_reassemble(parts, static_cast<uint32_t>(n), chunk_joined, sizeof chunk_joined,
                                             &total) == 0;
  joined = joined && total == sizeof chunk_source && rt::memcmp(chunk_joined, chunk_source, total) == 0;
  for (uint32_t i = 0; i < n; i++)
    if (parts[i]) kh_release(parts[i]);
  if (!joined) return false;

  Ledger end = ledger_now();
  if (end.held != l0.held || !balanced(end) || stadium_conserved(k) != 1) return false;
  return kh_channel_close(c) == 0;
}

// Channels taken by the exhaustion step, so that only those are closed again.
constinit uint8_t exhausted[(STADIUM_MAX_SLOTS + 8) / 8] = {};

// Takes every free channel, asks for one more and gives the taken ones back.
bool exhausted_refusal(VmId b, VmId a) {
  rt::memset(exhausted, 0, sizeof exhausted);
  for (int32_t id; (id = kh_channel_open()) >= 0;)
    if (static_cast<uint64_t>(id) <= STADIUM_MAX_SLOTS) exhausted[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
  // Permission is given, yet with no free channel the requester must still get the refusal. The
  // outcome is kept in ok instead of returned, because the taken channels have to be closed first.
  bool ok = kh_channel_negotiate(b, a, 1) == -1 && kh_queued_count(a) == 1 &&
            drain_expect(a, KH_MSG_CHANNEL_REFUSED, -1);
  // The scan starts at 1 because kh_channel_open never hands out channel 0.
  for (uint64_t id = 1; id < kh_channel_slots() && id <= STADIUM_MAX_SLOTS; id++)
    if (exhausted[id / 8] & (1u << (id % 8))) kh_channel_close(static_cast<int32_t>(id));
  return ok;
}

bool negotiation_ok(VmId a, VmId b) {
  Ledger l0 = ledger_now();
  if (kh_send_empty(a, b) != 0 || kh_queued_count(b) != 1) return false;
  KhMessage* m = kh_queue_peek(b);
  if (!m || m->type != KH_MSG_EMPTY || !vm_id_equal(m->sender, a) || !drain_one(b)) return false;

  int32_t c = kh_channel_negotiate(b, a, 1);
  // Both sides must be members, since kh_channel_negotiate closes the channel again if either
  // subscription fails.
  if (c < 0 || kh_channel_is_member(c, a) != 1 || kh_channel_is_member(c, b) != 1) return false;
  // The two notices must arrive in sending order, type 21 before type 22. The channel id is
  // checked on the first; the -1 for the second leaves its channel unchecked.
  if (kh_queued_count(a) != 2 || !drain_expect(a, KH_MSG_CHANNEL_OPENED, c)) return false;
  if (!drain_expect(a, KH_MSG_CHANNEL_OPENED_PEER, -1)) return false;
  // The request was charged to a and the replies to b, so both identities are checked.
  if (stadium_conserved(a) != 1 || stadium_conserved(b) != 1) return false;
  // One member closing the channel ends it for the other as well, and the refused second close
  // shows that it is really gone.
  if (kh_channel_close_member(a, c) != 0 || kh_channel_is_member(c, b) != 0 || kh_channel_close(c) == 0) return false;

  if (kh_send_empty(a, b) != 0 || !drain_one(b)) return false;
  // A responder that declines opens no channel, and the requester hears of it through a single
  // type 23 message.
  if (kh_channel_negotiate(b, a, 0) != -1 || kh_queued_count(a) != 1) return false;
  if (!drain_expect(a, KH_MSG_CHANNEL_REFUSED, -1)) return false;
  if (!exhausted_refusal(b, a)) return false;

  Ledger end = ledger_now();
  return end.held == l0.held && balanced(end) && stadium_conserved(a) == 1 && stadium_conserved(b) == 1;
}

bool policy_ok(VM* hera, VM* zedaru) {
  constexpr VmId q{0, 17};
  constexpr VmId a{0, 19};
  constexpr VmId b{0, 20};
  // Hera must already have the word, answering 1. The next two lines redefine it to answer 0 and
  // then 1, which shows that the policy looks the word up afresh on each call.
  if (kh_channel_policy(hera, q) != 1) return false;
  if (!interpret_clean(hera, ": ZEDARU-CHANNEL-OPEN? ( a b -- f ) 2DROP 0 ;") || kh_channel_policy(hera, q) != 0)
    return false;
  // This definition stays in Hera after the start-up.
  if (!interpret_clean(hera, ": ZEDARU-CHANNEL-OPEN? ( a b -- f ) 2DROP 1 ;") || kh_channel_policy(hera, q) != 1)
    return false;
  // The policy also answers 0 when the VM lacks the word or the word fails, so this check does not
  // tell those cases from a deliberate refusal.
  if (kh_channel_policy(zedaru, q) != 0) return false;
  if (!grant(a) || !grant(b)) return false;
  int32_t allowed = kh_channel_policy(zedaru, a);
  // The policy's answer is passed on as the permission, so this covers the whole path from the
  // Forth word to the refusal message.
  if (allowed != 0 || kh_channel_negotiate(b, a, allowed) != -1) return false;
  if (kh_queued_count(a) != 1 || !drain_expect(a, KH_MSG_CHANNEL_REFUSED, -1)) return false;
  return stadium_conserved(a) == 1 && stadium_conserved(b) == 1;
}

}  // namespace

KhSelftestVerdict kh_selftest_alloc_release() {
  constexpr VmId s{0, 3};
  bool granted = grant(s);
  console_print("Kernel-Zedaru alloc/release self-test: ");
  if (!granted) return skipped(QUOTA_REFUSED);

  AllocFigures f{};
  // The three passes run in this order whatever the earlier ones answered, and each releases what
  // it holds. They share one identity, so the heat burnt by one pass is missing from the next.
  bool first = alloc_release_decay(s, &f);
  bool staged = stage_b(s, f.l0);
  uint64_t before = 0, after = 0;
  bool scanned = scan_cross_check(s, &before, &after);
  console_print("Scan cross-check (counters vs arena): ");
  console_println(scanned ? "PASS" : "FAIL");
  print_value("  scan_held_before_decay=", before);
  print_value("  scan_held_after_decay=", after);
  staged = staged && scanned;
  console_print("Stage B (ledger + stadium_conserved): ");
  console_println(staged ? "PASS" : "FAIL");
  print_value("  vm_consumed=", stadium_consumed(s));

  // The invariant must refuse the final totals with any one of them off by one.
  const Ledger& l4 = f.l4;
  // With totals of 0, 100, 90 and 10, for example, 0 = 100 - 90 - 10 holds, and adding 1 to any
  // one of them breaks it.
  bool off_by_one_refused = !kh_ledger_balanced(l4.held + 1, l4.pulled, l4.returned, l4.consumed) &&
                            !kh_ledger_balanced(l4.held, l4.pulled + 1, l4.returned, l4.consumed) &&
                            !kh_ledger_balanced(l4.held, l4.pulled, l4.returned + 1, l4.consumed) &&
                            !kh_ledger_balanced(l4.held, l4.pulled, l4.returned, l4.consumed + 1);
  // Read before the closing audit, because a failing audit raises the count itself. The count
  // covers all audits since start-up, not just those of this test.
  uint64_t audit_failures = kh_audit_failures();
  bool audited = kh_ledger_audit() == 1;
  KhSelftestVerdict verdict =
      finish(first && staged && audit_failures == 0 && audited && balanced(l4) && off_by_one_refused);
  print_value("  audit_failures=", audit_failures);
  print_value("  decay_consumed=", f.decay_consumed);
  print_value("  reservoir0=", f.reservoir0);
  print_value("  Q_SLOT=", Q_SLOT);
  print_value("  expected_n=", f.expected_n);
  print_value("  got_n=", f.got_n);
  print_value("  reservoir_after_alloc=", f.reservoir_after_alloc);
  print_value("  reservoir_final=", f.reservoir_final);
  // These four are the totals after the first release, before any decay in this test. The heat
  // burnt later is shown by decay_consumed and vm_consumed instead.
  print_value("  held(final)=", f.l2.held);
  print_value("  pulled(final)=", f.l2.pulled);
  print_value("  returned(final)=", f.l2.returned);
  print_value("  consumed(final)=", f.l2.consumed);
  return verdict;
}

KhSelftestVerdict kh_selftest_common_channel() {
  console_print("Kernel-Zedaru common-channel fleet self-test: ");
  KhSelftestVerdict verdict = finish(common_channel_ok());
  print_signed("  common channel members=", kh_channel_member_count(0));
  print_value("  channel table capacity=", kh_channel_slots());
  return verdict;
}

KhSelftestVerdict kh_selftest_private_topic() {
  bool ok = private_topic_ok();
  console_print("Kernel-Zedaru synthetic private-topic self-test: ");
  return finish(ok);
}

KhSelftestVerdict kh_selftest_publish() {
  constexpr VmId p{0, 7};
  console_print("Kernel-Zedaru publish self-test: ");
  if (!grant(p)) return skipped(QUOTA_REFUSED);
  bool ok = publish_ok(p);
  if (!ok)
    for (uint64_t hi = 8; hi <= 10; hi++) drain_left(VmId{0, hi});
  return finish(ok);
}

KhSelftestVerdict kh_selftest_drain() {
  constexpr VmId d{0, 11};
  console_print("Kernel-Zedaru drain self-test: ");
  VmRecord zedaru;
  if (!find_vm("Zedaru", true, &zedaru)) return skipped("SKIPPED (Zedaru not live)");
  if (!grant(d)) return skipped(QUOTA_REFUSED);
  return finish(drain_ok(d, zedaru));
}

KhSelftestVerdict kh_selftest_chunk() {
  constexpr VmId k{0, 13};
  console_print("Kernel-Zedaru chunk self-test: ");
  if (!grant(k)) return skipped(QUOTA_REFUSED);
  bool ok = chunk_ok(k);
  if (!ok) drain_left(VmId{0, 14});
  return finish(ok);
}

KhSelftestVerdict kh_selftest_negotiation() {
  constexpr VmId a{0, 15};
  constexpr VmId b{0, 16};
  console_print("Kernel-Zedaru negotiation self-test: ");
  bool granted = grant(a);
  // The grant stands on the left so that b is attempted even when a was refused.
  granted = grant(b) && granted;
  if (!granted) return skipped(QUOTA_REFUSED);
  bool ok = negotiation_ok(a, b);
  if (!ok) {
    drain_left(a);
    drain_left(b);
  }
  return finish(ok);
}

KhSelftestVerdict kh_selftest_channel_policy() {
  console_print("Kernel-Zedaru channel-open policy self-test: ");
  VmRecord hera, zedaru;
  if (!find_vm("Hera", false, &hera) || !find_vm("Zedaru", true, &zedaru))
    return skipped("SKIPPED (Hera/Zedaru not available)");
  bool ok = policy_ok(hera.vm, zedaru.vm);
  // This is the requester in policy_ok, the one identity there that gets a message.
  if (!ok) drain_left(VmId{0, 19});
  return finish(ok);
}

void kh_selftests_after_births() {
  // The verdicts are dropped, so a failure is printed and the next test still runs. Each test uses
  // identity numbers of its own, which keeps the heat one has burnt out of another's figures.
  kh_selftest_common_channel();
  kh_selftest_private_topic();
  kh_selftest_publish();
  kh_selftest_drain();
  kh_selftest_chunk();
  kh_selftest_negotiation();
  kh_selftest_channel_policy();
}
