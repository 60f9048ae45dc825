// Births over small in-memory capsule images: baby births and their
// refusals, the VM limit, stillborn VMs, core VMs, the Mama birth, the console
// and drive births, experiment runs and the creator's ACL fields.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/birth_fixture.h"
#include "drevalcore/block/blockdev.h"
#include "forth/vm_id.h"

using namespace birthtest;

namespace {

// A Block header line followed by one definition, the smallest payload that leaves a mark:
// whichever VM ran it can afterwards find BABY-WORD.
const char* const WORKER = "Block 3000\n: BABY-WORD 42 ;\n";

// Follows one successful birth through everything it must touch: the returned id and VM, the
// registry record, the child's dictionary, channel 0 and the console line.
TEST_F(BirthTest, BabyIsBornLiveWithItsPayloadRunInIt) {
  TestImage img(std::vector<TestCapsule>{{"worker:init.4th", WORKER}});
  VmId id = vm_id_none();
  VM* vm = nullptr;
  // The count is taken first and compared as a difference, so records that already exist, such as
  // Hera's, do not matter.
  uint32_t records = capsule_vm_count();
  ASSERT_EQ(img.birth("worker:init.4th", &id, &vm), BIRTH_OK);
  ASSERT_NE(vm, nullptr);
  EXPECT_FALSE(vm_id_is_none(id));
  EXPECT_FALSE(vm_id_is_mama(id));
  EXPECT_TRUE(vm_id_equal(vm->identity, id));
  EXPECT_EQ(capsule_vm_count(), records + 1);

  VmRecord r = record(id);
  EXPECT_EQ(r.state, VM_LIVE);
  EXPECT_EQ(r.vm, vm);
  EXPECT_EQ(r.capsule_id, img.desc(0).id);
  // The recorded hash is compared with one computed now, so nothing may define a word in the child
  // between the birth and this line.
  EXPECT_EQ(r.dict_hash, capsule_dict_hash(vm));
  EXPECT_STREQ(r.name, "");  // the caller names it

  // The payload ran in the new VM, not in Hera; the child has its word set.
  EXPECT_TRUE(has_word(vm, "BABY-WORD"));
  EXPECT_FALSE(has_word(hera, "BABY-WORD"));
  EXPECT_TRUE(has_word(vm, "BIRTH"));
  EXPECT_TRUE(vm->bootstrap_complete);
  EXPECT_EQ(kh_channel_is_member(0, id), 1);

  // The whole line is matched, from the tag to the newline, so a change in field order, spacing or
  // hex width fails here. The ids and hashes come from the record and the descriptor, not from
  // constants.
  std::string line = "PARITY:BIRTH vm_id=" + id_text(id) + " capsule_id=" + hex16(img.desc(0).id) +
                     " mode=p capsule_hash=" + hex16(img.desc(0).hash) + " dict_hash=" + hex16(r.dict_hash) + "\n";
  EXPECT_NE(output().find(line), std::string::npos) << output();

  // A birth leaves the name empty, so the VM can be found by name only after this call. The lookup
  // then uses other letter case than the stored name.
  capsule_vm_set_name(id, "Worker");
  VmRecord named{};
  ASSERT_EQ(capsule_vm_lookup_name_ci("WORKER", &named), 0);
  EXPECT_TRUE(vm_id_equal(named.id, id));
}

TEST_F(BirthTest, TwoBirthsOfOneCapsuleGetDifferentIds) {
  TestImage img(std::vector<TestCapsule>{{"worker:init.4th", WORKER}});
  VmId a{}, b{};
  ASSERT_EQ(img.birth("worker:init.4th", &a, nullptr), BIRTH_OK);
  ASSERT_EQ(img.birth("worker:init.4th", &b, nullptr), BIRTH_OK);
  EXPECT_FALSE(vm_id_equal(a, b));
  // The dictionary hash depends on what was defined and not on which VM holds it, so two births of
  // one payload agree on it while their ids differ.
  EXPECT_EQ(record(a).dict_hash, record(b).dict_hash);
}

TEST_F(BirthTest, RefusedBirthsMakeNoRecordAndPrintNoParityLine) {
  // The four entries carry the same payload, so a different answer can come only from the name,
  // the flags or the tampering, not from the Forth text.
  TestImage img(std::vector<TestCapsule>{{"good:init.4th", WORKER},
                 {"tampered:init.4th", WORKER, FLAG_ACTIVE | FLAG_PRODUCTION, true},
                 {"asleep:init.4th", WORKER, FLAG_PRODUCTION},
                 {"revoked:init.4th", WORKER, FLAG_PRODUCTION | FLAG_REVOKED}});
  struct Case {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"zedaru:init.4th", BIRTH_REFUSED},  // not in the image
      {"good:init", BIRTH_REFUSED},        // a prefix is no match
      {"tampered:init.4th", BIRTH_REFUSED},
      {"asleep:init.4th", BIRTH_INACTIVE},
      {"revoked:init.4th", BIRTH_INACTIVE},
  };
  uint32_t records = capsule_vm_count();
  for (const Case& c : cases) {
    VmId id = vm_id_none();
    EXPECT_EQ(img.birth(c.name, &id, nullptr), c.expected) << c.name;
    // A refused birth must leave the caller's id at none, so that a caller who overlooks the
    // return code does not go on with a stale or half-made id.
    EXPECT_TRUE(vm_id_is_none(id)) << c.name;
  }
  // A null name is refused even though the image itself is complete; the next call does the same
  // with a null arena and a name that exists.
  EXPECT_EQ(capsule_birth_baby(nullptr, &img.dir, img.descs.data(), img.names.data(), img.arena.data(), vm_id_mama(),
                               1, nullptr, nullptr),
            BIRTH_REFUSED);
  EXPECT_EQ(capsule_birth_baby("good:init.4th", &img.dir, img.descs.data(), img.names.data(), nullptr, vm_id_mama(), 1,
                               nullptr, nullptr),
            BIRTH_REFUSED);
  // The third hook is missing here, and a birth that would otherwise be possible must be refused
  // before it starts.
  capsule_set_hooks(capsule_exec_payload, capsule_dict_hash, nullptr);
  EXPECT_EQ(img.birth("good:init.4th", nullptr, nullptr), BIRTH_REFUSED);
  // The hooks belong to no object and outlive this test, so the full set is put back for the
  // births that follow.
  capsule_hooks_install();

