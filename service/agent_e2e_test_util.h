// What the agent's end-to-end tests share: a temporary root the agent's settings point at, and
// a wait for a condition.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

inline bool e2e_WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Makes ROOT/run and points the registry, the runtime folder, the logs and the event log under
// ROOT; the agent runs as a plain program (95 family), so no service manager is involved.
inline void e2e_PointAgentAt(const std::string& root) {
  std::filesystem::create_directories(root + "/run");
  setenv("KST_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("KST_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("KST_LOG_DIR", (root + "/logs").c_str(), 1);
  setenv("KST_EVENTLOG_FILE", (root + "/events.log").c_str(), 1);
  setenv("KST_FAMILY", "9x", 1);
}
