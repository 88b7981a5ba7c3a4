// Large files pass through a package with flat memory: written in chunks, read into the
// spool, unpacked by copying. The peak resident size is read from /proc/self/status.
#include "libs/spipe/package_test_util.h"

#include <cstdio>

namespace fs = std::filesystem;

namespace {

// The process's peak resident size in KiB (VmHWM), or -1 when it cannot be read.
long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string DigestOfFile(const fs::path& p) {
  QrvSha256* h = nullptr;
  EXPECT_EQ(qrvsign_Sha256Create(&h), KST_OK);
  QrvSha256Ptr owned(h);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
    EXPECT_EQ(qrvsign_Sha256Update(h, buf.data(), static_cast<size_t>(in.gcount())), KST_OK);
  uint8_t d[32];
  EXPECT_EQ(qrvsign_Sha256Final(h, d), KST_OK);
  return std::string(reinterpret_cast<char*>(d), 32);
}

TEST_F(PackageTest, LargeFileStreamsWithoutGrowingMemory) {
  constexpr size_t kMiB = 1 << 20, kSize = 50 * kMiB + 12345;
  fs::path src = dir_ / "big.bin";
  {
    // Half noise, half text, so that both chunk kinds occur; written in small pieces.
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<char> piece(64 * 1024);
    for (size_t done = 0; done < kSize; done += piece.size()) {
      bool noise = (done / (3 * kMiB)) % 2 == 0;
      for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = noise ? static_cast<char>(rng()) : static_cast<char>('a' + (i * 7 + done) % 23);
      out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), kSize - done)));
    }
  }
  ASSERT_EQ(fs::file_size(src), kSize);

  SpkgLimits limits;
  limits.nMaxFileBytes = 60 * kMiB;  // the setting that bounds this test's file
  limits.nMaxPackageBytes = 61 * kMiB;
  const long before = PeakResidentKiB();
  ASSERT_GT(before, 0);

  SpkgPackagePtr p = NewPackage(limits);
  ASSERT_EQ(qvSPKG_AddFileA(p.get(), "data/big.bin", src.string().c_str(), 0), KST_OK);
  fs::path pkg = dir_ / "big.pkg";
  ASSERT_EQ(qvSPKG_WriteToFile(p.get(), priv_.get(), pkg.string()), KST_OK);
  SpkgPackage* raw = nullptr;
  ASSERT_EQ(qvSPKG_ReadFromFile(pkg.string(), pub_.get(), Spool().string(), limits, &raw), KST_OK);
  SpkgPackagePtr got(raw);
  fs::path out = dir_ / "out";
  ASSERT_EQ(qvSPKG_UnpackA(got.get(), out.string(), 0), KST_OK);

  const long grown = PeakResidentKiB() - before;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every buffer counts in the resident size (about four times
  // the buffer); a whole-file buffer would still be far over this.
  constexpr long kBoundKiB = 64 * 1024;
#else
  constexpr long kBoundKiB = 16 * 1024;
#endif
  EXPECT_LT(grown, kBoundKiB) << "peak memory grew by " << grown << " KiB for a 50 MiB file";
  EXPECT_LT(fs::file_size(pkg), kSize) << "the text half is deflated";
  EXPECT_EQ(fs::file_size(out / "data/big.bin"), kSize);
  EXPECT_EQ(DigestOfFile(out / "data/big.bin"), DigestOfFile(src));

  // The same file against a lower bound is refused on either side.
  SpkgLimits tight = limits;
  tight.nMaxFileBytes = 50 * kMiB;
  SpkgPackagePtr q = NewPackage(tight);
  EXPECT_EQ(qvSPKG_AddFileA(q.get(), "big.bin", src.string().c_str(), 0), KST_E_INVALID_ARG);
  got.reset();
  EXPECT_EQ(qvSPKG_ReadFromFile(pkg.string(), pub_.get(), Spool().string(), tight, &raw), KST_E_CORRUPT);
  EXPECT_EQ(CountFiles(Spool()), 0u);
}

}  // namespace