  // Checked once at the end, this covers the table and the three direct refusals together: one
  // stray record from them would raise the count.
  EXPECT_EQ(capsule_vm_count(), records);
  EXPECT_EQ(output().find("PARITY:"), std::string::npos) << output();
}

TEST_F(BirthTest, FailedPayloadLeavesAStillbornRecordAndFreesTheVm) {
  // An empty payload validates but the block executor refuses it.
  TestImage img(std::vector<TestCapsule>{{"empty:init.4th", ""}});
  // A throwaway child that ran no payload supplies the expected hash. An empty payload defines
  // nothing, so the stillborn VM must hash the same as this one.
  VM* fresh = capsule_child_vm_new();
  ASSERT_NE(fresh, nullptr);
  uint64_t fresh_hash = capsule_dict_hash(fresh);
  capsule_child_vm_free(fresh);
  fake::uart_clear();

  uint32_t records = capsule_vm_count();
  uint32_t live = capsule_vm_live_count();
  // The signal count, like the live count, must return to its old value: a failed birth may keep
  // its record but no slot.
  uint32_t slots = switch_signal_count();
  VmId id = vm_id_none();
  EXPECT_EQ(img.birth("empty:init.4th", &id, nullptr), BIRTH_STILLBORN);
  EXPECT_TRUE(vm_id_is_none(id));
  ASSERT_EQ(capsule_vm_count(), records + 1);
  VmRecord r{};
  // The caller gets no id for a stillborn VM, so the record is reached by position. New records go
  // at the end, which makes the old count the index of the new one.
  ASSERT_EQ(capsule_vm_lookup_index(records, &r), 0);
  EXPECT_EQ(r.state, VM_STILLBORN);
  EXPECT_EQ(r.dict_hash, fresh_hash);
  EXPECT_EQ(r.vm, nullptr);           // its memory was given back
  EXPECT_EQ(r.stadium_cell, -1);
  EXPECT_EQ(switch_signal_count(), slots);
  EXPECT_EQ(capsule_vm_live_count(), live);
  std::string line = "PARITY:BIRTH_FAILED vm_id=" + id_text(r.id) + " capsule_id=" + hex16(img.desc(0).id) +
                     " error=3 partial_dict_hash=" + hex16(fresh_hash) + "\n";
  EXPECT_NE(output().find(line), std::string::npos) << output();
}

