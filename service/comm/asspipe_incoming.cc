// The pipe's callback, the acceptance of server packages and their handlers.
#include "service/comm/asspipe_incoming.h"

#include <cwchar>

#include "common/limits.h"
#include "common/text.h"
#include "libs/comn/files.h"
#include "libs/comn/log.h"
#include "libs/spipe/site.h"
#include "libs/spipe/spipe.h"
#include "platform/file.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_packages.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/comm/http_listener.h"

namespace {

void TraceMessage(const wchar_t* name) {
  qrvmcomn_TracePrintfW(L"kstsvc", L"SPIPE called app callback message: %ls", name);
}

// Takes the pending request with this transaction out of the list; null when there is none.
PendingTransaction* TakePending(const std::wstring& guid) {
  qvSLL2 list = comm_PendingTransactions();
  CommListLock lock(list);
  for (void* n = qvSLL2_XGetHead(list, 0, 0); n; n = qvLL2_XGetNext(n)) {
    auto* t = static_cast<PendingTransaction*>(n);
    if (guid == t->szTransactionGUID) {
      qvLL2_XRemove(n);
      return t;
    }
  }
  return nullptr;
}

std::wstring ProductDir(const std::wstring& softwareId) {
  return comm_AgentPath(L"AgentDB/Data/" + softwareId);
}

KstStatus Unpack(SpkgPackage* package, const std::wstring& dir) {
  return qvSPKG_Unpack(package, dir.c_str(), 0);
}

// How a file that arrived in AgUnpack fared.
enum class TakeOverResult { kAbsent, kTaken, kRefused, kFailed };

// Replaces the agent directory's copy of a file that arrived in AgUnpack. The new copy is
// written whole under a fresh name and renamed into place, owner only when it holds secrets
// (the site file carries the enrolment token). `accept` may refuse the text first; the old
// copy then stays.
TakeOverResult TakeOver(const std::wstring& unpackDir, const wchar_t* name, uint32_t message,
                        bool bSecret, bool (*accept)(const std::string& text)) {
  const std::string from = text_WideToUtf8(unpackDir + L"/" + name);
  if (!pfile_Exists(from)) return TakeOverResult::kAbsent;
  if (bSecret) kst_ignore(pfile_SetOwnerOnly(from), "AgUnpack is already the owner's alone");
  std::string text;
  if (kst_failed(pfile_ReadAll(from, &text))) {
    log_errorW(L"kstsvc", L"unable to read %ls from the server", name);
    return TakeOverResult::kFailed;
  }
  if (accept && !accept(text)) {
    log_errorW(L"kstsvc", L"the %ls from the server was refused (no usable server); the old one stays",
               name);
    return TakeOverResult::kRefused;
  }
  comm_Info(message);
  const std::string_view parts[] = {text};
  if (kst_failed(pfile_ReplaceAtomicParts(text_WideToUtf8(comm_AgentPath(name)), parts,
                                          bSecret ? PFILE_REPLACE_PRIVATE : 0, nullptr))) {
    log_errorW(L"kstsvc", L"unable to replace %ls", name);
    return TakeOverResult::kFailed;
  }
  return TakeOverResult::kTaken;
}

// The pipe refuses a site list without a usable server at the next start: such a file must
// never replace a working one.
bool SiteIsUsable(const std::string& text) {
  SpipeSite site;
  return spipe_ParseSite(text, &site) == KST_OK;
}

}  // namespace

KstStatus asspipe_GetInfo(const SpkgPackage* package, const wchar_t* name, std::wstring* out) {
  wchar_t buf[KST_MAX_PATH];
  uint32_t size = KST_MAX_PATH;
  KstStatus st = qvSPKG_GetInfo(package, name, buf, &size, SPKG_TEXT_WIDE);
  if (kst_failed(st)) return st;
  out->assign(buf, size < KST_MAX_PATH ? size : KST_MAX_PATH - 1);
  return KST_OK;
}

