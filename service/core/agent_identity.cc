// agent_CheckIdentity: a new GUID when the computer was renamed or none of its network
// addresses is known yet, and the time of the first contact.
#include <algorithm>
#include <string>

#include "platform/registry.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_random.h"
#include "service/core/agent_system.h"
#include "service/core/agentlog.h"
#include "service/core/pending_steps.h"

namespace {

std::wstring ReadValue(const RegKey& key, const wchar_t* name) {
  std::wstring v;
  if (reg_GetString(&key, name, &v, 520) != KST_OK) v.clear();
  return v;
}

}  // namespace

KstStatus agent_CheckIdentity() {
  RegKey key;
  if (reg_CreateKey(REG_HKLM, AGENT_REG_KEY, &key) != KST_OK) return KST_E_FAIL;
  std::wstring storedMacs = ReadValue(key, L"AgentMACAddress");
  std::wstring storedName = ReadValue(key, L"AgentComputerName");
  std::wstring work = storedMacs.substr(0, 259);

  agentlog_Info(agentlog_GetText(0x5A).c_str());
  bool bKnown = false, bGrew = false;
  std::wstring list;
  if (agent_System().getNetAddrList(&list) == KST_OK) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      std::wstring addr = list.substr(start, end - start);
      start = end + 1;
      if (addr.empty()) continue;
      if (work.find(addr) != std::wstring::npos) {
        bKnown = true;
        continue;
      }
      if (!work.empty() && work.back() != L';') work += L";";
      work += addr + L";";
      bGrew = true;
    }
  }
  agentlog_Info(agentlog_GetText(0x5C).c_str());

  std::wstring current;
  if (agent_System().getComputerName(&current) != KST_OK) current.clear();
  current = current.substr(0, 259);

  KstStatus outcome = KST_OK;
  if (!bKnown || current != storedName) {
    g_bNewAgent = 1;
    agentlog_Info(agentlog_GetText(storedMacs.empty() && storedName.empty() ? 0x89 : 0x81).c_str());
    std::wstring guid;
    if (!agent_System().createGuid(&guid)) {
      agentlog_Info(agentlog_GetText(5).c_str());
      outcome = KST_E_FAIL;
    } else if (reg_SetString(&key, L"AgentGUID", guid) != KST_OK) {
      outcome = KST_E_FAIL;
    } else {
      g_szAgentGUID = guid;
      // The pipe takes the GUID as 8-bit text (option 0x40).
      if (g_hSpipe && kst_failed(asspipe_SetAgentGuid(guid))) outcome = KST_E_FAIL;
      if (outcome == KST_OK) (void)reg_SetString(&key, L"AgentComputerName", current);
    }
  }
  // A failed GUID change stays a failure even when the address list is written.
  if ((!bKnown || bGrew) && reg_SetString(&key, L"AgentMACAddress", work) != KST_OK)
    outcome = KST_E_FAIL;
  if (outcome != KST_OK) return KST_E_FAIL;

  int64_t now = agent_Now();
  agent_Srand(uint32_t(uint64_t(now) / 2 + agent_GuidSeed(g_szAgentGUID) / 2));
  int32_t window = std::max(0, std::min<int32_t>(g_nCommInterval.load(), AGENT_FIRST_CONTACT_MAX));
  int32_t delay = int32_t(double(agent_Rand()) * window * (1.0 / AGENT_RAND_MAX));
  agentlog_Info(agentlog_GetText(2).c_str(), delay);
  g_tNextComm = now + delay;
  g_bIntervalChanged = 1;
  if (g_bNewAgent) {
    (void)props_Collect();
    (void)asspipe_QueueAgentPubKey();
  }
  return KST_OK;
}