TEST_F(BirthTest, BirthAtTheVmLimitIsRefusedWithErrorSix) {
  TestImage img(std::vector<TestCapsule>{{"worker:init.4th", WORKER}});
  // More than one slot is needed so that the loop below can add a child beside Hera and give
  // parked a real id; the upper bound keeps the filling short.
  ASSERT_GT(stadium_slot_count(), 1u);
  ASSERT_LT(stadium_slot_count(), 12u) << "the test heap sizes a small fleet";
  VmId parked = vm_id_none();
  while (capsule_vm_live_count() < stadium_slot_count()) ASSERT_EQ(img.birth("worker:init.4th", &parked, nullptr), 0);
  // A VM that is stopped or switched out still counts against the limit.
  capsule_vm_set_state(parked, VM_SWITCHED_OUT);
  // The births that filled the fleet printed their own lines; clearing them leaves only the
  // refused birth's output to search.
  fake::uart_clear();
  uint32_t records = capsule_vm_count();
  EXPECT_EQ(img.birth("worker:init.4th", nullptr, nullptr), BIRTH_VM_LIMIT);
  EXPECT_EQ(capsule_vm_count(), records);
  // No VM was made, so the line has no real id or hash to show: both halves of the id are all ones
  // and the hash is zero. The capsule id is still the real one, since the capsule had been found.
  std::string line = "PARITY:BIRTH_FAILED vm_id=0xffffffffffffffff-0xffffffffffffffff capsule_id=" +
                     hex16(img.desc(0).id) + " error=6 partial_dict_hash=0x0000000000000000\n";
  EXPECT_NE(output().find(line), std::string::npos) << output();
  capsule_vm_set_state(parked, VM_STOPPED);
  EXPECT_EQ(img.birth("worker:init.4th", nullptr, nullptr), BIRTH_VM_LIMIT);
  // The states above were set by hand on a VM that is in fact intact, so the registry is made to
  // agree with it again.
  capsule_vm_set_state(parked, VM_LIVE);
}

TEST_F(BirthTest, CoreNamesIgnoreCaseAndStopAtTheColon) {
  struct Case {
    const char* name;
    int32_t core;
  } cases[] = {{"Hera", 1},          {"hera:x", 1},         {"ARTEMIS:init.4th", 1}, {"zizode:init.4th", 1},
               {"ZIZODE:init.4th", 1}, {"zizodex:init.4th", 0}, {"zizod:init.4th", 0},   {":hera", 0},
               {"", 0},             {"worker:init.4th", 0}};
  // The part before the colon must match a core name in full: zizodex is one letter too long and
  // zizod one too short, and in ":hera" that part is empty. A name without a colon, such as Hera,
  // is compared whole.
  for (const Case& c : cases) EXPECT_EQ(capsule_core_name_match(c.name), c.core) << c.name;
  EXPECT_EQ(capsule_core_name_match(nullptr), 0);
}

