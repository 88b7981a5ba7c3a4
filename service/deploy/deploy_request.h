// The requests the deployment pass sends to the server through the send queue: a product's
// install package, a legacy product's detection library, and an updated plugin library. Each
// passes the queue's duplicate check; a refused request is dropped and changes nothing.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// Requests are throttled while one is outstanding (status 0, 1 or 2): a new one goes only when
// the local time stamps ("YYYYMMDDhhmmss") differ by more than this, i.e. about an hour.
constexpr int64_t DEPLOY_REQUEST_INTERVAL = 10000;

// "PackageRequest" with the policy's "InstallPackage". KST_E_NOT_FOUND when the policy has
// none; the queue's answer otherwise (KST_OK also when the throttle or the status dropped it).
// A queued request sets "LastTimeRequest", "SoftwareRequestStatus" 0 and "InstallPackage".
KstStatus deploy_RequestPackage(const std::wstring& softwareId);
// Runs the detection library when the package directory holds it already, else sends
// "LegacyPreinstallRequest" with the policy's "LegacyInstallPath".
KstStatus deploy_RequestLegacyPreinstall(const std::wstring& softwareId, const std::wstring& legacyPreinstall);
// "PluginDownloadRequest" with the policy's "PluginInstallPath" and "PluginName"; logs 0x59.
KstStatus deploy_RequestPluginDownload(const std::wstring& softwareId);

// The leading decimal digits of a time stamp as a number (0 when it has none).
int64_t deploy_StampValue(const std::wstring& stamp);
