// Stadium sessions: registration (names cut to 63, no duplicates, one record
// per quota slot) and pinning, which reaches the patron cell only while it is
// still the identity's own.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/stadium_fixture.h"

namespace {

using namespace stadiumtest;

// About 45 MiB of free heap makes 4 quota slots.
constexpr uint64_t FOUR_SLOTS = 45 * MiB;

TEST(StadiumSession, RegistrationFillsOneRecordPerSlot) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(FOUR_SLOTS, false));
    ASSERT_EQ(stadium_slot_count(), 4u);
    std::string long_name(70, 'n');
    long_name[62] = 'X';
    StadiumSession* s = session_register(VmId{0, 1}, VmId{0, 0}, long_name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->name), long_name.substr(0, 63));
    EXPECT_EQ(s->cell, -1);
    EXPECT_EQ(s->pinned, 0u);
    EXPECT_TRUE(vm_id_equal(s->parent, VmId{0, 0}));
    EXPECT_EQ(session_find(VmId{0, 1}), s);

    EXPECT_EQ(session_register(VmId{0, 1}, VmId{0, 9}, "again"), nullptr);
    EXPECT_TRUE(vm_id_equal(s->parent, VmId{0, 0}));
    EXPECT_EQ(std::string(s->name), long_name.substr(0, 63));

    StadiumSession* unnamed = session_register(VmId{0, 2}, VmId{0, 0}, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->name, "");
    EXPECT_NE(session_register(VmId{0, 3}, VmId{0, 0}, "c"), nullptr);
    EXPECT_NE(session_register(VmId{0, 4}, VmId{0, 0}, "d"), nullptr);
    EXPECT_EQ(session_register(VmId{0, 5}, VmId{0, 0}, "e"), nullptr);  // the fifth
    EXPECT_EQ(session_register(vm_id_none(), VmId{0, 0}, "none"), nullptr);
    EXPECT_EQ(session_find(VmId{0, 5}), nullptr);
    EXPECT_EQ(session_find(vm_id_none()), nullptr);
  });
}

TEST(StadiumSession, PinningReachesOnlyTheIdentitysOwnResident) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(FOUR_SLOTS));
    const VmId a{0, 1}, b{0, 2};
    ASSERT_EQ(stadium_quota_birth(a, HERA), 0);
    ASSERT_EQ(stadium_quota_birth(b, HERA), 0);
    StadiumSession* s = session_register(a, HERA, "Artemis");
    ASSERT_NE(s, nullptr);
    session_set_pinned(a, 1);  // no cell yet: only the flag
    EXPECT_EQ(session_is_pinned(a), 1);
    session_set_pinned(a, 0);
    EXPECT_EQ(session_is_pinned(a), 0);

    int64_t own = admit_drawn(a, 0, 0);
    int64_t other = admit_drawn(b, 0, 0);
    s->cell = own;
    session_set_pinned(a, 1);
    EXPECT_TRUE(stadium_cells()[own].flags & STADIUM_CELL_PINNED);
    EXPECT_EQ(stadium_evict(own), -1);
    session_set_pinned(a, 0);
    EXPECT_FALSE(stadium_cells()[own].flags & STADIUM_CELL_PINNED);
    EXPECT_EQ(stadium_evict(own), 0);

    s->cell = other;  // a cell that is not a's patron
    session_set_pinned(a, 1);
    EXPECT_EQ(session_is_pinned(a), 1);
    EXPECT_FALSE(stadium_cells()[other].flags & STADIUM_CELL_PINNED);
    EXPECT_EQ(session_is_pinned(VmId{0, 7}), 0);
    session_set_pinned(VmId{0, 7}, 1);  // no session: nothing
  });
}

}  // namespace
