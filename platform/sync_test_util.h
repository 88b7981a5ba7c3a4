// The sync tests' fixture and helpers: every test gets its own runtime directory (on Windows
// it also keeps the test's kernel object names apart).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst_sync_" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
#if defined(_WIN32)
    _putenv_s("KST_RUNTIME_DIR", (dir_ + "/run").c_str());
#else
    ::setenv("KST_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
#endif
  }
  void TearDown() override {
#if defined(_WIN32)
    _putenv_s("KST_RUNTIME_DIR", "");
#else
    ::unsetenv("KST_RUNTIME_DIR");
#endif
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

inline SyncHandle make_event(bool manual, bool initial) {
  SyncHandle h;
  EXPECT_EQ(sync_CreateEvent(manual, initial, &h), KST_OK);
  return h;
}

// Starts n threads that each wait once (5 s) on obj and count a successful wait.
inline std::vector<std::thread> start_waiters(SyncObject* obj, int n, std::atomic<int>* woken) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([obj, woken] {
      if (sync_Wait(obj, 5000) == SYNC_WAIT_OBJECT_0) ++*woken;
    });
  }
  return ts;
}

inline void wait_until_count(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 500 && v.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
