// The deployment history file ("history.log" in the agent directory): one section per Software
// ID with the product's deployment state. Every write is flushed at once. The file path is
// passed in (the service's g_szHistoryLogPath); a missing file reads as all defaults.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// "SoftwareRequestStatus".
enum DeployRequestStatus : int32_t {
  DEPLOY_REQUESTED = 0,         // a package request was queued
  DEPLOY_REQUESTED_OTHER = 1,   // never written by the service; read like 0
  DEPLOY_INSTALLING = 2,        // a generic installer runs
  DEPLOY_IDLE = 3,              // start-up, a good install, a started removal, an aged package
  DEPLOY_FAILED = 4,            // the installer did not start or failed
  DEPLOY_REBOOT_PENDING = 5,    // the installer asked for a reboot
  DEPLOY_NEVER_REQUESTED = 6,   // the read default
};

// Bits of "EventMask": each event is raised once per start of the service.
constexpr uint32_t DEPLOY_EVENT_INSTALL_FAILED = 0x01;  // 2201
constexpr uint32_t DEPLOY_EVENT_RETRY_LIMIT = 0x02;     // 2202
constexpr uint32_t DEPLOY_EVENT_DISK_SPACE = 0x04;      // 2204
constexpr uint32_t DEPLOY_EVENT_PLATFORM = 0x10;        // 2216

// Time stamps: the setters take the current local time themselves; an absent key reads "".
std::wstring deploy_GetLastTimeInstallation(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetLastTimeInstallation(const std::wstring& historyFile, const std::wstring& softwareId);
std::wstring deploy_GetLastTimeRequest(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetLastTimeRequest(const std::wstring& historyFile, const std::wstring& softwareId);
std::wstring deploy_GetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId);
std::wstring deploy_GetLastPropsCollection(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetLastPropsCollection(const std::wstring& historyFile, const std::wstring& softwareId);

// "SoftwareRequestStatus"; DEPLOY_NEVER_REQUESTED when absent.
int32_t deploy_GetRequestStatus(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetRequestStatus(const std::wstring& historyFile, const std::wstring& softwareId, int32_t status);

// "InstallPackage": the package path of the last package request.
std::wstring deploy_GetInstallPackage(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetInstallPackage(const std::wstring& historyFile, const std::wstring& softwareId,
                                   const std::wstring& packagePath);

// "InstallRetryNum" and "UseLocalPackage"; 0 when absent.
int32_t deploy_GetInstallRetryNum(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetInstallRetryNum(const std::wstring& historyFile, const std::wstring& softwareId, int32_t n);
int32_t deploy_GetUseLocalPackage(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_SetUseLocalPackage(const std::wstring& historyFile, const std::wstring& softwareId, int32_t n);

// "EventMask": the setter ORs `bit` into the stored value; deploy_ResetHistory clears it.
uint32_t deploy_GetEventMask(const std::wstring& historyFile, const std::wstring& softwareId);
KstStatus deploy_AddEventMask(const std::wstring& historyFile, const std::wstring& softwareId, uint32_t bit);
KstStatus deploy_ClearEventMask(const std::wstring& historyFile, const std::wstring& softwareId);
