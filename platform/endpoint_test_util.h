// The endpoint tests' fixture: a runtime directory of the test's own (KST_RUNTIME_DIR), which
// on Windows also keeps the test's window classes and pipe names apart.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst_ep_" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
    run_ = dir_ + "/run";
    SetEnv("KST_RUNTIME_DIR", run_);
  }
  void TearDown() override {
    SetEnv("KST_RUNTIME_DIR", "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) ::unsetenv(name); else ::setenv(name, value.c_str(), 1);
#endif
  }
  std::string dir_, run_;
};
