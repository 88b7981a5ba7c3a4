// The body hash behind a reader or writer must equal the hash of the same bytes in one piece
// (version 1) or the hash list computed one segment after another (version 2), whatever mix
// of copied and lent pieces carries them and however the producer reuses lent buffers once
// their tickets are done.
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

// The version 2 digest computed the plain way: cut before and after every lent piece, hash
// each segment, then the tag, the digests and their count.
std::string ListDigest(const std::vector<std::vector<uint8_t>>& segments) {
  std::vector<uint8_t> list = {'K', 'S', 'P', 'G', '-', 'H', 'L', '2'};
  for (const auto& seg : segments) {
    uint8_t d[QRVSIGN_SHA256_BYTES];
    EXPECT_EQ(qrvsign_Sha256(seg.data(), seg.size(), d), KST_OK);
    list.insert(list.end(), d, d + sizeof d);
  }
  for (int i = 0; i < 8; ++i) list.push_back(static_cast<uint8_t>(uint64_t{segments.size()} >> (8 * i)));
  return Digest(list);
}

TEST(PackageHashTest, HashListEqualsSegmentBySegmentComputation) {
  constexpr long kBig = long(spkg::ListHash::kPoolMin);
  // Piece sizes; a negative size is lent (a segment of its own), a positive one framing.
  std::vector<std::vector<long>> cases = {
      {},                                        // nothing at all: one empty segment
      {5, 9, 3},                                 // framing only
      {8, -kBig, 9, -3 * kBig, 1, -kBig + 1, 4}, // pooled and in-line pieces between framing
      {-kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig},  // more than the pool
      {-10, 7, -(kBig - 1)},                     // lent but hashed in line
      {-16 * kBig},                              // a lent piece first: empty framing before it
  };
  // One big piece still hashing while thousands of tiny ones follow: the open list's bound.
  std::vector<long> tiny = {3, -16 * kBig};
  for (int i = 0; i < 6000; ++i) tiny.insert(tiny.end(), {9, -1});
  cases.push_back(tiny);

  std::mt19937 rng(11);
  for (const auto& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes.size() > 12 ? std::vector<long>{} : sizes));
    std::vector<std::vector<uint8_t>> segments(1);
    std::vector<uint8_t> ring[3];
    uint64_t tickets[3] = {0, 0, 0};
    size_t turn = 0;
    spkg::ListHash hash;
    for (long s : sizes) {
      size_t n = static_cast<size_t>(s < 0 ? -s : s);
      std::vector<uint8_t> piece(n);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      if (s > 0) {
        segments.back().insert(segments.back().end(), piece.begin(), piece.end());
        hash.Add(piece.data(), n);
        std::fill(piece.begin(), piece.end(), 0);  // framing is taken at once
        continue;
      }
      segments.push_back(piece);
      segments.emplace_back();
      hash.Wait(tickets[turn]);
      ring[turn] = piece;  // the slot is overwritten only after its ticket is done
      tickets[turn] = hash.Lend(ring[turn].data(), n);
      EXPECT_EQ(tickets[turn], segments.size() - 1) << "a ticket is the segment's number";
      turn = (turn + 1) % 3;
    }
    uint8_t d[QRVSIGN_SHA256_BYTES];
    ASSERT_TRUE(hash.Finish(d));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), sizeof d), ListDigest(segments));
  }
}

}  // namespace
