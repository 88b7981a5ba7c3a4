// evt_WriteEvent and the agent's own events.
#include "service/events/evt_write.h"

#include <cwchar>
#include <string>

#include "libs/evtinf/evtinf.h"
#include "service/events/evt_context.h"

KstStatus evt_WriteEvent(const wchar_t* parameters, int32_t nEventId, const wchar_t* description,
                         int32_t nSeverity) {
  const EvtContext& c = evt_Ctx();
  EvtInfEvent e;
  e.sDir = evt_EventDir();
  e.sExtension = L"evt";
  e.sAgentGuid = c.pfnAgentGuid();
  e.sSoftwareVersion = c.pfnAgentVersion();
  e.nEventId = nEventId;
  e.nSeverity = nSeverity;
  e.pszDescription = description;
  e.pszParameters = parameters;
  e.tNow = c.pfnNow();
  e.bMutexRequired = true;
  return kst_succeeded(evtinf_WriteEventFile(e, nullptr)) ? KST_OK : KST_E_FAIL;
}

KstStatus evt_WriteIdentityEvent() {
  const EvtContext& c = evt_Ctx();
  std::wstring format = c.pfnMessageText(0x76);
  if (format.empty()) format = L"%ls";
  wchar_t text[1024];
  const std::wstring computer = c.pfnComputerName();
  // The resource text is ours and takes one %ls; the computer name is passed as data.
  if (std::swprintf(text, 1024, format.c_str(), computer.c_str()) < 0) text[0] = L'\0';
  return evt_WriteEvent(L"", 2208, text, 1);
}
