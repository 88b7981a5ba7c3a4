// The agent's outgoing packages: the File2SendItem record with its file and information items,
// the queue with the duplicate rules of the package table (asspipe_packages.h), the copy of
// the queue's head into the pipe's package, and the removal of a sent head.
// SendQueue and PendingTransactions are the service's locked lists (comm_SendQueue(),
// comm_PendingTransactions()); records belong to a list while linked. Any thread may call;
// each call takes the queue's own lock for its whole run.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "common/status.h"
#include "libs/comn/lists.h"
#include "libs/spipe/package.h"
#include "service/comm/asspipe_packages.h"

constexpr size_t ASSPIPE_TRANSACTION_CHARS = 64;

// One information item: sent as name = value.
struct File2SendInfo {
  qvLL_Link link;
  wchar_t szName[KST_MAX_PATH];
  wchar_t szValue[KST_MAX_PATH];
};

// One file item: the file at szPath, or (bBuffer with pBuffer) the owned buffer, sent as szName.
struct File2SendFile {
  qvLL_Link link;
  wchar_t szName[KST_MAX_PATH];
  wchar_t szPath[KST_MAX_PATH];
  int32_t bBuffer;
  uint8_t* pBuffer;  // new[]-allocated, freed with the item
  uint32_t cbBuffer;
};

// One outgoing package. bSent is written under the queue's lock.
struct File2SendItem {
  qvLL2_Link link;
  qvSLL pFileList;  // File2SendFile records, sent in list order
  qvSLL pInfoList;  // File2SendInfo records, sent in list order
  wchar_t szType[KST_MAX_PATH];
  int32_t bSent;
  int32_t bFromEventTrigger;
};

// A request that waits for its answer (matched in the incoming-package handling).
struct PendingTransaction {
  qvLL2_Link link;
  wchar_t szTransactionGUID[ASSPIPE_TRANSACTION_CHARS];
  wchar_t szPackageType[ASSPIPE_TRANSACTION_CHARS];
};

// Set while the agent's own replacement or removal runs: only an "AgentUninstall" head is sent.
void asspipe_SetRemovalPending(bool bPending);

// ---- Records -----------------------------------------------------------------------------
// A zeroed record of the type with its two (empty) lists; null when a list cannot be made.
File2SendItem* asspipe_NewFile2SendItem(std::wstring_view type);
// Appends an item; texts longer than their room are cut. bAtHead puts a file first.
// KST_E_FAIL only for a null package.
KstStatus asspipe_AddInfo(File2SendItem* pkg, std::wstring_view name, std::wstring_view value);
KstStatus asspipe_AddFile(File2SendItem* pkg, std::wstring_view name, std::wstring_view path,
                          bool bAtHead = false);
KstStatus asspipe_AddBuffer(File2SendItem* pkg, std::wstring_view name, std::string_view data);
// Frees the record with its items. Sent event files ("Event" packages) are deleted; a file that
// stays gets [General] "DeleteFailed" = 1 so that start-up removes it later. Null is allowed.
void asspipe_FreeFile2SendItem(File2SendItem* pkg);
// The same without touching any file (shut-down).
void asspipe_FreeFile2SendItemKeepFiles(File2SendItem* pkg);

// ---- The queue -----------------------------------------------------------------------------
// Applies the duplicate rules of the package table for a new package of `kind` to the unsent
// packages of the queue (superseded ones are taken out and freed). 0 to accept, KST_E_FAIL to
// refuse; kind ASSPIPE_DUP_NONE accepts.
KstStatus asspipe_IsDuplicate(int32_t kind, const File2SendItem* pNew);
// Queues a built record as the package table says for its type: the duplicate check of its
// kind, then the tail; a head type ("AgentPubKey") goes first whatever the check says. The
// queue owns the record from here: a refused one is freed (KST_E_FAIL), as is one of a type
// the table does not know (KST_E_INVALID_ARG) or one that finds no queue (KST_E_FAIL).
KstStatus asspipe_QueuePackage(File2SendItem* pkg);
// Fills the pipe's package from the queue's head and marks the head sent (it stays queued).
// 0 when filled, KST_E_FAIL otherwise (the exchange then carries no package; the head's mark
// is left as it was). context is not used.
KstStatus asspipe_SendPackage(void* context, SpkgPackage* package);
// After an exchange: takes the package that the exchange carried out of the queue and frees
// it; gives its bFromEventTrigger, or 0 when the exchange carried none (*pbRemoved, when
// given, tells which). Normally that package is the head; a package put at the head during
// the exchange stays queued.
int32_t asspipe_RemoveSentHead(bool* pbRemoved = nullptr);
// After a refused package: moves the package the exchange carried (else the head) to the
// tail; true when it is again the head (it was alone). False for an empty queue.
bool asspipe_MoveHeadToTail();
// After an exchange whose package stays queued as it is (connection failures): the exchange
// carried nothing any more, so a later exchange's end cannot act on that package.
void asspipe_ForgetSentPackage();
// The type of the package the running exchange carries; empty when it carries none.
std::wstring asspipe_CarriedType();
// Frees every queued record without deleting files, and every pending transaction (shut-down).
void asspipe_DiscardQueues();

// ---- Names from the server -------------------------------------------------------------
// True when `name` (a Software ID or a file name the server gives) is one plain component that
// stays inside the folder it is joined to: not empty, not all dots, no "/" or "\", no ":", no
// control characters, shorter than KST_MAX_PATH. A refused name writes an error log line
// naming `what`.
bool asspipe_IsSafeName(std::wstring_view name, std::wstring_view what);