int32_t asspipe_Callback(void* context, uint32_t message, uintptr_t /*reserved*/, uintptr_t data) {
  switch (message) {
    case QVSPIPE_MSG_GET_PACKAGE:
      TraceMessage(L"qvSPIPE_MSG_GET_PACKAGE");
      if (!data) return KST_E_FAIL;
      return asspipe_SendPackage(context, *reinterpret_cast<SpkgPackage**>(data));
    case QVSPIPE_MSG_CONNECTION_CLOSED:
      TraceMessage(L"qvSPIPE_MSG_CONNECTION_CLOSED");
      // The end's handling clears the busy flag once it has taken the carried package.
      asspipe_OnConnectionClosed(static_cast<int32_t>(data));
      return KST_OK;
    case QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK:
      TraceMessage(L"qvSPIPE_MSG_PUT_PACKAGE_VERIFY_OK");
      if (!data) return KST_E_FAIL;
      return asspipe_OnPackageVerified(context, *reinterpret_cast<SpkgPackage**>(data));
    case QVSPIPE_MSG_GET_SERVER_KEY: {
      auto* req = reinterpret_cast<QvSpipeKeyRequest*>(data);
      if (!req) return KST_E_FAIL;
      return asspipe_GetServerPubKey(req->pBuffer, &req->nSize);
    }
    default:
      return KST_E_FAIL;
  }
}

KstStatus asspipe_OnPackageVerified(void* context, SpkgPackage* package) {
  std::wstring type;
  if (!package || kst_failed(asspipe_GetInfo(package, L"PackageType", &type))) return KST_E_FAIL;
  const AsspipeReceivedType* row = asspipe_ReceivedType(type);
  PendingTransaction* answered = nullptr;
  if (!row || !row->bUnasked) {
    std::wstring guid;
    if (kst_failed(asspipe_GetInfo(package, L"TransactionGUID", &guid))) return KST_E_FAIL;
    if (!(answered = TakePending(guid))) {
      comm_Info(0x15, type);
      return KST_E_FAIL;
    }
  }
  comm_Info(0x16, type);
  KstStatus st = KST_OK;
  if (row)
    st = row->pfnHandle(context, package);
  else
    comm_Info(0x17, type);
  if (st == KST_E_INVALID_ARG) {  // unusable: refused, a resend would not mend it
    delete answered;
    return KST_E_FAIL;
  }
  if (kst_failed(st)) {
    // Handled in vain here (a full disk, a store that failed): the package comes again, and
    // the request it answers waits for it.
    log_errorW(L"kstsvc", L"the server's \"%ls\" could not be taken (0x%08x); it will come again",
               type.c_str(), static_cast<unsigned>(st));
    if (answered) qvSLL2_XInsertTail(comm_PendingTransactions(), answered);
    return KST_SP_E_NOT_TAKEN;
  }
  delete answered;
  return KST_OK;
}

KstStatus asspipe_OnRequestProps(void* /*context*/, SpkgPackage* package) {
  std::wstring version;
  kst_ignore(asspipe_GetInfo(package, L"PropsVersion", &version),
             "a request without a version is answered as one for none held");
  return comm_Ctx().hooks.pfnAnswerPropsRequest(version);
}

KstStatus asspipe_OnRequestPublicKey(void* /*context*/, SpkgPackage* /*package*/) {
  qrvmcomn_TracePrintfW(L"kstsvc", L"sending agent pub key to server");
  return asspipe_QueueAgentPubKey();
}

KstStatus asspipe_OnPackageResponse(void* /*context*/, SpkgPackage* package) {
  return comm_Ctx().hooks.pfnPackageResponse(package);
}

KstStatus asspipe_OnAgentUninstResponse(void* /*context*/, SpkgPackage* /*package*/) {
  return comm_Ctx().hooks.pfnRunAgentUninstall();
}

