// The installer watcher: one thread per started installer or removal process.
#include "service/deploy/deploy_watch.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_install.h"
#include "service/deploy/deploy_reboot.h"
#include "service/deploy/deploy_settings.h"

namespace {

// How often a watcher looks at the stop event while its process runs.
constexpr uint32_t kStopCheckMs = 200;

struct Watchers {
  std::mutex mu;
  std::vector<PThread> threads;
};

Watchers& AllWatchers() {
  static Watchers w;
  return w;
}

// Waits for the process's end; false when the service stops first or the wait fails.
bool WaitForEnd(PProcess& p) {
  SyncObject* stop = deploy_Ctx().pfnStopEvent();
  for (;;) {
    KstStatus st = pproc_Wait(p, stop ? kStopCheckMs : PPROC_INFINITE);
    if (st == KST_OK) return true;
    if (st != KST_E_TIMEOUT) return false;
    if (stop && sync_Wait(stop, 0) == SYNC_WAIT_OBJECT_0) return false;
  }
}

void StoreLanguage(const std::wstring& id, const std::wstring& code) {
  RegKey key;
  const std::wstring path = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\" + id;
  if (kst_failed(reg_CreateKey(REG_HKLM, path, &key))) return;
  kst_ignore(reg_SetString(&key, L"Language", code), "the language code is informative only");
}

// Whether the product's "RebootReturnCode" (decimal codes separated by ";") names the code.
bool IsRebootCode(const std::wstring& id, uint32_t code) {
  std::wstring codes;
  if (!deploy_PolicyString(id, L"RebootReturnCode", DEPLOY_VALUE_CHARS, &codes)) return false;
  size_t pos = 0;
  while (pos <= codes.size()) {
    size_t semi = codes.find(L';', pos);
    std::wstring piece = codes.substr(pos, semi == std::wstring::npos ? std::wstring::npos : semi - pos);
    if (!piece.empty() && piece.find_first_not_of(L" \t") != std::wstring::npos &&
        text_ToInt(piece) == static_cast<int32_t>(code))
      return true;
    if (semi == std::wstring::npos) break;
    pos = semi + 1;
  }
  return false;
}

}  // namespace

void deploy_WatchInstaller(std::unique_ptr<InstallWatch> w) {
  if (!w || w->hProcess.nPid == 0) return;
  if (!WaitForEnd(w->hProcess)) return;  // the installer runs on; its status stays as it is
  uint32_t code = 0;
  if (kst_failed(pproc_GetExitCode(w->hProcess, &code))) return;

  const DeployContext& c = deploy_Ctx();
  const std::wstring& id = w->szSoftwareID;
  const std::wstring history = c.pfnHistoryPath();
  // A removal has no language to record, and must not bring back the entry it removed.
  if (w->bInstall) StoreLanguage(id, w->szLanguageCode);

  bool bReboot = false;
  if (code == 0) {
    if (w->bInstall) {
      std::wstring dir;
      if (kst_succeeded(deploy_PackageDir(id, &dir)))
        kst_ignore(pfile_DeleteTree(text_WideToUtf8(dir)), "start-up ageing removes what is left");
      c.pfnReloadPlugins();
      kst_ignore(deploy_SetRequestStatus(history, id, DEPLOY_IDLE), "the history keeps the older status");
    } else {
      bReboot = w->bRebootAfterRemoval != 0;
    }
  } else if (IsRebootCode(id, code)) {
    bReboot = true;
  } else {
    log_errorW(L"deploy_WatchInstaller", L"the installer of %ls ended with %u", id.c_str(), unsigned(code));
    deploy_MarkInstallFailed(id);
  }
  if (bReboot) {
    kst_ignore(deploy_SetRequestStatus(history, id, DEPLOY_REBOOT_PENDING), "the offer is made all the same");
    deploy_OfferReboot(id);
  }
}

void deploy_StartWatcher(std::unique_ptr<InstallWatch> w) {
  if (!w) return;
  Watchers& all = AllWatchers();
  std::lock_guard<std::mutex> g(all.mu);
  // Threads that have ended are joined here, so the list holds the running ones only.
  std::erase_if(all.threads, [](PThread& t) {
    return !pthr_IsRunning(t) && pthr_Join(t, 0) == KST_OK;
  });
  InstallWatch* raw = w.release();
  PThread t;
  if (kst_failed(pthr_Start([raw] { deploy_WatchInstaller(std::unique_ptr<InstallWatch>(raw)); }, &t))) {
    // No thread: the process runs on unwatched and the record is freed here.
    pproc_Close(raw->hProcess);
    delete raw;
    return;
  }
  all.threads.push_back(std::move(t));
}

bool deploy_JoinWatchers(uint32_t timeoutMs) {
  std::vector<PThread> threads;
  {
    Watchers& all = AllWatchers();
    std::lock_guard<std::mutex> g(all.mu);
    threads.swap(all.threads);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool allEnded = true;
  std::vector<PThread> left;
  for (PThread& t : threads) {
    auto now = std::chrono::steady_clock::now();
    uint32_t ms = now >= end ? 0 : uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    if (pthr_Join(t, ms) != KST_OK) {
      allEnded = false;
      left.push_back(std::move(t));
    }
  }
  if (!left.empty()) {
    Watchers& all = AllWatchers();
    std::lock_guard<std::mutex> g(all.mu);
    for (PThread& t : left) all.threads.push_back(std::move(t));
  }
  return allEnded;
}
