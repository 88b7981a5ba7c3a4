// The body hash behind a reader or writer must equal the hash of the same bytes in one piece,
// whatever mix of copied and lent pieces carries them and however the producer reuses lent
// buffers once their tickets are done.
#include "libs/spipe/package_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string Digest(const std::vector<uint8_t>& all) {
  uint8_t d[QRVSIGN_SHA256_BYTES];
  EXPECT_EQ(qrvsign_Sha256(all.data(), all.size(), d), KST_OK);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

TEST(PackageHashTest, PiecesInAnyMixHashLikeOneBuffer) {
  constexpr size_t kBig = spkg::BodyHash::kLendMin;
  // Piece sizes; a negative size is lent, a positive one copied.
  const std::vector<std::vector<long>> cases = {
      {5, 9, 3},                                         // copied only: no helper
      {4, -long(kBig), 9, -long(3 * kBig), 1},           // mixed, small pieces between
      {-long(kBig), -long(kBig), -long(kBig), -long(kBig), -long(kBig), -long(kBig)},
      {long(5 * kBig), -long(kBig), long(70 * kBig), 2}, // copies over the queue's bound
      {-10, 7, -long(kBig) + 1},                         // lent but too small for the helper
  };
  std::mt19937 rng(7);
  for (const auto& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes));
    QrvSha256* h = nullptr;
    ASSERT_EQ(qrvsign_Sha256Create(&h), KST_OK);
    QrvSha256Ptr owned(h);
    std::vector<uint8_t> all;
    // Two lent buffers in turn, overwritten as soon as their tickets are done.
    std::vector<uint8_t> ring[2];
    uint64_t tickets[2] = {0, 0};
    size_t turn = 0;
    {
      spkg::BodyHash hash(h);
      for (long s : sizes) {
        size_t n = static_cast<size_t>(s < 0 ? -s : s);
        std::vector<uint8_t> piece(n);
        for (auto& b : piece) b = static_cast<uint8_t>(rng());
        all.insert(all.end(), piece.begin(), piece.end());
        if (s > 0) {
          hash.Add(piece.data(), n);
          std::fill(piece.begin(), piece.end(), 0);  // a copy must not care
          continue;
        }
        hash.Wait(tickets[turn]);
        ring[turn] = piece;
        tickets[turn] = hash.Lend(ring[turn].data(), n);
        turn ^= 1;
      }
      uint8_t d[QRVSIGN_SHA256_BYTES];
      ASSERT_TRUE(hash.Finish(d));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(d), sizeof d), Digest(all));
    }
  }
}

}  // namespace
