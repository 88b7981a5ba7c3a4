// Windows backend of platform/endpoint_channel.h: a named pipe "\\.\pipe\kstagent\<name>"
// (a KST_RUNTIME_DIR of its own adds a hash of that directory to the name), frames as on
// POSIX (magic, number, size, data), the peer's account from its token.
//
// The listener holds the one instance that waits for the next client; an accepted instance
// becomes the connection and a new one takes its place at once. The name lives as long as an
// instance does, so a listener that ends leaves any successor's name alone by itself.
#include "platform/endpoint_channel.h"

#include <cstring>

#include "platform/runtime_dir.h"
#include "platform/win32/endpoint_pipe.h"
#include "platform/win32/syscall_table.h"

namespace {

constexpr uint32_t kMagic = 0x4B435331u;   // "KCS1": guards against a stray writer
constexpr DWORD kBodyTimeoutMs = 2000;     // a begun frame must end within this
constexpr DWORD kConnectWaitMs = 2000;     // a client's wait while every instance is taken

void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t GetLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

PHandle own(HANDLE h) { return PHandle(reinterpret_cast<intptr_t>(h)); }

bool is_server_end(HANDLE h) {
  DWORD flags = 0;
  return ::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END);
}

void CloseListener(PChanListener& l) {
  l.hWake.reset();
  l.h.reset();
}

}  // namespace

PChanListener::PChanListener(PChanListener&& o) noexcept
    : h(std::move(o.h)), hWake(std::move(o.hWake)), path(std::move(o.path)), nDevice(o.nDevice), nInode(o.nInode) {
  o.path.clear();
}
PChanListener& PChanListener::operator=(PChanListener&& o) noexcept {
  if (this != &o) {
    CloseListener(*this);
    h = std::move(o.h);
    hWake = std::move(o.hWake);
    path = std::move(o.path);
    nDevice = o.nDevice;
    nInode = o.nInode;
    o.path.clear();
  }
  return *this;
}
PChanListener::~PChanListener() { CloseListener(*this); }

