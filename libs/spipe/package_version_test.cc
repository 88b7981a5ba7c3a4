// Container versions: packages of version 1 (one SHA-256 over the body) still read; the writer
// writes version 2 (a signed list of segment digests) exactly as an independent encoder of the
// documented rule does; a change anywhere in a version 2 package, including in segments hashed
// on the worker pool and in the order of segments, fails verification.
#include "libs/spipe/package_test_util.h"
#include "libs/spipe/package_v1_sample.h"

namespace {

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Sample() {
  return std::string(reinterpret_cast<const char*>(spkg_test::kV1SamplePackage),
                     sizeof spkg_test::kV1SamplePackage);
}

class PackageVersionTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    QrvPublicKey* k = nullptr;
    ASSERT_EQ(qrvsign_GetPublicKeyFromBuffer(session_.get(), spkg_test::kV1SamplePublicKey,
                                             sizeof spkg_test::kV1SamplePublicKey, &k),
              KST_OK);
    samplePub_.reset(k);
  }
  QrvPublicKeyPtr samplePub_;
};

TEST_F(PackageVersionTest, StoredVersionOnePackageStillReadsAndIsSentOnAsVersionTwo) {
  const std::string v1 = Sample();
  ASSERT_EQ(v1[4], 1);
  SpkgPackagePtr got;
  ASSERT_EQ(Parse(v1, &got, samplePub_.get()), KST_OK);

  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(qvSPKG_ListInfo(got.get(), &infos), KST_OK);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].sValue, "PolicyResponse");
  EXPECT_EQ(infos[1].sValue, "S\xC3\xA9");
  std::string text;
  for (int i = 0; i < 60; ++i) text += "[Policy]\r\nKey" + std::to_string(i) + "=value\r\n";
  std::string content;
  ASSERT_EQ(qvSPKG_ReadFile(got.get(), "policy/main.ini", 1 << 20, &content), KST_OK);
  EXPECT_EQ(content, text);
  ASSERT_EQ(qvSPKG_ReadFile(got.get(), "blob.bin", 1 << 20, &content), KST_OK);
  EXPECT_EQ(content, Noise(200, 3));
  std::vector<SpkgFileEntry> files;
  ASSERT_EQ(qvSPKG_ListFiles(got.get(), &files), KST_OK);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].nSize, 0u);
  EXPECT_EQ(files[2].nFlags, SPKG_FILE_EVENT);

  // Version 1 is still verified: every flipped bit and every cut is refused.
  for (size_t pos = 0; pos < v1.size(); ++pos) {
    std::string bad = v1;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_TRUE(kst_failed(Parse(bad, nullptr, samplePub_.get()))) << "byte " << pos;
    EXPECT_TRUE(kst_failed(Parse(v1.substr(0, pos), nullptr, samplePub_.get()))) << "cut at " << pos;
  }
  EXPECT_EQ(Parse(v1, nullptr), KST_SP_E_IDENTITY) << "another key";

  // Sent on, the same contents go out as version 2; a version 1 header on them is refused.
  std::string v2 = Serialise(got.get());
  EXPECT_EQ(v2[4], 2);
  SpkgPackagePtr again;
  ASSERT_EQ(Parse(v2, &again), KST_OK);
  ASSERT_EQ(qvSPKG_ReadFile(again.get(), "policy/main.ini", 1 << 20, &content), KST_OK);
  EXPECT_EQ(content, text);
  for (char version : {'\x00', '\x01', '\x03'}) {
    std::string other = v2;
    other[4] = version;
    EXPECT_TRUE(kst_failed(Parse(other, nullptr))) << int(version);
  }
  EXPECT_EQ(CountFiles(Spool()), 6u) << "only the two accepted packages keep spool files";
}

TEST_F(PackageVersionTest, WriterMatchesIndependentEncoderOfTheHashListRule) {
  // Stored chunks only (noise does not deflate), so both encoders give the same bytes; the
  // signature is deterministic, so the whole package must match. 300 KiB goes to the pool.
  const std::string big = Noise(300 * 1024, 1), small = Noise(100, 2);
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "PackageType", "PackageResponse", 16), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), big.size(), "dir/big.bin", 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "", 0, "empty.evt", SPKG_FILE_EVENT), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), small.data(), small.size(), "small.bin", 0), KST_OK);
  const std::string written = Serialise(p.get());
  const std::string built = WireBuilder(2)
                                .Info("PackageType", "PackageResponse")
                                .File("dir/big.bin", big)
                                .File("empty.evt", "", SPKG_FILE_EVENT)
                                .File("small.bin", small)
                                .Finish(priv_.get());
  EXPECT_EQ(written.size(), built.size());
  EXPECT_TRUE(written == built) << "the writer's version 2 package differs from the rule's";
  EXPECT_EQ(Parse(built, nullptr), KST_OK);
  // The same body signed by the version 1 rule is not a valid version 2 package.
  std::string v1 = WireBuilder(1).Info("PackageType", "PackageResponse").Finish(priv_.get());
  v1[4] = 2;
  EXPECT_EQ(Parse(v1, nullptr), KST_SP_E_IDENTITY);
}

TEST_F(PackageVersionTest, ChangesInPooledSegmentsAndTheirOrderFailVerification) {
  // Two equal-sized stored files (pooled segments) and a deflated one.
  const std::string a = Noise(200 * 1024, 5), b = Noise(200 * 1024, 6);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), a.data(), a.size(), "a.bin", 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), b.data(), b.size(), "b.bin", 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), text.data(), text.size(), "t.txt", 0), KST_OK);
  const std::string good = Serialise(p.get());
  ASSERT_EQ(Parse(good, nullptr), KST_OK);
  const size_t at = good.find(a.substr(0, 64)), bt = good.find(b.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(bt, std::string::npos);

  // Every byte near a segment boundary, and a spread over the rest.
  std::vector<size_t> positions;
  for (size_t edge : {at, at + a.size(), bt, bt + b.size(), good.size() - 64})
    for (size_t i = edge - 12; i < edge + 12; ++i) positions.push_back(i);
  for (size_t i = 0; i < good.size(); i += 997) positions.push_back(i);
  for (size_t pos : positions) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x80);
    EXPECT_TRUE(kst_failed(Parse(bad, nullptr))) << "byte " << pos;
    EXPECT_TRUE(kst_failed(Parse(good.substr(0, pos), nullptr))) << "cut at " << pos;
  }
  // The two files' contents swapped: every segment is unchanged, only their order differs.
  std::string swapped = good;
  swapped.replace(at, a.size(), b);
  swapped.replace(bt, b.size(), a);
  EXPECT_EQ(Parse(swapped, nullptr), KST_SP_E_IDENTITY);
  EXPECT_EQ(CountFiles(Spool()), 0u);
}

}  // namespace
