// The agent's configuration and identity: the directory layout beside the program, Agent.ini,
// the registry key "SOFTWARE\Quorvane\Kestrane\Agent", the communication and policy intervals,
// and the identity check that gives the agent a new GUID when the machine changed. These run on
// the start-up thread before any worker exists (agent_LoadIntervals also later, on the main
// loop thread); the values they set are the globals of agent_globals.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

constexpr const wchar_t* AGENT_REG_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr int32_t AGENT_DEFAULT_POLICY_INTERVAL = 7200;
constexpr int32_t AGENT_FIRST_CONTACT_MAX = 600;
// "AgentMACAddress" holds at most this many characters (520 bytes with the terminator).
constexpr size_t AGENT_MAC_LIST_CHARS = 259;

// The integer of Agent.ini [section] key, read as text with the default "NULL" and converted by
// the run-time library's rule ("12abc" gives 12, "NULL" 0).
int32_t agent_GetIniInt(const wchar_t* section, const wchar_t* key);

// 0, or KST_E_FAIL after logging error message 0x55.
KstStatus agent_LoadConfig();
void agent_LoadIntervals();
// 0, or KST_E_FAIL.
KstStatus agent_CheckIdentity();

// Error message 0x90 with the store's path and the registry's reason for the last failure of
// this thread: a store that exists but cannot be read stops the agent.
void agent_LogRegistryFailure();

// The address list ("a;b;c;") cut to AGENT_MAC_LIST_CHARS by dropping its oldest (first)
// entries, those not among the current addresses ("a;b", as the machine gives them) first.
// A list that fits comes back unchanged.
std::wstring agent_CapAddressList(const std::wstring& list, const std::wstring& current);

// The first hexadecimal group of a GUID text after its opening brace, 0 when there is none.
uint32_t agent_GuidSeed(const std::wstring& guid);
