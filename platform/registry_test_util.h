// The registry tests' fixture: every test gets its own store (named by a path in a fresh
// temporary directory; on Windows the path picks the store's own root key).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst_reg_test_" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/state/registry.db";  // a directory that does not exist yet
#if defined(_WIN32)
    _putenv_s("KST_REGISTRY", path_.c_str());
#else
    setenv("KST_REGISTRY", path_.c_str(), 1);
#endif
    reg_SetStorePath(path_);
    reg_SetBusyTimeout(REG_DEFAULT_BUSY_TIMEOUT_MS);
  }
  void TearDown() override {
    reg_SetStorePath(dir_ + "/gone.db");  // closes the store before its directory goes
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string path_;
};
