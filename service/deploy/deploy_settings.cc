/*
 * Reads per-product settings from the policy file, builds package paths and raises events that
 * must not repeat. Paths, message texts and the event writer come from the context behind
 * deploy_Ctx(), fetched anew on each call, so a context has to be installed first. A product ID
 * serves unchecked as a profile section name, but has to pass asspipe_IsSafeName before it becomes
 * part of a path. What lasts between calls is the event mask kept under the history path.
 */
#include "service/deploy/deploy_settings.h"

#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"

bool deploy_PolicyString(const std::wstring& softwareId, const wchar_t* key, uint32_t room, std::wstring* out) {
  out->clear();
  const std::wstring file = deploy_Ctx().pfnPolicyPath();
  if (file.empty() || softwareId.empty() || room == 0) return false;
  // The zero fill leaves a terminator for the assignment below even if the call writes nothing.
  std::vector<wchar_t> buf(room, L'\0');
  if (qrvmcomn_GetProfileStringW(softwareId.c_str(), key, L"", buf.data(), room, file.c_str()) < 0) return false;
  *out = buf.data();
  return true;
}

int32_t deploy_PolicyInt(const std::wstring& softwareId, const wchar_t* key, int32_t def) {
  const std::wstring file = deploy_Ctx().pfnPolicyPath();
  if (file.empty() || softwareId.empty()) return def;
  return qrvmcomn_GetProfileInt(softwareId.c_str(), key, def, file.c_str());
}

std::wstring deploy_Family(const std::wstring& softwareId) { return softwareId.substr(0, 8); }

std::wstring deploy_VersionPart(const std::wstring& softwareId) {
  // substr throws when its start lies past the end, so short IDs are caught first. "KSTAGENT1000"
  // gives "1000".
  return softwareId.size() > 8 ? softwareId.substr(8, 4) : std::wstring();
}

KstStatus deploy_PackageDir(const std::wstring& softwareId, std::wstring* out) {
  out->clear();
  const std::wstring db = deploy_Ctx().pfnAgentDBDir();
  if (db.empty() || !asspipe_IsSafeName(softwareId, L"Software ID")) return KST_E_INVALID_ARG;
  *out = db + L"/Data/" + softwareId;
  return KST_OK;
}

std::wstring deploy_PackageFile(const std::wstring& softwareId, const std::wstring& name) {
  std::wstring dir;
  if (kst_failed(deploy_PackageDir(softwareId, &dir)) || !asspipe_IsSafeName(name, L"package file name"))
    return L"";
  return dir + L"/" + name;
}

bool deploy_FileExists(const std::wstring& path) {
  return !path.empty() && pfile_KindOf(text_WideToUtf8(path), true) == PFileKind::File;
}

void deploy_RaiseEventOnce(const std::wstring& softwareId, uint32_t bit, int32_t nEventId, uint32_t nMessage,
                           const std::wstring& first, const std::wstring& second) {
  const DeployContext& c = deploy_Ctx();
  const std::wstring history = c.pfnHistoryPath();
  if (deploy_GetEventMask(history, softwareId) & bit) return;
  // The two arguments go in by plain substitution: a text from outside never acts as a format.
  std::wstring format = c.pfnMessageText(nMessage), text;
  if (format.empty()) format = L"%ls %ls";
  const std::wstring* args[] = {&first, &second};
  size_t used = 0;
  // Inserted text is not scanned again, so a "%ls" inside first stays literal, as does a third one
  // in the format. "msg7 %ls/%ls" with "a" and "b" becomes "msg7 a/b".
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 3, L"%ls") == 0 && used < 2) {
      text += *args[used++];
      i += 2;
    } else {
      text += format[i];
    }
  }
  if (kst_failed(c.pfnWriteEvent(nEventId, 1, text, softwareId))) return;  // tried again next pass
  kst_ignore(deploy_AddEventMask(history, softwareId, bit), "an unwritten bit raises the event once more");
}
