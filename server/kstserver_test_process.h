// Test support: running the built kstserver program, for the tests that talk to it (the
// server's own exchange tests and the agent's end-to-end tests).
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/service.h"

// The options of a started kstserver: hidden; with `env` not empty, exactly that environment
// and a PATH.
inline PStartOptions kstservertest_Options(const std::vector<std::string>& env) {
  PStartOptions o;
  o.bHidden = true;
  if (!env.empty()) {
    o.bInheritEnvironment = false;
    o.environment.push_back(L"PATH=/usr/bin:/bin");
    for (const auto& e : env) o.environment.push_back(text_Utf8ToWide(e));
  }
  return o;
}

// Runs `exe args...` to its end (at most 60 s); its exit code, 999 when it could not be run.
inline uint32_t kstservertest_Run(const std::string& exe, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}) {
  std::vector<std::wstring> w{text_Utf8ToWide(exe)};
  for (const auto& a : args) w.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  PProcess p;
  uint32_t code = 999;
  if (pproc_BuildCommandLine(w, &cmd) != KST_OK || pproc_Start(cmd, kstservertest_Options(env), &p) != KST_OK)
    return code;
  if (pproc_Wait(p, 60000) != KST_OK) {
    kst_ignore(pproc_Terminate(p), "it did not end: 999 is the answer either way");
    return code;
  }
  if (pproc_GetExitCode(p, &code) != KST_OK) code = 999;
  return code;
}

// Whether process pid itself holds a TCP socket listening on `port`. A connection to the port
// cannot tell: another test's server may hold it while ours is still on its way to failing.
inline bool kstservertest_ListensOn(int pid, uint16_t port) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> listening;  // inodes of the listening sockets on the port
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) listening.insert(inode);
    }
  }
  if (listening.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(fd.path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0 && listening.count(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

// Waits until the started server listens on `port` itself (true), ends (false: the port is
// taken) or has not come up within timeoutMs (false, still running).
inline bool kstservertest_WaitListening(PProcess& proc, uint16_t port, uint32_t timeoutMs = 15000) {
  for (uint32_t waited = 0; waited < timeoutMs; waited += 50) {
    if (pproc_Wait(proc, 50) == KST_OK) return false;
    if (kstservertest_ListensOn(proc.nPid, port)) return true;
  }
  return false;
}

// Starts `exe run dir --port P extra...` on a free loopback port: P is *port first when
// bKeepPort and *port is set (a restart), else a random port in 20000-39999, up to 20 tries.
// A try serves once the started server itself listens on P and `serving` (when given) tells
// that it answers. True with *port and *proc set; false when no try served.
inline bool kstservertest_Start(const std::string& exe, const std::string& dir,
                                const std::vector<std::string>& extra,
                                const std::vector<std::string>& env, bool bKeepPort, uint16_t* port,
                                PProcess* proc, const std::function<bool()>& serving = {}) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!(bKeepPort && *port && attempt == 0)) *port = static_cast<uint16_t>(20000 + rng() % 20000);
    std::vector<std::wstring> w{text_Utf8ToWide(exe), L"run", text_Utf8ToWide(dir), L"--port",
                                std::to_wstring(*port)};
    for (const auto& a : extra) w.push_back(text_Utf8ToWide(a));
    std::wstring cmd;
    if (pproc_BuildCommandLine(w, &cmd) != KST_OK || pproc_Start(cmd, kstservertest_Options(env), proc) != KST_OK)
      return false;
    if (kstservertest_WaitListening(*proc, *port)) {
      if (!serving) return true;
      for (int i = 0; i < 100; ++i) {
        if (pproc_Wait(*proc, 0) == KST_OK) break;
        if (serving()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    kst_ignore(pproc_Terminate(*proc), "tear-down");
  }
  return false;
}

// How many packages of `type` the server counted from agent `guid` (`kstserver received`);
// -1 when the verb failed.
inline int kstservertest_Received(const std::string& exe, const std::string& dir,
                                  const std::string& guid, const std::string& type) {
  std::string out;
  int code = -1;
  if (psvc_RunCapture({exe, "received", dir, guid}, 60000, &out, &code) != KST_OK || code != 0) return -1;
  const std::string prefix = type + " count=";
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return 0;
}
