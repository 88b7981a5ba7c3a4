// Locked lists: doubly linked (qvSLL2_* / qvLL2_*) and singly linked (qvSLL_* / qvLL_*) lists
// of the caller's records, each list guarded by its own recursive mutex.
//
// A node is the caller's record whose FIRST field is the library's link (qvLL2_Link for the
// doubly linked lists, qvLL_Link for the singly linked ones); the record must be standard
// layout, so that a node pointer and a record pointer are the same address. The calls take
// and give nodes as void*: `auto* rec = static_cast<Rec*>(qvSLL2_XGetHead(list, 1, 1));`.
// The list never allocates, copies or frees records: the caller frees every record it takes
// out, and records still linked when a list is released are simply forgotten.
//
// Locking. The lock is re-entrant on one thread: a thread that holds it may take it again,
// and must release it as often as it took it.
//  - Calls that take the list (XGetHead with lock, XInsert, XInsertHead, XInsertTail,
//    XRemoveHead, IsEmpty, Lock) take the lock themselves for their own work, so they are safe
//    with or without the caller holding it; only XGetHead(list, 1, ...) and Lock keep it.
//  - Calls that take only a node (XGetNext, XGetPrev, XRemove, XIsEnd) cannot find the list's
//    lock: the caller must hold it (a walk: XGetHead(list, 1, 1) ... qvSLL2_LockRelease(list)).
//  - Release must not be called while another thread uses the list.
// End of list: XGetHead of an empty list, XGetNext of the last node and XGetPrev of the first
// give none (nullptr); qvLL2_XIsEnd(node) is true exactly for that value.
#pragma once
#include <cstddef>

#include "common/status.h"

// The two-pointer link that starts every record of a doubly linked list. Owned by the list
// while the record is linked; the caller must not touch it.
struct qvLL2_Link {
  qvLL2_Link* pNext;
  qvLL2_Link* pPrev;
};

// The link that starts every record of a singly linked list.
struct qvLL_Link {
  qvLL_Link* pNext;
};

struct qvSLL2_List;  // opaque
struct qvSLL_List;   // opaque
using qvSLL2 = qvSLL2_List*;
using qvSLL = qvSLL_List*;

// ---- Doubly linked locked lists ----

// Makes an empty list into *list. KST_OK; KST_E_INVALID_ARG for a null address; KST_E_FAIL
// when there is no memory (*list is then null).
KstStatus qvSLL2_Create(qvSLL2* list);
// Frees the list itself (not its records). A null list is ignored. The caller clears its handle.
void qvSLL2_Release(qvSLL2 list);

// The first node, or none when the list is empty. bLock nonzero keeps the list's lock for the
// caller (end the walk with qvSLL2_LockRelease); bWait nonzero waits for the lock, 0 tries once
// and gives none, without the lock, when another thread holds it. bLock 0: no lock is taken,
// the caller must already hold it.
void* qvSLL2_XGetHead(qvSLL2 list, int bLock, int bWait);
// Takes the lock (waits). For callers that insert or remove without a walk.
void qvSLL2_Lock(qvSLL2 list);
// Releases the lock once.
void qvSLL2_LockRelease(qvSLL2 list);

// True (nonzero) when the list has no node. Takes the lock for the test.
int qvSLL2_IsEmpty(qvSLL2 list);
// Puts `node` at the end. A null node is ignored.
void qvSLL2_XInsertTail(qvSLL2 list, void* node);
// Puts `node` at the front. A null node is ignored.
void qvSLL2_XInsertHead(qvSLL2 list, void* node);
// Takes the first node out and gives it, or none when the list is empty.
void* qvSLL2_XRemoveHead(qvSLL2 list);

// Puts `newNode` before `node` (a node of this list); a null `node` (the end) appends.
void qvLL2_XInsert(qvSLL2 list, void* node, void* newNode);
// Next and previous node, none at either end. Caller holds the lock.
void* qvLL2_XGetNext(void* node);
void* qvLL2_XGetPrev(void* node);
// Nonzero when `node` is the end of the list (none).
int qvLL2_XIsEnd(const void* node);
// Takes `node` out of whatever list holds it; caller holds that list's lock. A walk that
// removes takes the next node first: `next = qvLL2_XGetNext(n); qvLL2_XRemove(n);`.
void qvLL2_XRemove(void* node);

// ---- Singly linked locked lists (same rules; no backward step) ----

KstStatus qvSLL_Create(qvSLL* list);
void qvSLL_Release(qvSLL list);
void* qvSLL_XGetHead(qvSLL list, int bLock, int bWait);
void qvSLL_Lock(qvSLL list);
void qvSLL_LockRelease(qvSLL list);
int qvSLL_IsEmpty(qvSLL list);
void qvSLL_XInsertHead(qvSLL list, void* node);
void qvSLL_XInsertTail(qvSLL list, void* node);
void* qvSLL_XRemoveHead(qvSLL list);
// Takes `node` out of the list (a walk from the head; takes the lock). Nonzero when it was there.
int qvSLL_XRemove(qvSLL list, void* node);
// Number of nodes (a walk; takes the lock).
size_t qvSLL_Count(qvSLL list);

void* qvLL_XGetNext(void* node);
int qvLL_XIsEnd(const void* node);