TEST_F(BirthTest, OnlyZizodeGetsTheFramebufferWords) {
  // The second name differs by one letter, so a prefix comparison would wrongly give it the
  // drawing words as well.
  TestImage img(std::vector<TestCapsule>{{"ZIZODE:init.4th", WORKER}, {"zizodex:init.4th", WORKER}});
  VmId zid{}, xid{};
  VM* z = nullptr;
  VM* x = nullptr;
  ASSERT_EQ(img.birth("ZIZODE:init.4th", &zid, &z), BIRTH_OK);
  ASSERT_EQ(img.birth("zizodex:init.4th", &xid, &x), BIRTH_OK);
  EXPECT_TRUE(has_word(z, "PLOT"));
  EXPECT_TRUE(has_word(z, "FB-WIDTH"));
  EXPECT_FALSE(has_word(x, "PLOT"));
  // A core VM's session is pinned when it got a patron cell.
  if (record(zid).stadium_cell != -1) {
    // Pinning is checked only when the record has a cell; -1 means the birth got none, which is
    // allowed and leaves nothing to pin.
    EXPECT_EQ(session_is_pinned(zid), 1);
  }
  if (record(xid).stadium_cell != -1) {
    EXPECT_EQ(session_is_pinned(xid), 0);
  }
}

TEST_F(BirthTest, ChildInheritsTheCreatorsAclFieldsByName) {
  vm_interpret(hera, ": SHARED-W 1 ;");
  DictEntry* mine = vm_find_word(hera, "SHARED-W", 8);
  ASSERT_NE(mine, nullptr);
  // Values unlikely to be defaults, so finding them in the child shows that they came from Hera's
  // entry.
  mine->acl_ttl = 77;
  mine->acl_mode = 3;
  mine->acl_pinned = 1;
  // The child defines SHARED-W itself, with another body, so inheritance has to reach words made
  // by the payload and match them by name. OWN-W has no counterpart in Hera and must not pick up
  // the 77.
  TestImage img(std::vector<TestCapsule>{{"worker:init.4th", "Block 3000\n: SHARED-W 2 ;\n: OWN-W 3 ;\n"}});
  VM* vm = nullptr;
  ASSERT_EQ(img.birth("worker:init.4th", nullptr, &vm), BIRTH_OK);
  DictEntry* shared = vm_find_word(vm, "SHARED-W", 8);
  DictEntry* own = vm_find_word(vm, "OWN-W", 5);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(shared->acl_ttl, 77u);
  EXPECT_EQ(shared->acl_mode, 3);
  EXPECT_EQ(shared->acl_pinned, 1);
  EXPECT_NE(own->acl_ttl, 77u);
}

TEST_F(BirthTest, MamaBirthRunsInHeraAndSeedsTheIds) {
  // No capsule here is flagged as the Mama capsule, so there is nothing to run and the birth is
  // refused.
  TestImage none(std::vector<TestCapsule>{{"worker:init.4th", WORKER}});
  EXPECT_EQ(capsule_birth_mama(hera, &none.dir, none.descs.data(), none.names.data(), none.arena.data()),
            BIRTH_REFUSED);
  // The Mama capsule is found but its empty payload fails. Hera is not a child that can be thrown
  // away: the same VM must still take the good birth below.
  TestImage failing(std::vector<TestCapsule>{{"init.4th", "", FLAG_ACTIVE | FLAG_MAMA_INIT}});
  EXPECT_EQ(capsule_birth_mama(hera, &failing.dir, failing.descs.data(), failing.names.data(), failing.arena.data()),
            BIRTH_STILLBORN);

  // The Mama capsule sits second, so code that simply took the first descriptor would fail; the id
  // and hash below are read from index 1.
  TestImage img(std::vector<TestCapsule>{{"worker:init.4th", WORKER},
                 {"init.4th", "Block 2057\n: MAMA-WORD 7 ;\n", FLAG_ACTIVE | FLAG_MAMA_INIT}});
  fake::uart_clear();
  ASSERT_EQ(capsule_birth_mama(hera, &img.dir, img.descs.data(), img.names.data(), img.arena.data()), BIRTH_OK);
  EXPECT_TRUE(has_word(hera, "MAMA-WORD"));
  uint64_t h = capsule_dict_hash(hera);
  VmRecord r = record(vm_id_mama());
  EXPECT_EQ(r.capsule_id, img.desc(1).id);
  EXPECT_EQ(r.dict_hash, h);
  std::string line = "PARITY:MAMA_INIT capsule_id=" + hex16(img.desc(1).id) + " mode=m capsule_hash=" +
                     hex16(img.desc(1).hash) + " dict_hash=" + hex16(h) + "\n";
  EXPECT_NE(output().find(line), std::string::npos) << output();

  // The same Mama capsule gives the same id sequence.
  VmId first = vm_id_next();
  VmId second = vm_id_next();
  // The Mama birth seeded the id generator with this same hash, so seeding again restarts the
  // sequence. This holds only because no id was drawn between that birth and the first vm_id_next
  // above.
  vm_id_seed(img.desc(1).hash);
  EXPECT_TRUE(vm_id_equal(vm_id_next(), first));
  EXPECT_TRUE(vm_id_equal(vm_id_next(), second));
}

