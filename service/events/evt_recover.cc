// Start-up recovery of event files that a previous run marked as sent.
#include <string>

#include "common/text.h"
#include "service/events/evt_context.h"
#include "service/events/evt_file.h"
#include "service/events/evt_upload.h"

KstStatus evt_RecoverEventFiles() {
  const EvtContext& c = evt_Ctx();
  std::lock_guard<std::recursive_mutex> lock(*c.pcsEvents);
  const std::wstring wdir = evt_EventDir();
  if (wdir.empty()) return KST_E_FAIL;
  const std::string dir = text_WideToUtf8(wdir);
  KstStatus result = KST_OK;
  for (const char* ext : {"tef", "evt"}) {
    for (const std::string& path : evt_ListFiles(dir, ext)) {
      EvtFile f;
      evt_ReadFile(path, &f);
      if (f.state != EvtFileState::kRead || evt_GetGeneralInt(f, L"EventSent") == 0) continue;
      if (evt_GetGeneralInt(f, L"DeleteFailed") != 0) {
        if (kst_failed(pfile_Delete(path))) result = KST_E_FAIL;
        continue;
      }
      // Its package was lost with the previous run: collected again.
      if (kst_failed(evt_SetGeneral(&f, L"EventSent", L"0")) || kst_failed(evt_WriteBack(&f))) result = KST_E_FAIL;
    }
  }
  return result;
}
