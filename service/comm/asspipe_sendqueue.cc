// The send queue: records and their items, the duplicate table, the hand-over of the head to
// the pipe, removal after an exchange, and the builders of every package type.
#include "service/comm/asspipe_sendqueue.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_packages.h"

namespace {

// CommState::pInExchange, the record the running exchange carries, is guarded by the queue's
// lock. The exchange's end acts on this record only: a package queued at the head meanwhile
// (the public key at the server's request) must not be taken for the one that was sent. Every
// fill and every close resets it, so a package of an earlier, failed exchange is never taken
// for a delivered one.

constexpr const wchar_t* kModSend = L"asspipe_SendPackage";
constexpr const wchar_t* kModFree = L"asspipe_FreeFile2SendItem";

bool TypeIsNoCase(const File2SendItem* p, const wchar_t* type) {
  return text_EqualNoCase(p->szType, type);
}

// The table's row of a record's type; null for a type the table does not know.
const AsspipeSentType* RowOf(const File2SendItem* p) { return asspipe_SentType(p->szType); }

// Walks a record's singly linked item list under its lock.
template <typename Item, typename Fn>
bool ForEachItem(qvSLL list, Fn&& fn) {
  // A missing list counts as an empty one that was walked successfully.
  if (!list) return true;
  bool ok = true;
  // A callback that returns false ends the walk and makes the result false. Callers that fill a
  // package read this as failure; those that search use it to stop at a hit and ignore the result.
  // The lock is released after the loop in both cases.
  for (void* n = qvSLL_XGetHead(list, 1, 1); n && ok; n = qvLL_XGetNext(n))
    ok = fn(static_cast<Item*>(n));
  qvSLL_LockRelease(list);
  return ok;
}

// The value of the first information item, which is the key the duplicate check compares. A record
// without items gives an empty text, so two such records count as equal.
std::wstring FirstInfoValue(const File2SendItem* p) {
  std::wstring v;
  bool found = false;
  ForEachItem<File2SendInfo>(p->pInfoList, [&](File2SendInfo* i) {
    if (!found) v = i->szValue;
    found = true;
    return false;
  });
  return v;
}

// Takes a record that is in no queue any more, or was never in one, and frees it with its items.
// Either list may be null, which lets asspipe_NewFile2SendItem hand over a half-built record.
void FreeItem(File2SendItem* pkg, bool bDeleteEventFiles) {
  if (!pkg) return;
  if (pkg->pInfoList) {
    while (void* n = qvSLL_XRemoveHead(pkg->pInfoList)) delete static_cast<File2SendInfo*>(n);
    qvSLL_Release(pkg->pInfoList);
  }
  if (pkg->pFileList) {
    // Looked up from the type text, so szType must still be intact here. A type the table does not
    // know never has its files deleted.
    const AsspipeSentType* row = RowOf(pkg);
    bool bEvent = bDeleteEventFiles && row && row->bEventFiles;
    while (void* n = qvSLL_XRemoveHead(pkg->pFileList)) {
      auto* f = static_cast<File2SendFile*>(n);
      // Buffer items have an empty path and own no file on disk.
      if (bEvent && f->szPath[0]) {
        std::string path = text_WideToUtf8(f->szPath);
        // A failed delete matters only when the file is still there; one that had already gone
        // needs no mark. The mark is written into the event file itself, whose path serves as the
        // profile file.
        if (kst_failed(comm_Ctx().pfnDeleteFile(path)) && pfile_Exists(path)) {
          qrvmcomn_WriteProfileStringW(L"General", L"DeleteFailed", L"1", f->szPath);
          log_errorW(kModFree, L"Failed to delete file %ls", f->szPath);
        }
      }
      delete[] f->pBuffer;
      delete f;
    }
    qvSLL_Release(pkg->pFileList);
  }
  delete pkg;
}

// The path of a record's file item whose file is gone, or null.
const wchar_t* GoneFile(const File2SendItem* pkg) {
  // The result points into the file item, so it is valid only while the record lives.
  // asspipe_SendPackage therefore writes its log line before it frees the record.
  const wchar_t* gone = nullptr;
  ForEachItem<File2SendFile>(pkg->pFileList, [&](File2SendFile* f) {
    // An item with a buffer needs no file. For the others the walk stops at the first missing
    // path.
    if (!(f->bBuffer && f->pBuffer) && !pfile_Exists(text_WideToUtf8(f->szPath))) gone = f->szPath;
    return gone == nullptr;
  });
  return gone;
}

// The size in bytes including the terminating null. With a 4-byte wchar_t, "Event" gives (5 + 1) *
// 4 = 24.
uint32_t WideBytes(const wchar_t* s) {
  return static_cast<uint32_t>((std::wcslen(s) + 1) * sizeof(wchar_t));
}

// Notes a request under the transaction GUID sent with it. The list owns the entry from here;
// asspipe_DiscardQueues deletes those still waiting at shut-down.
bool AddPending(const wchar_t* guid, const wchar_t* type) {
  auto* t = new (std::nothrow) PendingTransaction{};
  if (!t) return false;
  text_CopyBounded(t->szTransactionGUID, ASSPIPE_TRANSACTION_CHARS, guid);
  text_CopyBounded(t->szPackageType, ASSPIPE_TRANSACTION_CHARS, type);
  qvSLL2_XInsertTail(comm_PendingTransactions(), t);
  return true;
}

}  // namespace

