// qrvsp32's secure pipe and qvnif32's network object: one pipe carries the agent's exchanges
// with its management server over HTTPS, pinning the server's public key, signing
// the agent's package and verifying every server package before the agent's callback sees it.
// Wire protocol: docs/exchange.md.
//
// Threads: Init, SetOption and Release come from the agent's controlling threads (not from the
// callback, except SendAndReceive, which the callback may call while handling 0x2003). The
// callback runs on a work-queue thread for exchanges and on a listener thread for wake-ups.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/status.h"
#include "libs/comn/workqueue.h"
#include "libs/spipe/package.h"

struct QvNet;
struct QvSpipe;

// ---- qvnif32: the network object ------------------------------------------------------------
// Holds the process's HTTPS client state shared by pipes (library set-up, DNS and TLS session
// caches). *net is null on failure. workQueue is kept for the pipe and may not be null.
KstStatus qvNET_Create(QvNet** net, QVWQHANDLE workQueue);
// Frees the object; every pipe made on it must be released first. Null is allowed.
void qvNET_Release(QvNet* net);

// ---- The callback ---------------------------------------------------------------------------
// callback(context, message, reserved, data): context is option 8's value, reserved is 0.
using QvSpipeCallback = int32_t (*)(void* context, uint32_t message, uintptr_t reserved,
                                    uintptr_t data);

// data: SpkgPackage** of an empty outgoing package. Answer 0 when filled, 0x80000008 when
// nothing is to be sent (the exchange then still asks the server for its packages).
constexpr uint32_t QVSPIPE_MSG_GET_PACKAGE = 0x2001;
// data: the exchange's result (a value): KST_SP_SUCCESS or a failure code. Exactly once per
// SendAndReceive, also when the call fails.
constexpr uint32_t QVSPIPE_MSG_CONNECTION_CLOSED = 0x2003;
// data: SpkgPackage** of a verified server package. Answer 0 to accept, 0x80000008 to refuse.
constexpr uint32_t QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK = 0x2004;
// data: QvSpipeKeyRequest*. Asked when option 0x20 was never given; answer 0 with the key.
constexpr uint32_t QVSPIPE_MSG_GET_SERVER_KEY = 0x2008;
struct QvSpipeKeyRequest {
  uint8_t* pBuffer;  // room for the DER public key
  uint32_t nSize;    // in: room in bytes; out: bytes of the key
};

// ---- Options --------------------------------------------------------------------------------
constexpr uint32_t QVSPIPE_OPT_SITE_INFO = 0x1;      // SiteInfo.ini text, 8-bit, size = length + 1
constexpr uint32_t QVSPIPE_OPT_AGENT_CONFIG = 0x2;   // Agent.ini text, 8-bit, size = length + 1
constexpr uint32_t QVSPIPE_OPT_CALLBACK = 0x4;       // value = QvSpipeCallback, size 0
constexpr uint32_t QVSPIPE_OPT_CONTEXT = 0x8;        // value = the context pointer, size 0
constexpr uint32_t QVSPIPE_OPT_PRIVATE_KEY = 0x10;   // agent key buffer (bare or protected DER)
constexpr uint32_t QVSPIPE_OPT_SERVER_KEY = 0x20;    // server's DER SubjectPublicKeyInfo
constexpr uint32_t QVSPIPE_OPT_AGENT_GUID = 0x40;    // 8-bit text, size = length + 1
constexpr uint32_t QVSPIPE_OPT_HTTP_LISTENER = 0x200;  // the qvhttp32 listener handle, size 0

// ---- The pipe -------------------------------------------------------------------------------
// Makes a pipe on net and workQueue; archiveDir (8-bit) holds the pipe's spool of received
// files ("<archiveDir>/spool", made when needed). *pipe is null on failure.
KstStatus qvSPIPE_Init(QvNet* net, QVWQHANDLE workQueue, const char* archiveDir, QvSpipe** pipe);

// Copies the value (texts and keys are copied; the callback, context and listener are kept as
// given). KST_E_INVALID_ARG for an unknown option, a bad size, a site list without a usable
// server, a key that does not load or a GUID that is empty or over 999 bytes. Options take
// effect from the next exchange; a running one keeps what it started with.
KstStatus qvSPIPE_SetOption(QvSpipe* pipe, uint32_t option, const void* value, uint32_t size);

// flags must be 1. Posts one exchange to the work queue and returns 0; the exchange ends with
// exactly one 0x2003. When it cannot start (no callback, a running exchange, the queue refuses
// the job, missing site list, GUID or keys) it returns a negative code and, when a callback is
// set, delivers 0x2003 with KST_E_FAIL on the calling thread before returning - so the agent
// clears its busy flag on every path. Only with bad arguments (null pipe, flags != 1, no
// callback) is no 0x2003 delivered.
KstStatus qvSPIPE_SendAndReceive(QvSpipe* pipe, uint32_t flags);

// The local address of the last connection to the server, as dotted text. KST_E_NOT_FOUND
// before the first connection; KST_E_MORE_DATA when size is too small (buffer then empty).
KstStatus qvSPIPE_GetLocalIPAddress(QvSpipe* pipe, char* buffer, uint32_t size);

// Ends a running exchange at once (it still delivers its 0x2003) and waits for it, removes the
// wake-up handler from the listener and frees the pipe. Must not be called from the callback.
// Null is allowed.
KstStatus qvSPIPE_Release(QvSpipe* pipe);
