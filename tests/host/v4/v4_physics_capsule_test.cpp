// The capsule "v4:physics.4th" as the image carries it: it goes into one
// kernel block, and its words are exactly the physics requests -21..-42
// under their names, each made by "n KERNEL-WORD NAME".
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>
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
  int32_t count = v4_capsule_write_blocks(text, text + d->payload_length, &lowest);
  ASSERT_GE(count, 1);
  // The capsule's lines, without the backslash comments that end them.
  std::string loaded;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(text), d->payload_length));
  for (std::string l; std::getline(lines, l);) {
    std::istringstream row(l);
    for (std::string token; row >> token && token != "\\";) loaded += token + " ";
  }
  const std::map<int64_t, std::string> expected = {
      {-21, "FREEZE-WORD"},   {-22, "UNFREEZE-WORD"},      {-23, "FROZEN?"},         {-24, "HEAT!"},
      {-25, "HEAT@"},         {-26, "Q.VARIANCE"},         {-27, "INFER-DECAY-SLOPE"}, {-28, "INFER-WINDOW-WIDTH"},
      {-29, "INFER-RUN"},     {-30, "INFER-WINDOW@"},      {-31, "INFER-DECAY@"},    {-32, "INFER-VARIANCE@"},
      {-33, "INFER-FIT@"},    {-34, "INFER-EARLY-EXIT@"},  {-35, "ENTROPY@"},        {-36, "ENTROPY!"},
      {-37, "RESET-ENTROPY"}, {-38, "(HOT#)"},             {-39, "(HOT)"},           {-40, "(XT-HEAT)"},
      {-41, "L8-CARD@"},      {-42, "L8-HOLD"},
  };
  // Every "n KERNEL-WORD NAME" in it names one request under its name.
  std::istringstream in(loaded);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  std::map<int64_t, std::string> defined;
  for (size_t i = 1; i + 1 < tokens.size(); i++) {
    if (tokens[i] != "KERNEL-WORD") continue;
    int64_t n = std::stoll(tokens[i - 1]);
    const std::string& name = tokens[i + 1];
    EXPECT_TRUE(n <= REQ_PHYSICS_FIRST && n >= REQ_PHYSICS_LAST) << n;
    EXPECT_TRUE(defined.emplace(n, name).second) << n << " twice";
    EXPECT_LE(name.size(), V4_NAME_MAX);
  }
  EXPECT_EQ(defined, expected);
}

}  // namespace