File2SendItem* asspipe_NewFile2SendItem(std::wstring_view type) {
  auto* p = new (std::nothrow) File2SendItem{};
  if (!p) return nullptr;
  // The record starts zeroed, so when the second list cannot be made FreeItem releases the first
  // and skips the null one.
  if (kst_failed(qvSLL_Create(&p->pFileList)) || kst_failed(qvSLL_Create(&p->pInfoList))) {
    FreeItem(p, false);
    return nullptr;
  }
  text_CopyBounded(p->szType, KST_MAX_PATH, type);
  return p;
}

// The order of the calls matters: items are sent in this order, and the first one added is the key
// for duplicate rules that compare values. A builder has to add the identifying value first.
KstStatus asspipe_AddInfo(File2SendItem* pkg, std::wstring_view name, std::wstring_view value) {
  if (!pkg || !pkg->pInfoList) return KST_E_FAIL;
  auto* i = new (std::nothrow) File2SendInfo{};
  if (!i) return KST_E_FAIL;
  text_CopyBounded(i->szName, KST_MAX_PATH, name);
  text_CopyBounded(i->szValue, KST_MAX_PATH, value);
  qvSLL_XInsertTail(pkg->pInfoList, i);
  return KST_OK;
}

// The path is stored without looking at the disk. Whether the file exists is tested when the
// record reaches the head and is about to be sent.
KstStatus asspipe_AddFile(File2SendItem* pkg, std::wstring_view name, std::wstring_view path,
                          bool bAtHead) {
  if (!pkg || !pkg->pFileList) return KST_E_FAIL;
  auto* f = new (std::nothrow) File2SendFile{};
  if (!f) return KST_E_FAIL;
  text_CopyBounded(f->szName, KST_MAX_PATH, name);
  text_CopyBounded(f->szPath, KST_MAX_PATH, path);
  if (bAtHead)
    qvSLL_XInsertHead(pkg->pFileList, f);
  else
    qvSLL_XInsertTail(pkg->pFileList, f);
  return KST_OK;
}

