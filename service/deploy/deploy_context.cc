// The deployment modules' context record and its defaults.
#include "service/deploy/deploy_context.h"

#include <ctime>

namespace {

// Keeps the one record through which the deployment modules reach the rest of the service. A
// function-local static, built on first use, backs both accessors: deploy_Ctx hands out a
// reference to it and deploy_SetContext moves a new record into it. The constructor fills every
// callback, so callers invoke them without testing for an empty function.
DeployContext& Current() {
  static DeployContext ctx;
  return ctx;
}

std::wstring None() { return {}; }

}  // namespace

// Actions default to failure or false where they have a result to give, except the event writer,
// which reports success. Copies of a record share its DeployState; a newly constructed one starts
// with its own, flag clear.
DeployContext::DeployContext()
    : pState(std::make_shared<DeployState>()),
      pfnAgentDir(None),
      pfnAgentDBDir(None),
      pfnPolicyPath(None),
      pfnHistoryPath(None),
      pfnAgentIniPath(None),
      pfnAgentSoftwareID([] { return std::wstring(L"KSTAGENT1000"); }),
      pfnAgentVersion(None),
      pfnComputerName(None),
      pfnPlatform(None),
      pfnNow([] { return static_cast<int64_t>(std::time(nullptr)); }),
      pfnInfo([](uint32_t, std::wstring_view) {}),
      pfnMessageText([](uint32_t) { return std::wstring(); }),
      pfnWriteEvent([](int32_t, int32_t, const std::wstring&, const std::wstring&) { return KST_OK; }),
      pfnStopEvent([]() -> SyncObject* { return nullptr; }),
      pfnReloadPlugins([] {}),
      pfnSendTray([](uint32_t, const std::wstring&) { return false; }),
      pfnInstallPackage([](const std::wstring&) { return KST_E_FAIL; }),
      pfnStartWatcher([](std::unique_ptr<InstallWatch>) {}),
      pfnRequestAgentUninstall([] { return KST_E_FAIL; }),
      pfnTakePlugin([](const std::wstring&, const std::function<void(const std::wstring&)>&) { return false; }),
      pfnDetachCommand([](const std::wstring& cmdline) { return cmdline; }) {}

const DeployContext& deploy_Ctx() { return Current(); }

// References obtained earlier from deploy_Ctx stay valid and see the new values.
void deploy_SetContext(DeployContext ctx) { Current() = std::move(ctx); }
