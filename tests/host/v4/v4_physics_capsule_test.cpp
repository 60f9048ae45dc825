// The capsule "v4:physics.4th" as the image carries it: it goes into one
// kernel block, and its words are exactly the physics requests -21..-42
// under their names, each made by "n KERNEL-WORD NAME".
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "drevalcore/capsule/capsule.h"
#include "fixtures/blk_fixture.h"
#include "host/node_blocks.h"
#include "host/word_accounts.h"

namespace {

using blktest::BlkTest;

struct PhysicsCapsule : BlkTest {};

TEST_F(PhysicsCapsule, DefinesEveryPhysicsRequestOnceUnderItsName) {
  const CapsuleDirectory* dir = capsule_get_directory();
  const CapsuleDescriptor* d =
      capsule_find_by_name(dir, capsule_get_descriptors(), capsule_get_names(), "v4:physics.4th");
  ASSERT_NE(d, nullptr);
  const uint8_t* text = capsule_payload(d, capsule_get_arena());
  ASSERT_NE(text, nullptr);

  uint32_t lowest = 0;
  ASSERT_EQ(v4_capsule_write_blocks(text, text + d->payload_length, &lowest), 1) << "one block";
  const uint8_t* block = blk_get_buffer(lowest, 0);
  ASSERT_NE(block, nullptr);
  std::string loaded(reinterpret_cast<const char*>(block), 1024);

  const std::map<int64_t, std::string> expected = {
      {-21, "FREEZE-WORD"},   {-22, "UNFREEZE-WORD"},      {-23, "FROZEN?"},         {-24, "HEAT!"},
      {-25, "HEAT@"},         {-26, "Q.VARIANCE"},         {-27, "INFER-DECAY-SLOPE"}, {-28, "INFER-WINDOW-WIDTH"},
      {-29, "INFER-RUN"},     {-30, "INFER-WINDOW@"},      {-31, "INFER-DECAY@"},    {-32, "INFER-VARIANCE@"},
      {-33, "INFER-FIT@"},    {-34, "INFER-EARLY-EXIT@"},  {-35, "ENTROPY@"},        {-36, "ENTROPY!"},
      {-37, "RESET-ENTROPY"}, {-38, "(HOT#)"},             {-39, "(HOT)"},           {-40, "(XT-HEAT)"},
      {-41, "L8-CARD@"},      {-42, "L8-HOLD"},
  };
  // The loaded text is a list of "n KERNEL-WORD NAME" and nothing else.
  std::istringstream in(loaded);
  std::map<int64_t, std::string> defined;
  std::string number, word, name;
  while (in >> number) {
    ASSERT_TRUE(in >> word >> name) << "a definition cut short after " << number;
    EXPECT_EQ(word, "KERNEL-WORD");
    int64_t n = std::stoll(number);
    EXPECT_TRUE(n <= REQ_PHYSICS_FIRST && n >= REQ_PHYSICS_LAST) << n;
    EXPECT_TRUE(defined.emplace(n, name).second) << n << " twice";
    EXPECT_LE(name.size(), V4_NAME_MAX);
  }
  EXPECT_EQ(defined, expected);
}

}  // namespace