// Copies the data, so the caller's text may go away after the call. szPath stays empty, which
// marks the item as having no file to delete. Sizes beyond 32 bits are refused because cbBuffer
// could not hold them.
KstStatus asspipe_AddBuffer(File2SendItem* pkg, std::wstring_view name, std::string_view data) {
  if (!pkg || !pkg->pFileList || data.size() > UINT32_MAX) return KST_E_FAIL;
  auto* f = new (std::nothrow) File2SendFile{};
  if (!f) return KST_E_FAIL;
  f->pBuffer = new (std::nothrow) uint8_t[data.size() + 1];
  if (!f->pBuffer) {
    delete f;
    return KST_E_FAIL;
  }
  std::memcpy(f->pBuffer, data.data(), data.size());
  f->cbBuffer = static_cast<uint32_t>(data.size());
  f->bBuffer = 1;
  text_CopyBounded(f->szName, KST_MAX_PATH, name);
  qvSLL_XInsertTail(pkg->pFileList, f);
  return KST_OK;
}

void asspipe_FreeFile2SendItem(File2SendItem* pkg) { FreeItem(pkg, true); }
void asspipe_FreeFile2SendItemKeepFiles(File2SendItem* pkg) { FreeItem(pkg, false); }

KstStatus asspipe_IsDuplicate(int32_t kind, const File2SendItem* pNew) {
  qvSLL2 queue = comm_SendQueue();
  // A negative kind has to leave here, before it is used as a shift count.
  if (!queue || !pNew || kind < 0) return KST_OK;
  // The table's masks hold one bit per kind of new package: a new package of kind 2 is tested with
  // 1 << 2 = 4 against nRefusedBy and nDroppedBy of each queued row.
  const uint32_t bit = 1u << kind;
  const std::wstring newFirst = FirstInfoValue(pNew);
  bool bRefused = false;
  CommListLock lock(queue);
  for (void* n = qvSLL2_XGetHead(queue, 0, 0); n;) {
    // Read before the record may be unlinked and freed below.
    void* next = qvLL2_XGetNext(n);
    auto* q = static_cast<File2SendItem*>(n);
    // A sent record is passed over: it neither refuses the new package nor is dropped. That also
    // keeps the record of a running exchange from being freed while pInExchange points to it.
    const AsspipeSentType* row = q->bSent ? nullptr : RowOf(q);
    if (row) {
      const bool bMatch = !row->bSameFirstValue || text_EqualNoCase(FirstInfoValue(q), newFirst);
      // A refusal does not end the walk, so later records can still be dropped by the same new
      // package. The two masks are tested separately.
      if ((row->nRefusedBy & bit) && bMatch) bRefused = true;
      if ((row->nDroppedBy & bit) && bMatch) {
        qvLL2_XRemove(n);
        FreeItem(q, true);
      }
    }
    n = next;
  }
  return bRefused ? KST_E_FAIL : KST_OK;
}

KstStatus asspipe_QueuePackage(File2SendItem* pkg) {
  if (!pkg) return KST_E_FAIL;
  const AsspipeSentType* row = RowOf(pkg);
  if (!comm_SendQueue() || !row) {  // nothing may be left unowned
    // Frees without touching event files, which stay on disk because the record never entered the
    // queue.
    FreeItem(pkg, false);
    return row ? KST_E_FAIL : KST_E_INVALID_ARG;
  }
  if (row->bAtHead) {
    // The call is needed for its side effect: it drops an older unsent package of the same type,
    // so two "AgentPubKey" packages queued in a row leave one.
    kst_ignore(asspipe_IsDuplicate(row->nDupKind, pkg), "a head type supersedes, never is refused");
    qvSLL2_XInsertHead(comm_SendQueue(), pkg);
    return KST_OK;
  }
  if (kst_failed(asspipe_IsDuplicate(row->nDupKind, pkg))) {
    FreeItem(pkg, true);
    return KST_E_FAIL;
  }
  qvSLL2_XInsertTail(comm_SendQueue(), pkg);
  return KST_OK;
}

void asspipe_SetRemovalPending(bool bPending) { comm_State().bRemovalPending = bPending ? 1 : 0; }

