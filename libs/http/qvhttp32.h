// qvhttp32: the agent's small HTTP wake-up listener. It serves the files of one document
// folder read-only by GET/HEAD and hands package bodies POSTed to "/ping" to a handler that the
// secure pipe registers. The service reaches it only through the five calls of the ordinal
// table; the two plain functions at the end are for the pipe library and for tests.
//
// Threads: create, start, stop and release come from one controlling thread. The package
// handler may be (un)registered from any thread. Requests are served on the listener's own
// threads, and the package handler runs there.
#pragma once
#include <cstddef>
#include <cstdint>

// The five calls, by ordinal. Every call returns a signed 32-bit status, negative on failure.
//
// 1 create(phServer, pNetwork, pWorkQueue, nFlags, pszDocFolder, nReserved1, nReserved2,
//          nThreads): makes a stopped listener and stores it in *phServer (*phServer is
//          untouched on failure). pNetwork and pWorkQueue are kept opaque; nFlags and both
//          reserved values must be 0; pszDocFolder is the folder served (8-bit text, at most
//          259 bytes, need not exist yet); nThreads (1..16) is how many threads serve requests.
// 2 start(hServer, nFamily, nSockType, nProtocol, pszAddress, nPort, nMaxConnections, nFlags):
//          binds pszAddress:nPort and starts serving. nFamily 2 (IPv4), nSockType 1 (stream),
//          nProtocol 0 or 6 (TCP); pszAddress dotted-quad text; nPort 0..65535 (0: any free
//          port, see qvhttp_GetBoundPort); nMaxConnections 1..1024 connections open at once,
//          not below nThreads; nFlags 0. Fails when the listener already runs or the address
//          cannot be bound (port in use).
// 3 release(hServer): stops the listener when it runs, then frees it.
// 4 stop(hServer): stops a running listener and waits for its threads; 0 when it did not run.
//          It can be started again afterwards.
// 5 set option(hServer, nOption, pValue, nSize): QVHTTP_OPT_* below; unknown options and
//          wrong sizes are refused. Options may be set while the listener runs.
extern "C" {
typedef int32_t (*QvHttpCreateFn)(void** phServer, void* pNetwork, void* pWorkQueue,
                                  uint32_t nFlags, const char* pszDocFolder, uint32_t nReserved1,
                                  uint32_t nReserved2, uint32_t nThreads);
typedef int32_t (*QvHttpStartFn)(void* hServer, int32_t nFamily, int32_t nSockType,
                                 int32_t nProtocol, const char* pszAddress, int32_t nPort,
                                 int32_t nMaxConnections, uint32_t nFlags);
typedef int32_t (*QvHttpReleaseFn)(void* hServer);
typedef int32_t (*QvHttpStopFn)(void* hServer);
typedef int32_t (*QvHttpSetOptionFn)(void* hServer, uint32_t nOption, const void* pValue,
                                     uint32_t nSize);

// A generic entry of the table: cast to the typed pointer of its ordinal before calling.
typedef void (*QvHttpProc)(void);

// QVHTTP_ORDINAL_COUNT entries; entry 0 is null, entries 1..5 are the calls above.
const QvHttpProc* qvhttp32_GetOrdinals(void);
}

constexpr int QVHTTP_ORDINAL_CREATE = 1;
constexpr int QVHTTP_ORDINAL_START = 2;
constexpr int QVHTTP_ORDINAL_RELEASE = 3;
constexpr int QVHTTP_ORDINAL_STOP = 4;
constexpr int QVHTTP_ORDINAL_SET_OPTION = 5;
constexpr int QVHTTP_ORDINAL_COUNT = 6;

// Option 3, 32-bit 0 or 1: accept packages POSTed to QVHTTP_PING_PATH (1) or serve GET/HEAD
// only (0, the default).
constexpr uint32_t QVHTTP_OPT_ACCEPT_PACKAGES = 3;
// Option 4, 32-bit 1..16 MiB: the largest package body accepted; larger ones get 413.
constexpr uint32_t QVHTTP_OPT_MAX_PACKAGE_SIZE = 4;
constexpr uint32_t QVHTTP_DEFAULT_MAX_PACKAGE = 64 * 1024;
constexpr uint32_t QVHTTP_LIMIT_MAX_PACKAGE = 16 * 1024 * 1024;

// Option 5, 32-bit 1..600 seconds: the time a request's headers may take to arrive (from the
// connection's start, or after the idle time a kept connection may wait), and then its body;
// a connection that overruns is cut off. Default 10.
constexpr uint32_t QVHTTP_OPT_REQUEST_SECONDS = 5;
constexpr uint32_t QVHTTP_DEFAULT_REQUEST_SECONDS = 10;
constexpr uint32_t QVHTTP_LIMIT_REQUEST_SECONDS = 600;

constexpr const char* QVHTTP_PING_PATH = "/ping";

// Verifies and delivers one POSTed package; >= 0 accepted (200), negative refused (403).
// Runs on a listener thread, possibly on two at once when nThreads > 1; `data` is valid for
// the call only. It must not call qvhttp_SetPackageHandler.
using QvHttpPackageHandler = int32_t (*)(void* ctx, const uint8_t* data, size_t n);

// Registers the handler (null removes it; without one, packages get 503). When it returns,
// no call to the handler it replaced is still running, so the old ctx may be freed.
int32_t qvhttp_SetPackageHandler(void* hServer, QvHttpPackageHandler fn, void* ctx);

// The port the running listener is bound to (useful after a start on port 0). On failure
// (not running) *pnPort is 0.
int32_t qvhttp_GetBoundPort(void* hServer, uint16_t* pnPort);