TEST_F(BirthTest, ConsoleBirthRunsTheFixedEmptyBlockAndNamesTheVm) {
  VmId id = vm_id_none();
  VM* vm = nullptr;
  EXPECT_EQ(capsule_console_birth(nullptr, vm_id_mama(), &id, &vm), BIRTH_REFUSED);
  ASSERT_EQ(capsule_console_birth("alice", vm_id_mama(), &id, &vm), BIRTH_OK);
  ASSERT_NE(vm, nullptr);
  VmRecord r = record(id);
  EXPECT_STREQ(r.name, "alice");
  EXPECT_EQ(r.state, VM_LIVE);
  EXPECT_EQ(r.capsule_id, 0x61EE1DEFCAFAAA7Bull);
  // Shows where the fixed capsule id comes from: it is the console hash of the 11-byte text
  // holding just a block header, so changing that text changes the id.
  EXPECT_EQ(capsule_console_hash(reinterpret_cast<const uint8_t*>("Block 4997\n"), 11), 0x61EE1DEFCAFAAA7Bull);
}

// A drive of 1 KiB blocks in host memory.
struct MemDrive {
  std::vector<uint8_t> data;
  // After opening, the device points back at this object through priv, so a MemDrive must not be
  // copied or moved while it is open.
  BlockDevice dev{};
  static int32_t op_open(BlockDevice* d, const BlockDeviceConfig* cfg) {
    d->priv = cfg->priv;
    return 0;
  }
  static int32_t op_close(BlockDevice*) { return 0; }
  static int32_t op_read(BlockDevice* d, uint32_t block, void* buf) {
    auto* self = static_cast<MemDrive*>(d->priv);
    // The block number is widened before the multiplication, since from block 4194304 on the byte
    // offset no longer fits in 32 bits. The block must lie below the count given to the
    // constructor.
    std::memcpy(buf, self->data.data() + uint64_t{block} * 1024, 1024);
    return 0;
  }
  // Writes fail, so a birth that depended on writing to the drive could not succeed here.
  static int32_t op_write(BlockDevice*, uint32_t, const void*) { return -2; }
  static int32_t op_flush(BlockDevice*) { return 0; }
  static int32_t op_info(BlockDevice*, BlockDeviceInfo*) { return 0; }
  // The drive starts as all zeros, so a group that a test does not fill reads as an empty payload,
  // beginning with NUL.
  explicit MemDrive(uint32_t blocks) : data(uint64_t{blocks} * 1024, 0) {
    static const BlockDeviceOps ops = {op_open, op_close, op_read, op_write, op_flush, op_info};
    BlockDeviceConfig cfg{1024, blocks, this};
    EXPECT_EQ(blkdev_open(&dev, &ops, &cfg), 0);
  }
  ~MemDrive() { blkdev_close(&dev); }
};

