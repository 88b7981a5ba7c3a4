// The pipe's callback, the acceptance of server packages and their handlers.
#include "service/comm/asspipe_incoming.h"

#include <cwchar>

#include "common/limits.h"
#include "common/text.h"
#include "libs/comn/files.h"
#include "libs/comn/log.h"
#include "libs/spipe/spipe.h"
#include "platform/file.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/comm/http_listener.h"

namespace {

void TraceMessage(const wchar_t* name) {
  qrvmcomn_TracePrintfW(L"kstsvc", L"SPIPE called app callback message: %ls", name);
}

bool Is(const std::wstring& type, const wchar_t* name) { return text_EqualNoCase(type, name); }

// Takes the pending request with this transaction out; true when there was one.
bool TakePending(const std::wstring& guid) {
  qvSLL2 list = comm_PendingTransactions();
  PendingTransaction* found = nullptr;
  {
    CommListLock lock(list);
    for (void* n = qvSLL2_XGetHead(list, 0, 0); n; n = qvLL2_XGetNext(n)) {
      auto* t = static_cast<PendingTransaction*>(n);
      if (guid == t->szTransactionGUID) {
        qvLL2_XRemove(n);
        found = t;
        break;
      }
    }
  }
  delete found;
  return found != nullptr;
}

std::wstring ProductDir(const std::wstring& softwareId) {
  return comm_AgentPath(L"AgentDB/Data/" + softwareId);
}

KstStatus Unpack(SpkgPackage* package, const std::wstring& dir) {
  return qvSPKG_Unpack(package, dir.c_str(), 0);
}

// Replaces the agent directory's copy of a file that arrived in AgUnpack; true when it came.
bool TakeOver(const std::wstring& unpackDir, const wchar_t* name, uint32_t message) {
  const std::string from = text_WideToUtf8(unpackDir + L"/" + name);
  if (!pfile_Exists(from)) return false;
  comm_Info(message);
  if (kst_failed(pfile_Copy(from, text_WideToUtf8(comm_AgentPath(name)), true)))
    log_errorW(L"kstsvc", L"unable to replace %ls", name);
  return true;
}

KstStatus Dispatch(void* context, SpkgPackage* package, const std::wstring& type) {
  const CommHooks& h = comm_Ctx().hooks;
  if (Is(type, L"RequestProps")) {
    std::wstring version;
    kst_ignore(asspipe_GetInfo(package, L"PropsVersion", &version),
               "a request without a version is answered as one for none held");
    return h.pfnAnswerPropsRequest(version);
  }
  if (Is(type, L"PropsResponse")) return asspipe_OnPropsResponse(context, package);
  if (Is(type, L"RequestPublicKey")) {
    qrvmcomn_TracePrintfW(L"kstsvc", L"sending agent pub key to server");
    return asspipe_QueueAgentPubKey();
  }
  if (Is(type, L"AgentPing")) return asspipe_OnAgentPing(package);
  if (Is(type, L"PackageResponse")) return h.pfnPackageResponse(package);
  if (Is(type, L"LegacyPreinstallResponse")) return asspipe_OnLegacyPreinstallResponse(context, package);
  if (Is(type, L"PluginDownloadResponse")) return asspipe_OnPluginDownloadResponse(context, package);
  if (Is(type, L"AgentUninstResponse")) return h.pfnRunAgentUninstall();
  comm_Info(0x17, type);
  return KST_OK;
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
      comm_Ctx().pbBusy->store(0);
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
  const bool bUnasked = Is(type, L"RequestProps") || Is(type, L"PropsResponse") ||
                        Is(type, L"RequestPublicKey") || Is(type, L"AgentPing");
  if (!bUnasked) {
    std::wstring guid;
    if (kst_failed(asspipe_GetInfo(package, L"TransactionGUID", &guid))) return KST_E_FAIL;
    if (!TakePending(guid)) {
      comm_Info(0x15, type);
      return KST_E_FAIL;
    }
  }
  comm_Info(0x16, type);
  kst_ignore(Dispatch(context, package, type), "accepted once handed over: a handler's failure does not refuse the package");
  return KST_OK;
}

KstStatus asspipe_OnPropsResponse(void* /*context*/, SpkgPackage* package) {
  const CommHooks& h = comm_Ctx().hooks;
  const std::wstring unpackDir = comm_AgentPath(L"AgUnpack");
  KstStatus st = pfile_CreateDirs(text_WideToUtf8(unpackDir));
  // Files left from an earlier package must not be taken over as this one's.
  if (kst_succeeded(st)) st = qrvmcomn_delsubtree(unpackDir.c_str());
  if (kst_succeeded(st)) st = Unpack(package, unpackDir);
  if (kst_failed(st)) return st;

  bool bChanged = false;
  if (TakeOver(unpackDir, L"SiteInfo.ini", 0x0F)) {
    if (kst_failed(http_Restart())) log_errorW(L"kstsvc", L"unable to restart the HTTP listener");
    bChanged = true;
  }
  TakeOver(unpackDir, L"EvtFiltr.ini", 0x88);  // the event filter alone is no change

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
  if (!bChanged) return st;
  // No exchange is started here: what is queued leaves with this exchange or the next.
  if (kst_failed(st = h.pfnEnforcePolicies(1))) return st;
  if (kst_failed(st = h.pfnCollectProps())) return st;
  if (kst_failed(st = h.pfnQueueUpdateReport())) return st;
  return h.pfnQueueEventFiles(0);
}

KstStatus asspipe_OnLegacyPreinstallResponse(void* /*context*/, SpkgPackage* package) {
  std::wstring sid, legacy;
  if (kst_failed(asspipe_GetInfo(package, L"SoftwareID", &sid)) ||
      kst_failed(asspipe_GetInfo(package, L"LegacyPreinstall", &legacy)))
    return KST_E_FAIL;
  if (!asspipe_IsSafeName(sid, L"Software ID")) return KST_E_FAIL;
  KstStatus st = Unpack(package, ProductDir(sid));
  if (kst_succeeded(st)) st = comm_Ctx().hooks.pfnCheckLegacyProduct(sid, legacy);
  return st;
}

KstStatus asspipe_OnPluginDownloadResponse(void* /*context*/, SpkgPackage* package) {
  std::wstring sid, plugin;
  if (kst_failed(asspipe_GetInfo(package, L"SoftwareID", &sid)) ||
      kst_failed(asspipe_GetInfo(package, L"PluginName", &plugin)))
    return KST_E_FAIL;
  if (!asspipe_IsSafeName(sid, L"Software ID") || !asspipe_IsSafeName(plugin, L"plugin name"))
    return KST_E_FAIL;
  const std::wstring dir = ProductDir(sid);
  if (kst_failed(Unpack(package, dir))) return KST_E_FAIL;
  return comm_Ctx().hooks.pfnPluginDownloaded(sid, plugin, dir + L"/" + plugin);
}

KstStatus asspipe_OnAgentPing(SpkgPackage* package) {
  comm_Info(0x5E);
  std::wstring range;
  KstStatus st = asspipe_GetInfo(package, L"AgentPingRandInterval", &range);
  if (kst_failed(st)) return st;
  const int64_t d = asspipe_BringForwardForPing(text_ToInt(range));
  comm_Info(0x5F, {}, static_cast<int32_t>(d));
  return st;
}
