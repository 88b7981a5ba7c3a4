/*
 * Gives the directory of the running program from the process, unless a test has set a non-empty
 * override under the lock.
 */
#include "service/core/agent_paths.h"

#include <mutex>

#include "platform/process.h"

namespace {
std::mutex g_mu;
std::string g_szOverride;
}  // namespace

std::string agent_ProgramDir() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_szOverride.empty()) return g_szOverride;
  }
  return pproc_ProgramDir();
}

void agent_SetProgramDirForTest(const std::string& dir) {
  std::lock_guard<std::mutex> g(g_mu);
  g_szOverride = dir;
}