// Builds a 4096-byte drive header that is zero except for the identity group at byte 48 and the
// group count at byte 52, both in the host's byte order.
std::vector<uint8_t> header(uint32_t identity_group, uint32_t count) {
  std::vector<uint8_t> h(4096, 0);
  std::memcpy(&h[48], &identity_group, 4);
  std::memcpy(&h[52], &count, 4);
  return h;
}

TEST_F(BirthTest, DriveBirthRunsThePersonalityGroupsUpToTheFirstNul) {
  MemDrive drive(64);
  const std::string text = "Block 3001\n: DRIVE-WORD 5 ;\n";
  // A group is four 1 KiB blocks and the personality starts in the group after the identity.
  // Identity group 3 therefore puts the text at group 4, block 16, byte 16384.
  std::memcpy(&drive.data[(3 + 1) * 4 * 1024], text.data(), text.size());  // identity group 3
  // The count includes the identity group, so 2 means one personality group.
  std::vector<uint8_t> h = header(3, 2);
  VmId id = vm_id_none();
  VM* vm = nullptr;
  ASSERT_EQ(capsule_birth_from_drive(&drive.dev, h.data(), "bob~user", vm_id_mama(), &id, &vm), BIRTH_OK);
  EXPECT_TRUE(has_word(vm, "DRIVE-WORD"));
  VmRecord r = record(id);
  EXPECT_STREQ(r.name, "bob~user");
  // The id is the hash of the text alone. The zeros that fill the rest of the group must be cut
  // off first, or the id would depend on the padding.
  EXPECT_EQ(r.capsule_id, xxh64(text.data(), text.size(), 0));
}

TEST_F(BirthTest, DriveBirthRefusesHostileOrEmptyHeaders) {
  MemDrive drive(64);
  VmId id{};
  // Worked values for the table: group 40 starts its personality at block 164 of a 64-block drive.
  // Group 0x3FFFFFFF gives block 0x100000000, which would wrap to block 0 in 32-bit arithmetic and
  // seem valid. A count of 0 less the identity group would become 0xFFFFFFFF.
  struct Case {
    uint32_t group, count;
    int32_t expected;
  } cases[] = {
      {0, 2, BIRTH_REFUSED},           // no identity group
      {3, 1, BIRTH_REFUSED},           // no personality group
      {3, 0, BIRTH_REFUSED},           // would wrap to a huge count
      {3, 0xFFFFFFFF, BIRTH_REFUSED},  // drive-controlled count beyond the cap
      {40, 2, BIRTH_REFUSED},          // blocks past the end of the drive
      {0x3FFFFFFF, 2, BIRTH_REFUSED},  // block numbers beyond 32 bits
      {3, 2, BIRTH_STILLBORN},         // personality starts with NUL: empty payload
  };
  uint32_t live = capsule_vm_live_count();
  for (const Case& c : cases) {
    std::vector<uint8_t> h = header(c.group, c.count);
    EXPECT_EQ(capsule_birth_from_drive(&drive.dev, h.data(), "eve~user", vm_id_mama(), &id, nullptr), c.expected)
        << c.group << " " << c.count;
  }
  std::vector<uint8_t> h = header(3, 2);
  // This header gets as far as running its payload when an id pointer is given, so the refusal
  // here comes from the null pointer alone.
  EXPECT_EQ(capsule_birth_from_drive(&drive.dev, h.data(), "eve~user", vm_id_mama(), nullptr, nullptr),
            BIRTH_REFUSED);
  // The stillborn case counts too: its VM must be gone again, just as if the birth had been
  // refused.
  EXPECT_EQ(capsule_vm_live_count(), live);
}

