// Private to the Windows backend: what the endpoints and the message channel share. Named
// pipes with overlapped I/O and deadlines, the security descriptor that lets every local
// account connect but only the owner, LocalSystem and administrators make instances, and the
// 32-bit account numbers that platform/endpoint_channel.h reports for Windows accounts.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/runtime_dir.h"

// Account numbers. Windows names accounts by SID; the contract's number is this process's
// own: 0 for LocalSystem, else one number per SID (from 1000 up) kept for the process's life,
// so the same SID always gives the same number and different SIDs different ones.
uint32_t pwin_AccountNumberOfSid(PSID sid);
// This process's account (0 only when it runs as LocalSystem).
uint32_t pwin_CurrentAccountNumber();
// The account of a token as a peer: its user's number; 0 ("root") also for another account
// that holds the administrators' group enabled (an elevated administrator).
KstStatus pwin_TokenAccountNumber(HANDLE token, uint32_t* out);
// The account of the client on the server end of a connected pipe, as the system vouches for
// it (the client's token, by impersonation).
KstStatus pwin_PipeClientAccount(HANDLE serverEnd, uint32_t* out);

// "" under the scope's default directory, else "kst-<hash of the directory>-": names made with
// it keep runs with a KST_RUNTIME_DIR (or KST_USER_RUNTIME_DIR) of their own apart.
std::string pwin_NamespacePrefix(PrtScope scope);
// 16 hex digits naming a text (FNV-1a).
std::string pwin_HashHex(const std::string& text);

// A new instance of the pipe `path`, overlapped, byte mode, local clients only. bFirst: fails
// with KST_E_EXISTS when the name is taken already.
KstStatus pwin_PipeCreate(const std::wstring& path, bool bFirst, HANDLE* out);
// Opens the pipe as a client, overlapped; a busy pipe is waited for at most waitMs.
// KST_E_NOT_FOUND when no process serves it.
KstStatus pwin_PipeOpen(const std::wstring& path, DWORD waitMs, HANDLE* out);

// Waits at most timeoutMs (INFINITE: no limit) for a client on the instance, or for `wake`
// (optional, an event). KST_OK: connected; KST_E_TIMEOUT: time-out or woken.
KstStatus pwin_PipeAwaitClient(HANDLE pipe, HANDLE wake, DWORD timeoutMs);
// One read of at most n bytes, waiting at most timeoutMs for the first. KST_OK with *got > 0;
// KST_E_TIMEOUT; KST_E_NOT_FOUND when the other end closed (or this end was shut down).
KstStatus pwin_PipeReadSome(HANDLE h, void* buf, DWORD n, DWORD timeoutMs, DWORD* got);
// Reads exactly n bytes before the deadline of timeoutMs. *gotAny tells whether some came.
KstStatus pwin_PipeReadExact(HANDLE h, void* buf, DWORD n, DWORD timeoutMs, bool* gotAny);
// Writes all n bytes within timeoutMs: KST_E_TIMEOUT (part may be written), KST_E_NOT_FOUND
// when the other end is gone or this end was shut down.
KstStatus pwin_PipeWrite(HANDLE h, const void* buf, DWORD n, DWORD timeoutMs);

// Client ends that were shut down (the system cannot half-close a client end): every later
// operation on one fails as if the other end had closed, and one that began just as the mark
// was set cancels itself. Every pipe handle made here starts unmarked (a closed handle's value
// may come back).
void pwin_MarkShut(HANDLE h, bool bShut);
bool pwin_IsShut(HANDLE h);
