// The package types of the exchange, declared once in two tables: what the agent sends (its
// duplicate kind, what a new package does to a queued one of the type, where it is queued,
// whether an answer is expected, whether its files are event files) and what it receives
// (accepted unasked or only as the answer to a pending request, and its handler). The send
// queue, the fill of the pipe's package, the dispatcher and the property reports read these
// tables; no other code names a type's rules. Constant data: any thread may read.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "common/status.h"

struct SpkgPackage;

// Duplicate kinds: the check a new package runs against the unsent packages of the queue.
enum AsspipeDupKind : int32_t {
  ASSPIPE_DUP_NONE = -1,  // no check ("Event", "AgentUninstall")
  ASSPIPE_DUP_PUBKEY = 0,
  ASSPIPE_DUP_PROPS_VERSION = 1,
  ASSPIPE_DUP_FULL_PROPS = 2,
  ASSPIPE_DUP_PACKAGE_REQUEST = 4,
  ASSPIPE_DUP_PRODUCT_REQUEST = 5,  // legacy preinstall and plugin download requests
  ASSPIPE_DUP_PROPS_CHANGE = 6,     // incremental and update reports
};
constexpr uint32_t asspipe_Kinds(std::initializer_list<int32_t> kinds) {
  uint32_t m = 0;
  for (int32_t k : kinds) m |= 1u << k;
  return m;
}

struct AsspipeSentType {
  const wchar_t* szType;
  int32_t nDupKind;  // the check a new package of this type runs
  // What a new package of another kind does to a queued, unsent package of this type: the
  // kinds in nDroppedBy take it out (freed), those in nRefusedBy are refused; with
  // bSameFirstValue only when both first information values agree without regard to case.
  uint32_t nDroppedBy;
  uint32_t nRefusedBy;
  bool bSameFirstValue;
  bool bAtHead;          // queued at the head, the duplicate check's answer ignored
  bool bAnswerExpected;  // its transaction waits in PendingTransactions for the answer
  bool bEventFiles;      // files go with the pipe's event flag and are deleted once delivered
};

// The handler of a received type: KST_OK when the package was taken (also when it was
// unusable, which a resend would not mend); a failure when its local handling failed, so that
// the package stays unacknowledged and comes again.
using AsspipeHandler = KstStatus (*)(void* context, SpkgPackage* package);

struct AsspipeReceivedType {
  const wchar_t* szType;
  bool bUnasked;  // accepted without a "TransactionGUID" of a pending request
  AsspipeHandler pfnHandle;
};

std::span<const AsspipeSentType> asspipe_SentTypes();
std::span<const AsspipeReceivedType> asspipe_ReceivedTypes();
// The row of a type, compared without regard to case; null for a type not in the table.
const AsspipeSentType* asspipe_SentType(std::wstring_view type);
const AsspipeReceivedType* asspipe_ReceivedType(std::wstring_view type);