TEST_F(BirthTest, ExperimentRunRecordsBothHashes) {
  TestImage img(std::vector<TestCapsule>{{"exp:probe.4th", "Block 3002\n: PROBE-WORD ;\n", FLAG_ACTIVE | FLAG_EXPERIMENT},
                 {"worker:init.4th", WORKER}});
  // An experiment runs in Hera herself and not in a child, so her hash has to be taken before the
  // run to check the record's first value.
  uint64_t before = capsule_dict_hash(hera);
  uint64_t run_id = 0;
  fake::uart_clear();
  ASSERT_EQ(capsule_run_experiment(hera, "exp:probe.4th", &img.dir, img.descs.data(), img.names.data(),
                                   img.arena.data(), &run_id),
            BIRTH_OK);
  EXPECT_TRUE(has_word(hera, "PROBE-WORD"));
  uint64_t after = capsule_dict_hash(hera);
  EXPECT_NE(before, after);
  RunRecord run{};
  ASSERT_EQ(run_log_find(run_id, &run), 0);
  EXPECT_EQ(run.dict_hash_before, before);
  EXPECT_EQ(run.dict_hash_after, after);
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.capsule_flags, FLAG_ACTIVE | FLAG_EXPERIMENT);
  EXPECT_TRUE(vm_id_is_mama(run.vm));
  // The run id is printed in decimal, unlike the ids and hashes around it.
  std::string line = "PARITY:RUN vm_id=" + id_text(vm_id_mama()) + " run_id=" + std::to_string(run_id) +
                     " capsule_id=" + hex16(img.desc(0).id) + " mode=e pre_dict=" + hex16(before) +
                     " post_dict=" + hex16(after) + "\n";
  EXPECT_NE(output().find(line), std::string::npos) << output();

  // A capsule that can be born is still not one that can be run as an experiment. It exists, so
  // the answer is inactive, while the unknown name below is refused. Both calls pass no run id
  // pointer.
  EXPECT_EQ(capsule_run_experiment(hera, "worker:init.4th", &img.dir, img.descs.data(), img.names.data(),
                                   img.arena.data(), nullptr),
            BIRTH_INACTIVE);
  EXPECT_EQ(capsule_run_experiment(hera, "nothing", &img.dir, img.descs.data(), img.names.data(), img.arena.data(),
                                   nullptr),
            BIRTH_REFUSED);
}

TEST_F(BirthTest, ContributorCapsulesNeedAGoodSignatureOnRealHardware) {
  // The host is "real hardware": the timer never saw an emulator.
  EXPECT_TRUE(contrib_capsule_refused(FLAG_CONTRIB | FLAG_ACTIVE, MISSING));
  // Having no root key to check against counts as a failed check, not as a reason to let the
  // capsule through.
  EXPECT_TRUE(contrib_capsule_refused(FLAG_CONTRIB, NO_ROOT_KEY));
  // Refusal needs both the contributor flag and a signature that is not good; this line and the
  // next each take one of the two away.
  EXPECT_FALSE(contrib_capsule_refused(FLAG_CONTRIB, CAPSULE_SIG_OK));
  EXPECT_FALSE(contrib_capsule_refused(FLAG_ACTIVE, MISSING));

  TestImage img(std::vector<TestCapsule>{{"contrib:init.4th", WORKER, FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_CONTRIB}});
  // The capsule is active and meant for production, so only the contributor rule stands in its
  // way. The text searched for below is 62 characters long and so fits within what the logger
  // keeps.
  EXPECT_EQ(img.birth("contrib:init.4th", nullptr, nullptr, 0), BIRTH_REFUSED);
  // The logger keeps the first 63 characters of a message.
  EXPECT_NE(output().find("capsule sig: contrib:init.4th: contrib capsule refused on real"),
            std::string::npos)
      << output();
  // Skipping the signature skips the contributor rule too.
  EXPECT_EQ(img.birth("contrib:init.4th", nullptr, nullptr, 1), BIRTH_OK);
}

}  // namespace
