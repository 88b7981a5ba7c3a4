// The pipe and network objects, shared by the pipe*.cc and net.cc files only.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/sign/sign.h"
#include "libs/spipe/pipe_channel.h"
#include "libs/spipe/pipe_transport.h"
#include "libs/spipe/pipe_worker.h"
#include "libs/spipe/site.h"
#include "libs/spipe/spipe.h"

// The transport's shared state (caches of names and TLS sessions) belongs to its backend.
struct SpipeNetShared;
struct QvNet {
  QVWQHANDLE workQueue = nullptr;
  SpipeNetShared* shared = nullptr;
};

// Keys in their loaded forms, decoded once when the option is given and shared with the
// exchanges that use them (an exchange keeps the keys it started with).
using SpipePrivateKey = std::shared_ptr<QrvPrivateKey>;
using SpipePublicKey = std::shared_ptr<QrvPublicKey>;

// What one exchange works from: a copy of the options taken when it was started.
struct SpipeSnapshot {
  SpipeSite site;
  SpipeAgentConfig config;
  SpipePrivateKey agentKey;
  std::vector<uint8_t> agentKeyDer;  // DER public key, derived from the private one
  SpipePublicKey serverKey;          // null: ask the callback (0x2008)
  std::string sServerPin;            // the pin of serverKey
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
  std::vector<uint8_t> privateKeyBuffer;  // option 0x10 as given, to tell a change
  SpipePrivateKey agentKey;
  std::vector<uint8_t> agentKeyDer;
  std::vector<uint8_t> serverKeyDer;      // option 0x20
  SpipePublicKey serverKey;
  std::string sServerPin;
  std::string sGuid;
  void* listener = nullptr;
  std::string sLocalIp;

  bool bBusy = false;       // an exchange is under way (cleared just before its 0x2003)
  int nJobs = 0;            // posted jobs that have not returned yet
  bool bReleasing = false;
  std::condition_variable cvJobs;

  SpipeConn* conn = nullptr;  // kept across exchanges so the connection is reused
  SpipeWorker transfer;       // runs the transport while the exchange streams the packages

  // A stop of the work queue or a release ends the running transfer (spipe_Abort).
  std::atomic<bool> bAbort{false};
  std::mutex abortMu;       // guards the running exchange's channels
  SpipeChannel* pUp = nullptr;
  SpipeChannel* pDown = nullptr;

  std::mutex pingMu;        // guards the wake-up replay memory and the live ping spools
  std::deque<std::string> seenPings;
  std::set<std::string> livePingSpools;
};

// Runs one exchange and returns its result; the job then delivers 0x2003 itself.
KstStatus spipe_RunExchange(QvSpipe* pipe, const SpipeSnapshot& snap, QvSpipeCallback cb,
                            void* ctx);
// The listener's package handler (option 0x200).
int32_t spipe_OnWakeUp(void* ctx, const uint8_t* data, size_t n);
// Ends the running exchange's transfer at once (it delivers its 0x2003 with KST_SP_E_CONNECT)
// and every later one until the next SendAndReceive posts a job.
void spipe_Abort(QvSpipe* pipe);
// Removes what the pipe's spool folder holds, but for the spools of running wake-ups:
// received files left by an exchange that ended, or by a process that was killed.
void spipe_SweepSpool(QvSpipe* pipe);
