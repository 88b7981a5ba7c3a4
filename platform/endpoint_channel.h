// Message sockets: a named listening stream socket "<runtime dir>/<name>.sock" (open to every
// account; the listener checks each peer's account itself) and connections that carry framed
// messages: a 32-bit number, a 32-bit size and at most PCHAN_MAX_DATA bytes of data.
// Frames are little-endian on the wire. Owners close their socket; a listener also removes its
// file. One connection is used by one reading thread and one writing thread at most; calls on
// different objects may come from any thread. No call throws.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/handle.h"

constexpr uint32_t PCHAN_MAX_DATA = 10000;

// A listener removes its socket file only while the file is still the one it bound (device
// and inode), so a process that ends after another took the name over leaves the new file.
struct PChanListener {
  PHandle h;
  PHandle hWake;  // makes a waiting pchan_Accept return (pchan_WakeAccept)
  std::string path;
  uint64_t nDevice = 0, nInode = 0;
  PChanListener() = default;
  PChanListener(PChanListener&& o) noexcept;
  PChanListener& operator=(PChanListener&& o) noexcept;
  PChanListener(const PChanListener&) = delete;
  PChanListener& operator=(const PChanListener&) = delete;
  ~PChanListener();
};

struct PChanConn {
  PHandle h;
};

// The account and process of a connection's other end, as the system vouches for them.
struct PChanPeer {
  uint32_t nUid = 0xFFFFFFFFu;
  int nPid = 0;
};

// The socket path of `name` in the runtime directory (prt_IsValidObjectName, else
// KST_E_INVALID_ARG).
KstStatus pchan_PathOf(const std::string& name, std::string* out);

// Listens on `name`. A socket file that no process accepts on any more is replaced;
// KST_E_EXISTS when another listener accepts there. *out holds nothing on failure.
KstStatus pchan_Listen(const std::string& name, PChanListener* out);

constexpr uint32_t PCHAN_INFINITE = 0xFFFFFFFFu;  // a wait without time-out

// Waits at most timeoutMs (PCHAN_INFINITE: no limit) for a connection. KST_E_TIMEOUT when none
// came or pchan_WakeAccept was called (from any thread; a wake before the wait ends the next
// wait at once). *peer (optional)
// gets the peer's account and process.
KstStatus pchan_Accept(PChanListener& listener, uint32_t timeoutMs, PChanConn* out,
                       PChanPeer* peer);

void pchan_WakeAccept(PChanListener& listener);

// Connects to `name`. KST_E_NOT_FOUND when no process listens there.
KstStatus pchan_Connect(const std::string& name, PChanConn* out);

// The peer of a connected socket (either side).
KstStatus pchan_GetPeer(const PChanConn& conn, PChanPeer* out);

// Sends one frame; a peer that takes nothing for timeoutMs gives KST_E_TIMEOUT (the frame may
// then be cut, so the caller drops the connection). KST_E_INVALID_ARG for size > PCHAN_MAX_DATA.
KstStatus pchan_Send(PChanConn& conn, uint32_t number, const void* data, uint32_t size,
                     uint32_t timeoutMs);

// Receives one frame, waiting at most timeoutMs (PCHAN_INFINITE: no limit) for it to begin. KST_E_TIMEOUT when none began;
// KST_E_NOT_FOUND when the peer closed; KST_E_CORRUPT for a frame over PCHAN_MAX_DATA or one
// that stops half-way. *number and *data are written only on KST_OK.
KstStatus pchan_Receive(PChanConn& conn, uint32_t timeoutMs, uint32_t* number, std::string* data);

// Ends both directions of a connection without closing it: a thread waiting in pchan_Send or
// pchan_Receive on it returns at once with a failure, and so does every later call. Any thread
// may call it while others use the connection; the owner still closes it.
void pchan_Shutdown(PChanConn& conn);

// Whether a frame (or the peer's close) waits to be read, without waiting.
bool pchan_Readable(PChanConn& conn);

// The account this process runs as.
uint32_t pchan_CurrentUid();
