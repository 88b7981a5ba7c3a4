// agent_CheckIdentity: a new GUID when the computer was renamed or none of its network
// addresses is known yet, and the time of the first contact.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_pipe.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "common/random.h"
#include "service/core/agent_system.h"
#include "service/core/agentlog.h"
#include "service/props/props_agent.h"

namespace {

// A missing value reads as empty; any other failure is the store's and ends the check.
// nMaxBytes 0 reads the whole value.
KstStatus ReadValue(const RegKey& key, const wchar_t* name, uint32_t nMaxBytes, std::wstring* v) {
  v->clear();
  KstStatus r = reg_GetString(&key, name, v, nMaxBytes);
  if (r == KST_E_NOT_FOUND) return KST_OK;
  if (r != KST_OK) v->clear();
  return r;
}

}  // namespace

std::wstring agent_CapAddressList(const std::wstring& list, const std::wstring& current) {
  if (list.size() <= AGENT_MAC_LIST_CHARS) return list;
  std::vector<std::wstring> entries;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  size_t total = 0;
  for (const auto& e : entries) total += e.size() + 1;
  // Addresses the machine has now go last, so the list always still knows this machine.
  auto isCurrent = [&](const std::wstring& e) {
    return (L";" + current + L";").find(L";" + e + L";") != std::wstring::npos;
  };
  for (bool bCurrentToo : {false, true}) {
    for (auto it = entries.begin(); total > AGENT_MAC_LIST_CHARS && it != entries.end();) {
      if (!bCurrentToo && isCurrent(*it)) {
        ++it;
        continue;
      }
      total -= it->size() + 1;
      it = entries.erase(it);
    }
  }
  std::wstring out;
  for (const auto& e : entries) out += e + L";";
  return out;
}

KstStatus agent_CheckIdentity() {
  RegKey key;
  if (reg_CreateKey(REG_HKLM, AGENT_REG_KEY, &key) != KST_OK) {
    agent_LogRegistryFailure();
    return KST_E_FAIL;
  }
  // The address list is read whole: a list that an older run let grow past its room must
  // still be found, not read back as empty (which would cost the agent its GUID).
  std::wstring storedMacs, storedName;
  if (ReadValue(key, L"AgentMACAddress", 0, &storedMacs) != KST_OK ||
      ReadValue(key, L"AgentComputerName", 520, &storedName) != KST_OK) {
    agent_LogRegistryFailure();
    return KST_E_FAIL;
  }
  std::wstring work = storedMacs;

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
      if (outcome == KST_OK) kst_ignore(reg_SetString(&key, L"AgentComputerName", current), "the name is compared and written again at the next start");
    }
  }
  // A failed GUID change stays a failure even when the address list is written.
  // Kept within what a reader takes back: the oldest addresses go first.
  std::wstring capped = agent_CapAddressList(work, list);
  if ((!bKnown || bGrew || capped != storedMacs) &&
      reg_SetString(&key, L"AgentMACAddress", capped) != KST_OK)
    outcome = KST_E_FAIL;
  if (outcome != KST_OK) return KST_E_FAIL;

  int64_t now = agent_Now();
  kst_Srand(uint32_t(uint64_t(now) / 2 + agent_GuidSeed(g_szAgentGUID) / 2));
  int32_t window = std::max(0, std::min<int32_t>(g_nCommInterval.load(), AGENT_FIRST_CONTACT_MAX));
  int32_t delay = int32_t(double(kst_Rand()) * window * (1.0 / KST_RAND_MAX));
  agentlog_Info(agentlog_GetText(2).c_str(), delay);
  g_tNextComm = now + delay;
  g_bIntervalChanged = 1;
  if (g_bNewAgent) {
    kst_ignore(props_Collect(), "always 0");
    kst_ignore(asspipe_QueueAgentPubKey(), "the server asks for the key when it lacks it");
  } else if (kst_failed(asspipe_ResumeRegistration())) {  // one that never got through
    agentlog_Info(L"the agent's registration could not be queued again");
  }
  return KST_OK;
}
