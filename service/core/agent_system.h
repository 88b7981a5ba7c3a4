// The facts of the machine that configuration and identity read (platform name and version,
// computer name, network addresses, dial-up logon, new GUIDs), behind one table of functions
// so that tests can feed names and addresses. The defaults ask the platform layer and the
// common library (qvcomn32 machine facts). Set the table before start-up; it is read without a lock afterwards.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"

struct AgentOsVersion {
  uint32_t nMajor = 0, nMinor = 0;
  std::wstring szServicePack;  // the system's service-pack text, may be empty
};

struct AgentSystem {
  std::function<KstStatus(std::wstring*)> getPlatformName;
  std::function<KstStatus(AgentOsVersion*)> getOsVersion;
  std::function<KstStatus(std::wstring*)> getComputerName;
  // Network addresses separated by ";" (the form the common library gives).
  std::function<KstStatus(std::wstring*)> getNetAddrList;
  // 1 when a dial-up network logon exists, else 0.
  std::function<int()> isDialUpLogon;
  // A new GUID text in braces; false when none could be made.
  std::function<bool(std::wstring*)> createGuid;
};

AgentSystem& agent_System();
// Puts every entry back to its default.
void agent_ResetSystem();

// The number at the first digit of a service-pack text, 0 when it has no digit.
int32_t agent_ServicePackNumber(const std::wstring& text);
