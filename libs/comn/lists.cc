// Locked lists. A doubly linked list is a ring through an anchor link inside the list object;
// every pointer TO the anchor carries bit 0 set, so that a node-only call (XGetNext, XRemove)
// can tell the anchor from a record without knowing the list. Links are pointer-aligned, so
// bit 0 of a real link address is always clear.
#include "libs/comn/lists.h"

#include <cstdint>
#include <mutex>
#include <new>

// The first and last nodes hold the anchor's address, so this object must stay where it was
// allocated. The mutex is recursive because calls that lock for themselves may run on a thread
// already holding the lock from XGetHead or Lock.
struct qvSLL2_List {
  qvLL2_Link anchor;  // anchor.pNext = first node, anchor.pPrev = last node (tagged when empty)
  std::recursive_mutex lock;
};

// Head and tail are both null or both set, and the tail's pNext is null; every insertion and
// removal below keeps this.
struct qvSLL_List {
  qvLL_Link* pHead = nullptr;
  qvLL_Link* pTail = nullptr;
  std::recursive_mutex lock;
};

namespace {

// An anchor at 0x1000 is stored as 0x1001. Such a pointer must pass through Untag before it is
// dereferenced.
qvLL2_Link* Tag(qvLL2_Link* anchor) {
  return reinterpret_cast<qvLL2_Link*>(reinterpret_cast<uintptr_t>(anchor) | 1u);
}
bool IsTagged(const qvLL2_Link* p) { return (reinterpret_cast<uintptr_t>(p) & 1u) != 0; }
// Leaves a plain node address unchanged, so callers need not test which kind they hold.
qvLL2_Link* Untag(qvLL2_Link* p) {
  return reinterpret_cast<qvLL2_Link*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{1});
}
// A neighbour as the caller sees it: the anchor is the end (none).
void* Visible(qvLL2_Link* p) { return IsTagged(p) ? nullptr : p; }

bool Empty(const qvSLL2_List* l) { return IsTagged(l->anchor.pNext); }

// Links `n` between `prev` and `next` (either may be the tagged anchor).
void LinkBetween(qvLL2_Link* n, qvLL2_Link* prev, qvLL2_Link* next) {
  n->pPrev = prev;
  n->pNext = next;
  // In an empty list both neighbours are the anchor, so these two writes set its pNext and pPrev
  // to `n`, with no separate case for the first node.
  Untag(prev)->pNext = n;
  Untag(next)->pPrev = n;
}

}  // namespace

// ---- doubly linked ----

KstStatus qvSLL2_Create(qvSLL2* list) {
  if (!list) return KST_E_INVALID_ARG;
  *list = nullptr;
  auto* l = new (std::nothrow) qvSLL2_List;
  if (!l) return KST_E_FAIL;
  // An empty list is a ring of the anchor alone, tagged in both directions; Empty and LinkBetween
  // rely on that.
  l->anchor.pNext = Tag(&l->anchor);
  l->anchor.pPrev = Tag(&l->anchor);
  *list = l;
  return KST_OK;
}

// The lock must not be held at this point. Records left linked still point at the freed anchor, so
// they must not be walked or given to XRemove; inserting them into another list overwrites both
// links.
void qvSLL2_Release(qvSLL2 list) { delete list; }

// An empty list gives nullptr after the lock has been taken, so a waiting caller must release it
// even when there is nothing to walk.
void* qvSLL2_XGetHead(qvSLL2 list, int bLock, int bWait) {
  if (!list) return nullptr;
  if (bLock) {
    if (bWait) {
      list->lock.lock();
    } else if (!list->lock.try_lock()) {
      // The lock was not obtained, so the caller must not release it.
      return nullptr;
    }
  }
  return Visible(list->anchor.pNext);
}

void qvSLL2_Lock(qvSLL2 list) {
  if (list) list->lock.lock();
}

void qvSLL2_LockRelease(qvSLL2 list) {
  if (list) list->lock.unlock();
}

// Unless the caller holds the lock, another thread may change the answer as soon as this returns.
int qvSLL2_IsEmpty(qvSLL2 list) {
  if (!list) return 1;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  return Empty(list) ? 1 : 0;
}

void qvSLL2_XInsertTail(qvSLL2 list, void* node) { qvLL2_XInsert(list, nullptr, node); }

void qvSLL2_XInsertHead(qvSLL2 list, void* node) {
  if (!list || !node) return;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  LinkBetween(static_cast<qvLL2_Link*>(node), Tag(&list->anchor), list->anchor.pNext);
}

void* qvSLL2_XRemoveHead(qvSLL2 list) {
  if (!list) return nullptr;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  // Without this test the tagged anchor pointer would go to XRemove as if it were a record.
  if (Empty(list)) return nullptr;
  qvLL2_Link* head = list->anchor.pNext;
  qvLL2_XRemove(head);
  return head;
}