KstStatus asspipe_OnPropsResponse(void* /*context*/, SpkgPackage* package) {
  const CommHooks& h = comm_Ctx().hooks;
  const std::wstring unpackDir = comm_AgentPath(L"AgUnpack");
  const std::string unpackDir8 = text_WideToUtf8(unpackDir);
  // The site file inside carries the enrolment token: the folder is the owner's alone.
  if (kst_failed(pfile_CreateDirs(unpackDir8)) || kst_failed(pfile_SetOwnerOnly(unpackDir8)))
    return KST_E_FAIL;
  // Files left from an earlier package must not be taken over as this one's.
  KstStatus st = qrvmcomn_delsubtree(unpackDir.c_str());
  if (kst_succeeded(st)) st = Unpack(package, unpackDir);
  if (kst_failed(st)) return st;

  bool bChanged = false, bFailed = false;
  switch (TakeOver(unpackDir, L"SiteInfo.ini", 0x0F, true, SiteIsUsable)) {
    case TakeOverResult::kTaken:
      if (kst_failed(http_Restart())) log_errorW(L"kstsvc", L"unable to restart the HTTP listener");
      bChanged = true;
      break;
    case TakeOverResult::kFailed:
      bFailed = true;
      break;
    default:
      break;
  }
  // The event filter alone is no change.
  if (TakeOver(unpackDir, L"EvtFiltr.ini", 0x88, false, nullptr) == TakeOverResult::kFailed)
    bFailed = true;

  bool bReload = false;
  if (h.pfnMergeTasks(&bReload) == KST_OK) {
    comm_Info(0x10);
    if (kst_succeeded(h.pfnBuildTaskFiles()) || bReload) h.pfnReloadScheduler();
    bChanged = true;
  }
  if (h.pfnReceivePolicies() == KST_OK) {
    comm_Info(0x11);
    bChanged = true;
    h.pfnPoliciesMerged();
  }
  // A file that could not be taken over makes the server send the package again; what was
  // merged already merges to nothing new then.
  if (bFailed) return KST_E_FAIL;
  if (!bChanged) return KST_OK;
  // What follows works on what was taken over; its failures are the later steps' own and a
  // second copy of the package would not mend them. No exchange is started here: what is
  // queued leaves with this exchange or the next.
  if (kst_succeeded(h.pfnEnforcePolicies(1)) && kst_succeeded(h.pfnCollectProps()) &&
      kst_succeeded(h.pfnQueueUpdateReport()))
    kst_ignore(h.pfnQueueEventFiles(0), "the event files stay for the next pass");
  return KST_OK;
}

KstStatus asspipe_OnLegacyPreinstallResponse(void* /*context*/, SpkgPackage* package) {
  std::wstring sid, legacy;
  if (kst_failed(asspipe_GetInfo(package, L"SoftwareID", &sid)) ||
      kst_failed(asspipe_GetInfo(package, L"LegacyPreinstall", &legacy)))
    return KST_E_INVALID_ARG;
  if (!asspipe_IsSafeName(sid, L"Software ID")) return KST_E_INVALID_ARG;
  KstStatus st = Unpack(package, ProductDir(sid));
  if (kst_succeeded(st)) st = comm_Ctx().hooks.pfnCheckLegacyProduct(sid, legacy);
  return st;
}

KstStatus asspipe_OnPluginDownloadResponse(void* /*context*/, SpkgPackage* package) {
  std::wstring sid, plugin;
  if (kst_failed(asspipe_GetInfo(package, L"SoftwareID", &sid)) ||
      kst_failed(asspipe_GetInfo(package, L"PluginName", &plugin)))
    return KST_E_INVALID_ARG;
  if (!asspipe_IsSafeName(sid, L"Software ID") || !asspipe_IsSafeName(plugin, L"plugin name"))
    return KST_E_INVALID_ARG;
  const std::wstring dir = ProductDir(sid);
  if (KstStatus st = Unpack(package, dir); kst_failed(st)) return st;
  return comm_Ctx().hooks.pfnPluginDownloaded(sid, plugin, dir + L"/" + plugin);
}

KstStatus asspipe_OnAgentPing(void* /*context*/, SpkgPackage* package) {
  comm_Info(0x5E);
  std::wstring range;
  if (kst_failed(asspipe_GetInfo(package, L"AgentPingRandInterval", &range)))
    return KST_E_INVALID_ARG;
  const int64_t d = asspipe_BringForwardForPing(text_ToInt(range));
  comm_Info(0x5F, {}, static_cast<int32_t>(d));
  return KST_OK;
}
