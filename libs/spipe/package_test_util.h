// Shared fixture of the package tests: a temporary directory per test, a key pair, and
// helpers to write and read packages.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libs/spipe/package.h"

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("kst-pkg-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    QrvSignSession* s = nullptr;
    ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    session_.reset(s);
    priv_ = NewKey(&pub_);
    otherPriv_ = NewKey(&otherPub_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  QrvPrivateKeyPtr NewKey(QrvPublicKeyPtr* pub) {
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    EXPECT_EQ(qrvsign_GeneratePrivateKey(session_.get(), 1024, 1, 0, &k), KST_OK);
    EXPECT_EQ(qrvsign_GeneratePublicKey(session_.get(), k, &p), KST_OK);
    pub->reset(p);
    return QrvPrivateKeyPtr(k);
  }

  SpkgPackagePtr NewPackage(const SpkgLimits& limits = SpkgLimits()) {
    SpkgPackage* p = nullptr;
    EXPECT_EQ(qvSPKG_CreateWithLimits(limits, &p), KST_OK);
    return SpkgPackagePtr(p);
  }

  std::filesystem::path WriteFile(const std::string& rel, const std::string& bytes) {
    std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Serialise(const SpkgPackage* p) {
    std::ostringstream out;
    EXPECT_EQ(qvSPKG_WriteToStream(p, priv_.get(), out), KST_OK);
    return out.str();
  }

  // Reads bytes as a package with the given key into the spool folder "spool".
  KstStatus Parse(const std::string& bytes, SpkgPackagePtr* out, const QrvPublicKey* key = nullptr,
                  const SpkgLimits& limits = SpkgLimits()) {
    std::istringstream in(bytes);
    SpkgPackage* p = nullptr;
    KstStatus st = qvSPKG_ReadFromStream(in, key ? key : pub_.get(), Spool().string(), limits, &p);
    if (out) out->reset(p);
    else qvSPKG_Free(p);
    return st;
  }

  std::filesystem::path Spool() const { return dir_ / "spool"; }

  static size_t CountFiles(const std::filesystem::path& d) {
    if (!std::filesystem::exists(d)) return 0;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(d);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      ++n;
    return n;
  }

  std::filesystem::path dir_;
  QrvSignSessionPtr session_;
  QrvPrivateKeyPtr priv_, otherPriv_;
  QrvPublicKeyPtr pub_, otherPub_;
};

// An independent encoder of the stream format, for packages the library itself would never
// write (bad names, broken chunks). Records are appended raw; Finish adds the end record and
// signs. Version 1 signs SHA-256 of the body; version 2 the list of segment digests, the body
// cut before and after the bytes of every chunk that File adds (Raw bytes count as framing).
class WireBuilder {
 public:
  explicit WireBuilder(int version = 1) : version_(version) {
    s_ = std::string("KSPG", 4) + Le(static_cast<uint64_t>(version), 2) + Le(0, 2);
  }
  static std::string Le(uint64_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
  }
  WireBuilder& Info(const std::string& name, const std::string& value) {
    s_ += '\x01' + Le(name.size(), 2) + name + Le(value.size(), 4) + value;
    ++infos_;
    return *this;
  }
  // A file in one stored chunk (its size is the declared size unless given).
  WireBuilder& File(const std::string& name, const std::string& content, uint32_t flags = 0,
                    int64_t declared = -1) {
    s_ += '\x02' + Le(name.size(), 2) + name + Le(flags, 4) +
          Le(declared < 0 ? content.size() : static_cast<uint64_t>(declared), 8);
    if (!content.empty()) {
      s_ += '\x00' + Le(content.size(), 4) + Le(content.size(), 4);
      cuts_.push_back(s_.size());
      s_ += content;
      cuts_.push_back(s_.size());
    }
    s_ += '\x00' + Le(0, 4) + Le(0, 4);
    ++files_;
    return *this;
  }
  WireBuilder& Raw(const std::string& bytes) {
    s_ += bytes;
    return *this;
  }
  std::string Finish(const QrvPrivateKey* key, int64_t infos = -1, int64_t files = -1) const {
    std::string body = s_ + '\xFF' + Le(infos < 0 ? infos_ : infos, 4) + Le(files < 0 ? files_ : files, 4);
    uint8_t digest[32], sig[64];
    if (version_ == 1) {
      EXPECT_EQ(qrvsign_Sha256(body.data(), body.size(), digest), KST_OK);
    } else {
      std::string list = "KSPG-HL2";
      size_t from = 0;
      std::vector<size_t> ends = cuts_;
      ends.push_back(body.size());
      for (size_t to : ends) {
        uint8_t d[32];
        EXPECT_EQ(qrvsign_Sha256(body.data() + from, to - from, d), KST_OK);
        list.append(reinterpret_cast<char*>(d), sizeof d);
        from = to;
      }
      list += Le(ends.size(), 8);
      EXPECT_EQ(qrvsign_Sha256(list.data(), list.size(), digest), KST_OK);
    }
    EXPECT_EQ(qrvsign_Sign(key, digest, sizeof digest, sig), KST_OK);
    return body + std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }

 private:
  int version_;
  std::string s_;
  std::vector<size_t> cuts_;  // offsets in the body where a segment ends
  uint64_t infos_ = 0, files_ = 0;
};
