// What a package costs the reader before its signature is checked: deflated chunks are spooled
// as they came and inflated only once the signature verifies, so a small unsigned package can
// never make a large spool.
#include "libs/spipe/package_test_util.h"

#include <functional>
#include <streambuf>

namespace fs = std::filesystem;

namespace {

// Gives a string's bytes, calling `atTail` once when the reader first asks for the last
// `tail` bytes (the signature): by then the whole body has been read.
class TailWatch : public std::streambuf {
 public:
  TailWatch(std::string bytes, size_t tail, std::function<void()> atTail)
      : bytes_(std::move(bytes)), split_(bytes_.size() - tail), atTail_(std::move(atTail)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + split_);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (egptr() == bytes_.data() + bytes_.size()) return traits_type::eof();
    atTail_();
    setg(bytes_.data(), gptr(), bytes_.data() + bytes_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string bytes_;
  size_t split_;
  std::function<void()> atTail_;
};

uint64_t BytesUnder(const fs::path& d) {
  uint64_t n = 0;
  if (!fs::exists(d)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

TEST_F(PackageTest, DeflatedContentIsInflatedOnlyAfterTheSignatureVerifies) {
  // 1 MiB that does not compress, 48 MiB of zeros, 1 MiB that does not compress: chunks
  // stored, deflated, ..., stored, a few hundred KB on the wire.
  std::mt19937 gen(7);
  std::string noise(1u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  const std::string content = noise + std::string(48u << 20, '\0') + noise;
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "PackageType", "Test", 5), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), content.size(), "big.bin", 0), KST_OK);
  const std::string wire = Serialise(p.get());
  ASSERT_LT(wire.size(), content.size() / 16);

  for (bool rightKey : {false, true}) {
    uint64_t spooledBeforeCheck = UINT64_MAX;
    TailWatch buf(wire, QRVSIGN_SIGNATURE_BYTES, [&] { spooledBeforeCheck = BytesUnder(Spool()); });
    std::istream in(&buf);
    SpkgPackage* raw = nullptr;
    KstStatus st = qvSPKG_ReadFromStream(in, rightKey ? pub_.get() : otherPub_.get(),
                                         Spool().string(), SpkgLimits(), &raw);
    SpkgPackagePtr got(raw);
    EXPECT_LE(spooledBeforeCheck, wire.size()) << "right key: " << rightKey;
    if (!rightKey) {
      EXPECT_EQ(st, KST_SP_E_IDENTITY);
      EXPECT_EQ(CountFiles(Spool()), 0u);
      continue;
    }
    ASSERT_EQ(st, KST_OK);
    std::string back;
    ASSERT_EQ(qvSPKG_ReadFile(got.get(), "big.bin", content.size(), &back), KST_OK);
    EXPECT_TRUE(back == content);
    EXPECT_EQ(CountFiles(Spool()), 1u);  // the spool file alone, its tail removed
    got.reset();
    EXPECT_EQ(CountFiles(Spool()), 0u);
  }
}

TEST_F(PackageTest, ManyItemsReadBackByNameWithoutCase) {
  WireBuilder w;
  for (int i = 0; i < 10000; ++i) w.Info("Item" + std::to_string(i), std::to_string(i * 7));
  SpkgPackagePtr got;
  ASSERT_EQ(Parse(w.Finish(priv_.get()), &got), KST_OK);
  char buf[32];
  uint32_t n = sizeof buf;
  ASSERT_EQ(qvSPKG_GetInfoA(got.get(), "ITEM9999", buf, &n), KST_OK);
  EXPECT_STREQ(buf, "69993");
  // A clash with the last of many items is still found.
  w.Info("item9999", "again");
  EXPECT_EQ(Parse(w.Finish(priv_.get()), nullptr), KST_E_CORRUPT);
}

}  // namespace