// Copies the head into the pipe's package under the queue's lock. The pending entry, the bSent
// mark and pInExchange are set at the very end, after every copy has succeeded, so a failure on
// the way leaves no transaction waiting and no record that the exchange's end would act on.
KstStatus asspipe_SendPackage(void* /*context*/, SpkgPackage* package) {
  qvSLL2 queue = comm_SendQueue();
  if (!queue || !package) return KST_E_FAIL;
  CommListLock lock(queue);
  comm_State().pInExchange = nullptr;  // set again below only when this exchange carries the head
  File2SendItem* head = nullptr;
  // Each turn returns, finds a head that can be sent, or takes one record out, so the loop ends at
  // the latest with an empty queue.
  for (;;) {
    head = static_cast<File2SendItem*>(qvSLL2_XGetHead(queue, 0, 0));
    if (!head) {
      log_errorW(kModSend, L"SendQ is empty, no package to send...");
      return KST_E_FAIL;
    }
    // Tested again for each new head, and before the file check, so during a removal other
    // packages are neither sent nor dropped.
    if (comm_State().bRemovalPending.load() && !TypeIsNoCase(head, L"AgentUninstall")) return KST_E_FAIL;
    // A head whose file is gone can never be sent and would block the queue for ever: it is
    // dropped, and the next one goes in this exchange. Its other files stay on disk.
    const wchar_t* gone = GoneFile(head);
    if (!gone) break;
    log_errorW(kModSend, L"the file %ls of the queued \"%ls\" package is gone; the package is dropped",
               gone, head->szType);
    qvSLL2_XRemoveHead(queue);
    FreeItem(head, false);
  }
  if (kst_failed(qvSPKG_SetInfo(package, L"PackageType", head->szType, WideBytes(head->szType))))
    return KST_E_FAIL;

  bool ok = ForEachItem<File2SendInfo>(head->pInfoList, [&](File2SendInfo* i) {
    return kst_succeeded(qvSPKG_SetInfo(package, i->szName, i->szValue, WideBytes(i->szValue)));
  });
  if (!ok) {
    log_errorW(kModSend, L"Failed to set info to spipe");
    return KST_E_FAIL;
  }
  const AsspipeSentType* row = RowOf(head);
  const uint32_t fileFlag = row && row->bEventFiles ? SPKG_FILE_EVENT : 0;
  ok = ForEachItem<File2SendFile>(head->pFileList, [&](File2SendFile* f) {
    // Buffers are passed with flag 0. The event flag goes only to files on disk, and only for
    // types the table marks as event packages.
    KstStatus st = (f->bBuffer && f->pBuffer)
                       ? qvSPKG_AddBuffer(package, f->pBuffer, f->cbBuffer, f->szName, 0)
                       : qvSPKG_AddFile(package, f->szName, f->szPath, fileFlag);
    return kst_succeeded(st);
  });
  if (!ok) {
    log_errorW(kModSend, L"Failed to add package to spipe");
    return KST_E_FAIL;
  }
  // A new GUID for each exchange, also when the same record is sent again, so an answer can be
  // matched to one particular attempt.
  wchar_t guid[128];
  if (!qrvmcomn_create_guid(0, guid, 128)) return KST_E_FAIL;
  if (kst_failed(qvSPKG_SetInfo(package, L"TransactionGUID", guid, WideBytes(guid)))) {
    log_errorW(kModSend, L"Failed to add package to spipe");
    return KST_E_FAIL;
  }
  // A type without a table row is treated as one that expects an answer.
  if (!row || row->bAnswerExpected) AddPending(guid, head->szType);
  comm_Info(0x0E, head->szType);
  head->bSent = 1;
  comm_State().pInExchange = head;
  return KST_OK;
}