KstStatus pchan_PathOf(const std::string& name, std::string* out) {
  if (!out || !prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  *out = "\\\\.\\pipe\\kstagent\\" + pwin_NamespacePrefix(PrtScope::Agent) + name;
  return KST_OK;
}

KstStatus pchan_Listen(const std::string& name, PChanListener* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  KstStatus s = pchan_PathOf(name, &path);
  if (s != KST_OK) return s;
  HANDLE pipe = nullptr;
  s = pwin_PipeCreate(psys_Wide(path), true, &pipe);
  if (s != KST_OK) return s;
  PHandle instance = own(pipe);
  PHandle wake = own(::CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto-reset: one wake per set
  if (!wake.get()) return KST_E_FAIL;
  *out = PChanListener();
  out->h = std::move(instance);
  out->hWake = std::move(wake);
  out->path = path;
  return KST_OK;
}

KstStatus pchan_Accept(PChanListener& listener, uint32_t timeoutMs, PChanConn* out, PChanPeer* peer) {
  if (!out || listener.path.empty() || !listener.hWake.valid()) return KST_E_INVALID_ARG;
  if (!listener.h.valid()) {
    // The instance after the last accept could not be made then; try again.
    HANDLE pipe = nullptr;
    KstStatus s = pwin_PipeCreate(psys_Wide(listener.path), false, &pipe);
    if (s != KST_OK) return s;
    listener.h = own(pipe);
  }
  KstStatus s = pwin_PipeAwaitClient(psys_Handle(listener.h), psys_Handle(listener.hWake),
                                     timeoutMs == PCHAN_INFINITE ? INFINITE : timeoutMs);
  if (s != KST_OK) return s;
  *out = PChanConn();
  out->h = std::move(listener.h);
  HANDLE next = nullptr;
  if (pwin_PipeCreate(psys_Wide(listener.path), false, &next) == KST_OK) listener.h = own(next);
  if (peer && pchan_GetPeer(*out, peer) != KST_OK) *peer = PChanPeer();
  return KST_OK;
}

void pchan_WakeAccept(PChanListener& listener) {
  if (listener.hWake.valid()) ::SetEvent(psys_Handle(listener.hWake));
}

KstStatus pchan_Connect(const std::string& name, PChanConn* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  KstStatus s = pchan_PathOf(name, &path);
  if (s != KST_OK) return s;
  HANDLE h = nullptr;
  s = pwin_PipeOpen(psys_Wide(path), kConnectWaitMs, &h);
  if (s != KST_OK) return s == KST_E_ACCESS_DENIED ? s : KST_E_NOT_FOUND;
  *out = PChanConn();
  out->h = own(h);
  return KST_OK;
}

KstStatus pchan_GetPeer(const PChanConn& conn, PChanPeer* out) {
  if (!conn.h.valid() || !out) return KST_E_INVALID_ARG;
  HANDLE h = psys_Handle(conn.h);
  ULONG pid = 0;
  PChanPeer p;
  if (is_server_end(h)) {
    if (!::GetNamedPipeClientProcessId(h, &pid)) return psys_StatusFromWin32(::GetLastError());
    KstStatus s = pwin_PipeClientAccount(h, &p.nUid);
    if (s != KST_OK) return s;
  } else {
    // The server cannot be impersonated: its account comes from its process's token.
    if (!::GetNamedPipeServerProcessId(h, &pid)) return psys_StatusFromWin32(::GetLastError());
    PHandle proc = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE t = nullptr;
    if (!proc.get() || !::OpenProcessToken(psys_Handle(proc), TOKEN_QUERY, &t)) return KST_E_ACCESS_DENIED;
    PHandle tok = own(t);
    KstStatus s = pwin_TokenAccountNumber(t, &p.nUid);
    if (s != KST_OK) return s;
  }
  p.nPid = static_cast<int>(pid);
  *out = p;
  return KST_OK;
}

KstStatus pchan_Send(PChanConn& conn, uint32_t number, const void* data, uint32_t size, uint32_t timeoutMs) {
  if (!conn.h.valid() || size > PCHAN_MAX_DATA || (size && !data)) return KST_E_INVALID_ARG;
  if (pwin_IsShut(psys_Handle(conn.h))) return KST_E_NOT_FOUND;
  unsigned char frame[12 + PCHAN_MAX_DATA];
  PutLe32(frame, kMagic);
  PutLe32(frame + 4, number);
  PutLe32(frame + 8, size);
  if (size) std::memcpy(frame + 12, data, size);
  return pwin_PipeWrite(psys_Handle(conn.h), frame, 12 + size, timeoutMs == PCHAN_INFINITE ? INFINITE : timeoutMs);
}

KstStatus pchan_Receive(PChanConn& conn, uint32_t timeoutMs, uint32_t* number, std::string* data) {
  if (!conn.h.valid() || !number || !data) return KST_E_INVALID_ARG;
  HANDLE h = psys_Handle(conn.h);
  if (pwin_IsShut(h)) return KST_E_NOT_FOUND;
  unsigned char head[12];
  DWORD got = 0;
  KstStatus s = pwin_PipeReadSome(h, head, sizeof head, timeoutMs == PCHAN_INFINITE ? INFINITE : timeoutMs, &got);
  if (s != KST_OK) return s;
  bool gotAny = true;
  if (got < sizeof head) {
    s = pwin_PipeReadExact(h, head + got, DWORD(sizeof head - got), kBodyTimeoutMs, &gotAny);
    if (s != KST_OK) return KST_E_CORRUPT;
  }
  const uint32_t size = GetLe32(head + 8);
  if (GetLe32(head) != kMagic || size > PCHAN_MAX_DATA) return KST_E_CORRUPT;
  std::string body(size, '\0');
  if (size && pwin_PipeReadExact(h, body.data(), size, kBodyTimeoutMs, &gotAny) != KST_OK) return KST_E_CORRUPT;
  *number = GetLe32(head + 4);
  *data = std::move(body);
  return KST_OK;
}

void pchan_Shutdown(PChanConn& conn) {
  if (!conn.h.valid()) return;
  HANDLE h = psys_Handle(conn.h);
  // A server end is disconnected, so every later call fails; a client end is marked first,
  // so a call that begins after the cancel below fails as well.
  if (is_server_end(h)) ::DisconnectNamedPipe(h); else pwin_MarkShut(h, true);
  ::CancelIoEx(h, nullptr);
}

bool pchan_Readable(PChanConn& conn) {
  if (!conn.h.valid()) return false;
  if (pwin_IsShut(psys_Handle(conn.h))) return true;  // the end shows, as a close does
  DWORD avail = 0;
  if (!::PeekNamedPipe(psys_Handle(conn.h), nullptr, 0, nullptr, &avail, nullptr)) return true;  // the close waits
  return avail > 0;
}

uint32_t pchan_CurrentUid() { return pwin_CurrentAccountNumber(); }
