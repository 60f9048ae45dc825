// SHA-512: the standard's digests, the padding boundary at 111/112 bytes,
// and streamed input split across block boundaries against the one-shot hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/crypto/sha512.h"
#include "fixtures/hex_text.h"

namespace {

using hextext::hex;

// The one-shot hash as hex text, the reference for streamed below.
std::string digest_of(const std::string& msg) {
  uint8_t d[64];
  sha512(msg.data(), msg.size(), d);
  return hex(d, 64);
}

// Hashes msg through init, update and final, going round the list of piece sizes until the input
// is used up. The list must not be empty and needs a size above zero, or the loop cannot advance.
// An empty message goes from init straight to final.
std::string streamed(const std::string& msg, const std::vector<size_t>& pieces) {
  Sha512State s;
  sha512_init(&s);
  size_t i = 0, k = 0;
  while (i < msg.size()) {
    size_t step = pieces[k++ % pieces.size()];
    // The last piece is cut to what is left: with 1000 bytes and {127, 2}, seven rounds take 903,
    // and the next 127 becomes 97.
    if (step > msg.size() - i) step = msg.size() - i;
    sha512_update(&s, msg.data() + i, step);
    i += step;
  }
  uint8_t d[64];
  sha512_final(&s, d);
  return hex(d, 64);
}

// Here the message is the raw bytes, not hex text.
struct Vector {
  std::string message;
  const char* digest;
};

TEST(Sha512, StandardVectors) {
  const Vector vectors[] = {
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
           "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // 111 bytes: the length field still fits in the first block.
      {std::string(111, 'a'), "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760"
                              "b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
      // 112 bytes: the padding spills into a second block.
      {std::string(112, 'a'), "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32"
                              "bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(digest_of(v.message), v.digest) << "length " << v.message.size();
    EXPECT_EQ(streamed(v.message, {1}), v.digest) << "byte by byte, length " << v.message.size();
  }
}

TEST(Sha512, StreamedPiecesStraddlingBlocksMatchWhole) {
  std::string msg;
  // 37 is odd, so the bytes run through all 256 values before they repeat, and neighbouring
  // 128-byte blocks differ.
  for (int i = 0; i < 1000; i++) msg += static_cast<char>((i * 37 + 11) & 0xFF);  // bytes 0x80+ too
  const std::string whole = digest_of(msg);
  // Each list meets the 128-byte block differently: 127 + 2 crosses its end by one byte; 100 + 28
  // fills it, then 129 is a whole block and one byte; 128 keeps to whole blocks; 7 + 250 completes
  // a block, takes another and leaves one byte.
  const std::vector<std::vector<size_t>> splits = {{127, 2}, {100, 28, 129}, {128}, {7, 250, 1}};
  for (const auto& split : splits) EXPECT_EQ(streamed(msg, split), whole);
}

TEST(Sha512, MillionAs) {
  const std::string msg(1000000, 'a');
  // 4096 is 32 whole blocks, but the 113 bytes after it shift the position, so later long pieces
  // start inside a block.
  EXPECT_EQ(streamed(msg, {4096, 113}),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
            "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

}  // namespace