// `newNode` must not be linked anywhere, as its old neighbours would keep pointing at it. With 0,
// 1, 3 linked, putting 2 before 3 takes 1 from 3's pPrev and links 2 between them. Before the
// first node, that pPrev is the tagged anchor, so the anchor's pNext is updated.
void qvLL2_XInsert(qvSLL2 list, void* node, void* newNode) {
  if (!list || !newNode) return;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  auto* n = static_cast<qvLL2_Link*>(newNode);
  if (!node) {
    LinkBetween(n, list->anchor.pPrev, Tag(&list->anchor));
  } else {
    auto* before = static_cast<qvLL2_Link*>(node);
    LinkBetween(n, before->pPrev, before);
  }
}

void* qvLL2_XGetNext(void* node) {
  return node ? Visible(static_cast<qvLL2_Link*>(node)->pNext) : nullptr;
}

void* qvLL2_XGetPrev(void* node) {
  return node ? Visible(static_cast<qvLL2_Link*>(node)->pPrev) : nullptr;
}

int qvLL2_XIsEnd(const void* node) { return node == nullptr ? 1 : 0; }

void qvLL2_XRemove(void* node) {
  if (!node) return;
  auto* n = static_cast<qvLL2_Link*>(node);
  // Null links mark a record as unlinked, so a record that was never inserted needs both set to
  // null before it may come here.
  if (!n->pNext || !n->pPrev) return;  // not linked (already removed)
  // Only the address written through is untagged; the stored value keeps its tag. Removing the
  // sole node thus puts the tagged anchor back into the anchor's own links, which makes the list
  // empty again.
  Untag(n->pPrev)->pNext = n->pNext;
  Untag(n->pNext)->pPrev = n->pPrev;
  n->pNext = nullptr;
  n->pPrev = nullptr;
}

// ---- singly linked ----

KstStatus qvSLL_Create(qvSLL* list) {
  if (!list) return KST_E_INVALID_ARG;
  *list = new (std::nothrow) qvSLL_List;
  return *list ? KST_OK : KST_E_FAIL;
}

void qvSLL_Release(qvSLL list) { delete list; }

void* qvSLL_XGetHead(qvSLL list, int bLock, int bWait) {
  if (!list) return nullptr;
  if (bLock) {
    if (bWait) {
      list->lock.lock();
    } else if (!list->lock.try_lock()) {
      return nullptr;
    }
  }
  return list->pHead;
}

void qvSLL_Lock(qvSLL list) {
  if (list) list->lock.lock();
}

void qvSLL_LockRelease(qvSLL list) {
  if (list) list->lock.unlock();
}

int qvSLL_IsEmpty(qvSLL list) {
  if (!list) return 1;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  return list->pHead ? 0 : 1;
}

void qvSLL_XInsertHead(qvSLL list, void* node) {
  if (!list || !node) return;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  auto* n = static_cast<qvLL_Link*>(node);
  n->pNext = list->pHead;
  list->pHead = n;
  if (!list->pTail) list->pTail = n;
}

void qvSLL_XInsertTail(qvSLL list, void* node) {
  if (!list || !node) return;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  auto* n = static_cast<qvLL_Link*>(node);
  // The node may carry an old link; as the new tail it must end every walk.
  n->pNext = nullptr;
  if (list->pTail) {
    list->pTail->pNext = n;
  } else {
    list->pHead = n;
  }
  list->pTail = n;
}

void* qvSLL_XRemoveHead(qvSLL list) {
  if (!list) return nullptr;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  qvLL_Link* n = list->pHead;
  if (!n) return nullptr;
  list->pHead = n->pNext;
  // Otherwise the next append would link behind the record just taken out, and the head would stay
  // null.
  if (!list->pHead) list->pTail = nullptr;
  n->pNext = nullptr;
  return n;
}

// A single link gives no way back to the predecessor, so the walk carries it along in `prev`; the
// cost grows with the node's position.
int qvSLL_XRemove(qvSLL list, void* node) {
  if (!list || !node) return 0;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  qvLL_Link* prev = nullptr;
  for (qvLL_Link* p = list->pHead; p; prev = p, p = p->pNext) {
    if (p != node) continue;
    if (prev) {
      prev->pNext = p->pNext;
    } else {
      list->pHead = p->pNext;
    }
    // Removing 3 from 1, 2, 3 makes 2 the tail. For a sole node `prev` is null, so the tail is
    // cleared along with the head.
    if (list->pTail == p) list->pTail = prev;
    p->pNext = nullptr;
    return 1;
  }
  return 0;
}

size_t qvSLL_Count(qvSLL list) {
  if (!list) return 0;
  std::lock_guard<std::recursive_mutex> g(list->lock);
  size_t n = 0;
  for (qvLL_Link* p = list->pHead; p; p = p->pNext) ++n;
  return n;
}

void* qvLL_XGetNext(void* node) { return node ? static_cast<qvLL_Link*>(node)->pNext : nullptr; }

int qvLL_XIsEnd(const void* node) { return node == nullptr ? 1 : 0; }
