// The pipe and network objects, shared by the pipe*.cc and net.cc files only.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libs/spipe/site.h"
#include "libs/spipe/spipe.h"

struct QvNet {
  QVWQHANDLE workQueue = nullptr;
  CURLSH* share = nullptr;  // DNS and TLS session caches shared by the pipes
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// What one exchange works from: a copy of the options taken when it was started.
struct SpipeSnapshot {
  SpipeSite site;
  SpipeAgentConfig config;
  std::vector<uint8_t> privateKey;  // bare DER
  std::vector<uint8_t> agentKey;    // DER public key, derived from the private one
  std::vector<uint8_t> serverKey;   // empty: ask the callback (0x2008)
  std::string sGuid;
};

struct QvSpipe {
  QvNet* net = nullptr;
  QVWQHANDLE workQueue = nullptr;
  std::string sSpoolDir;

  std::mutex mu;  // guards the options, sLocalIp and the counters below
  bool bHasSite = false;
  SpipeSite site;
  SpipeAgentConfig config;
  QvSpipeCallback callback = nullptr;
  void* context = nullptr;
  std::vector<uint8_t> privateKey, agentKey, serverKey;
  std::string sGuid;
  void* listener = nullptr;
  std::string sLocalIp;

  bool bBusy = false;       // an exchange is under way (cleared just before its 0x2003)
  int nJobs = 0;            // posted jobs that have not returned yet
  bool bReleasing = false;
  std::condition_variable cvJobs;

  CURL* easy = nullptr;     // kept across exchanges so the connection is reused

  std::mutex pingMu;        // guards the wake-up replay memory
  std::deque<std::string> seenPings;
};

// Runs one exchange and returns its result; the job then delivers 0x2003 itself.
KstStatus spipe_RunExchange(QvSpipe* pipe, const SpipeSnapshot& snap, QvSpipeCallback cb,
                            void* ctx);
// The listener's package handler (option 0x200).
int32_t spipe_OnWakeUp(void* ctx, const uint8_t* data, size_t n);