// The queued record of the last exchange, or none; caller holds the queue's lock.
static File2SendItem* FindInExchange(qvSLL2 queue) {
  // Compares addresses of linked records and never follows pInExchange itself, so a pointer to a
  // record that has left the queue simply finds nothing. A null pInExchange matches no node
  // either.
  for (void* n = qvSLL2_XGetHead(queue, 0, 0); n; n = qvLL2_XGetNext(n))
    if (n == comm_State().pInExchange) return static_cast<File2SendItem*>(n);
  return nullptr;
}

int32_t asspipe_RemoveSentHead(bool* pbRemoved) {
  if (pbRemoved) *pbRemoved = false;
  qvSLL2 queue = comm_SendQueue();
  if (!queue) return 0;
  File2SendItem* sent = nullptr;
  {
    CommListLock lock(queue);
    sent = FindInExchange(queue);
    // Cleared before the test below, so a second call for the same exchange removes nothing.
    comm_State().pInExchange = nullptr;
    if (!sent || !sent->bSent) return 0;
    qvLL2_XRemove(sent);
  }
  if (pbRemoved) *pbRemoved = true;
  // Read before the record is freed. By now it is unlinked and the lock is released, so deleting
  // its event files does not hold up other users of the queue.
  int32_t bFromTrigger = sent->bFromEventTrigger;
  FreeItem(sent, true);
  return bFromTrigger;
}

bool asspipe_MoveHeadToTail() {
  qvSLL2 queue = comm_SendQueue();
  if (!queue) return false;
  CommListLock lock(queue);
  // Without a carried package the present head is moved instead. The record keeps its bSent mark
  // either way, so a sent one stays outside the duplicate check at its new place.
  void* moved = FindInExchange(queue);
  comm_State().pInExchange = nullptr;
  if (moved)
    qvLL2_XRemove(moved);
  else
    moved = qvSLL2_XRemoveHead(queue);
  if (!moved) return false;
  qvSLL2_XInsertTail(queue, moved);
  // [A] becomes [A] and gives true; [A, B] becomes [B, A] and gives false.
  return qvSLL2_XGetHead(queue, 0, 0) == moved;
}

std::wstring asspipe_CarriedType() {
  qvSLL2 q = comm_SendQueue();
  if (!q) return {};
  CommListLock lock(q);
  File2SendItem* p = FindInExchange(q);
  // Returns a copy, because the record may be freed as soon as the lock is released.
  return p ? std::wstring(p->szType) : std::wstring();
}

void asspipe_ForgetSentPackage() {
  if (qvSLL2 q = comm_SendQueue()) {
    CommListLock lock(q);
    comm_State().pInExchange = nullptr;
  }
}

void asspipe_DiscardQueues() {
  // Done first, so that pInExchange does not outlast the records freed below.
  asspipe_ForgetSentPackage();
  if (qvSLL2 q = comm_SendQueue())
    while (void* n = qvSLL2_XRemoveHead(q)) FreeItem(static_cast<File2SendItem*>(n), false);
  if (qvSLL2 t = comm_PendingTransactions())
    while (void* n = qvSLL2_XRemoveHead(t)) delete static_cast<PendingTransaction*>(n);
}

bool asspipe_IsSafeName(std::wstring_view name, std::wstring_view what) {
  // "." and ".." fail because they have no character other than a dot, while "..x" passes. The
  // length must leave room for the terminating null in a KST_MAX_PATH array.
  bool ok = !name.empty() && name.size() < KST_MAX_PATH &&
            name.find_first_not_of(L'.') != std::wstring_view::npos;
  // The loop runs over the view's full length, so a null inside the name is found too and refused
  // as a control character.
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c == L':' || c < 0x20 || c == 0x7F) ok = false;
  if (!ok) {
    // A view need not end with a null, which %ls relies on, so both texts are copied first.
    std::wstring w(what), n(name);
    log_errorW(L"kstsvc", L"refused the %ls \"%ls\" from the server: it is not a plain name",
               w.c_str(), n.c_str());
  }
  return ok;
}
