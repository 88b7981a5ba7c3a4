// Synchronisation objects: events, counting semaphores and recursive mutexes, in-process or
// named (visible to other processes through the runtime directory), all of one type
// `SyncObject` owned by a `SyncHandle`, and waits for one or for any of several of them.
//
// Contract:
// - Every call may be made from any thread. A handle must stay open while any thread waits on
//   its object or signals it (closing it then is undefined, as for every owner type).
// - Create calls write *out only on KST_OK. *pbExisted (optional) tells whether a named object
//   of that name was there already (for a mutex: another process holds it, or this process has
//   it open).
// - Waits never busy-poll in-process objects: they sleep on a condition variable. Objects that
//   another process can signal (every named kind) are checked again every
//   SYNC_POLL_SLICE_MS while the wait sleeps.
// Named objects on POSIX:
// - Named semaphore and named event: a semaphore shared between processes inside the file
//   "<runtime dir>/<name>.sem" (mode 0666: every account may post and wait), with its maximum
//   count and kind beside it. The object lives as long as its file, not as long as a process:
//   closing a handle (also the creator's) never removes the name, so a producer that keeps its
//   handle reaches the next owner that opens the name, across the owner's restarts; a count
//   left behind stays in the object. Creation and every release hold the lock file
//   "<runtime dir>/<name>.sem.lock" (0600, so no other account can take it and keep the owner
//   from making or signalling its names); an account that may not open it releases without it,
//   and the maximum then holds only as far as its releases do not race. Auto-reset event: value
//   0/1, one set wakes one waiter. Manual-reset event: value 0/1, waiters only look.
// - Named mutex: flock on "<runtime dir>/<name>.lock" (mode 0600; the file stays): only the
//   service's account (and root) can open it, so no other account can hold it; freed by the
//   system when the owning process dies (the next owner is not told it was abandoned).
//   Recursive for the owning thread; all handles of one name in one process share one owner
//   and count.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/status.h"

// Results of the waits, with the numbers Windows gives them.
constexpr uint32_t SYNC_WAIT_OBJECT_0 = 0x00000000u;  // + index of the object that was taken
constexpr uint32_t SYNC_WAIT_TIMEOUT = 258u;
constexpr uint32_t SYNC_WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t SYNC_INFINITE = 0xFFFFFFFFu;        // a time-out that never ends
constexpr size_t SYNC_MAXIMUM_WAIT_OBJECTS = 64;
constexpr uint32_t SYNC_POLL_SLICE_MS = 15;

// Failures of the signalling calls (ERROR_TOO_MANY_POSTS, ERROR_NOT_OWNER as HRESULTs).
constexpr KstStatus KST_E_TOO_MANY_POSTS = kst_status(0x8007012Au);
constexpr KstStatus KST_E_NOT_OWNER = kst_status(0x80070120u);

enum class SyncKind { Event, Semaphore, Mutex, NamedEvent, NamedSemaphore, NamedMutex };

struct SyncObject;  // opaque; defined by the backend
struct SyncObjectDeleter {
  void operator()(SyncObject* p) const;
};
// Owns one object; closing it (destruction or reset()) releases the object's resources.
using SyncHandle = std::unique_ptr<SyncObject, SyncObjectDeleter>;

// In-process objects. A semaphore needs nInitial <= nMax and nMax >= 1 (else
// KST_E_INVALID_ARG). A mutex created owned belongs to the calling thread, count 1.
KstStatus sync_CreateEvent(bool bManualReset, bool bInitialState, SyncHandle* out);
KstStatus sync_CreateSemaphore(uint32_t nInitial, uint32_t nMax, SyncHandle* out);
KstStatus sync_CreateMutex(bool bInitialOwner, SyncHandle* out);

// Named objects (name: prt_IsValidObjectName, else KST_E_INVALID_ARG). Create opens the
// existing object of that name when there is one: its count, state and (semaphore) maximum
// stay as they are and the initial values given here are ignored. An event's reset mode is
// the creator's; opening with another mode gives KST_E_INVALID_ARG.
KstStatus sync_CreateNamedEvent(const std::string& name, bool bManualReset, bool bInitialState,
                                SyncHandle* out, bool* pbExisted = nullptr);
KstStatus sync_CreateNamedSemaphore(const std::string& name, uint32_t nInitial, uint32_t nMax,
                                    SyncHandle* out, bool* pbExisted = nullptr);
// Owned at creation only when bInitialOwner and the mutex is free at once; when another
// process holds it the handle is still made (not owned) and *pbExisted is true.
KstStatus sync_CreateNamedMutex(const std::string& name, bool bInitialOwner, SyncHandle* out,
                                bool* pbExisted = nullptr);
// Open only: KST_E_NOT_FOUND when no such named object exists.
KstStatus sync_OpenNamedSemaphore(const std::string& name, SyncHandle* out);
KstStatus sync_OpenNamedEvent(const std::string& name, SyncHandle* out);

SyncKind sync_Kind(const SyncObject* obj);

// Events (in-process and named). KST_E_INVALID_ARG for another kind.
KstStatus sync_SetEvent(SyncObject* obj);
KstStatus sync_ResetEvent(SyncObject* obj);

// Adds n (>= 1) to the count. Beyond the maximum: KST_E_TOO_MANY_POSTS and nothing changes.
// *pnPrevious (optional) gets the count before, on KST_OK only. A named semaphore whose
// companion lock stays held by another process for over 2 s gives KST_E_BUSY.
KstStatus sync_ReleaseSemaphore(SyncObject* obj, uint32_t n = 1, uint32_t* pnPrevious = nullptr);

// Undoes one acquisition by the calling thread; KST_E_NOT_OWNER when it does not own it.
KstStatus sync_ReleaseMutex(SyncObject* obj);

// Waits until the object can be taken (event set, semaphore count > 0, mutex free or owned by
// the caller) and takes it: an auto-reset event is cleared, a count decremented, a mutex owned.
// SYNC_WAIT_OBJECT_0, SYNC_WAIT_TIMEOUT, or SYNC_WAIT_FAILED for a null object.
uint32_t sync_Wait(SyncObject* obj, uint32_t nTimeoutMs);

// Waits for any of 1..SYNC_MAXIMUM_WAIT_OBJECTS objects; returns SYNC_WAIT_OBJECT_0 + the
// lowest index that could be taken, and takes only that one. SYNC_WAIT_FAILED for an empty
// or oversized list or a null entry. A wait sleeps until one of its own objects changes (or,
// with a named object in the list, its next poll slice): signalling an object wakes only the
// waits that have it in their list.
uint32_t sync_WaitAny(std::span<SyncObject* const> objs, uint32_t nTimeoutMs);

// How many times, since the process started, a wait was woken (not by its time-out or poll
// slice) and found none of its objects available. For tests and footprint figures.
uint64_t sync_EmptyWakeups();
