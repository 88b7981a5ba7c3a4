// What the tray program reads (never writes): Agent.ini of its own directory and two registry
// values. Missing values read as 0 or empty.
#pragma once
#include <cstdint>
#include <string>

constexpr const wchar_t* TRAY_AGENT_REG_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* TRAY_PLUGIN_ROOT_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";

struct TraySettings {
  bool bShowAgentUI = false;          // [Agent] ShowAgentUI
  int32_t nPropsRefreshInterval = 0;  // [Agent] PropsRefreshInterval, seconds
  int32_t nNetMsgInterval = 0;        // [Network] CheckNetworkMessageInterval, seconds
  std::wstring szSoftwareID;          // [Agent] SoftwareID
};

// Reads Agent.ini of dir (the program's directory).
TraySettings traysettings_Read(const std::string& dir);
// "AgentGUID" of the agent's registry key; empty when missing.
std::wstring traysettings_AgentGuid();
// "Version" of the plugin entry of softwareId; false when it cannot be read.
bool traysettings_AgentVersion(const std::wstring& softwareId, std::wstring* out);
