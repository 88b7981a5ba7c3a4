// The products' part of a collection: their own properties (written through the set-property
// callback into "<Software ID>\<section>") and the agent's "<Software ID>\General" keys.
#include <cwchar>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "service/props/props.h"
#include "service/props/props_ini.h"

namespace {

constexpr uint32_t kRoom = 260;

// Compare with the full file without regard to case; write both files when it changed.
bool write_if_changed(const PropsContext& ctx, const std::wstring& section, const wchar_t* key,
                      const std::wstring& value) {
  // The full file holds the last known values, so it is the one to compare with; the incremental
  // file starts empty in each collection.
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  std::wstring old;
  kst_ignore(storeini_Read(full, section.c_str(), key, kRoom, L"", &old), "no old value: written anew");
  // A missing key reads as "", so an empty new value counts as unchanged and the key is not
  // created.
  if (text_EqualNoCase(old, value)) return true;
  // The incremental file comes first: if that write fails, the full file keeps the old value and
  // the next collection finds the difference again.
  return propsini_Write(inc, section, key, value) && propsini_Write(full, section, key, value);
}

}  // namespace

bool props_SetProductProperty(const PropsContext& ctx, const std::wstring& softwareId,
                              const std::wstring& section, const std::wstring& key,
                              const std::wstring& value) {
  if (softwareId.empty() || section.empty() || key.empty()) return false;
  const std::wstring name = softwareId + L"\\" + section;
  // The marker goes even when the value is unchanged; otherwise a product with nothing new would
  // lose its section at the end of the collection.
  propsini_RemoveMarker(props_IncPath(ctx), name);
  return write_if_changed(ctx, name, key.c_str(), value);
}

std::wstring props_AgentLanguageCode(uint16_t nLangId) {
  wchar_t code[8];
  // Four lower-case hex digits with leading zeros, to match the list exactly: 0x40c gives "040c".
  std::swprintf(code, 8, L"%04x", static_cast<unsigned>(nLangId));
  for (const wchar_t* known : {L"0409", L"0407", L"040c", L"0411", L"040a"})
    if (std::wcscmp(code, known) == 0) return code;
  return L"0409";
}

void props_ReportPluginGeneral(const PropsContext& ctx, const PropsPluginView& plugin,
                               int32_t nResult) {
  if (nResult == 0) return;  // no delivery: its sections keep their markers
  if (ctx.pfnStampHistory) ctx.pfnStampHistory(plugin.szSoftwareID);
  const std::wstring general = plugin.szSoftwareID + L"\\General";
  wchar_t stamp[kRoom] = {};
  std::wstring version = L"N/A";
  if (kst_succeeded(qrvmcomn_GetFileResourceStringVersionStamp(plugin.szPluginPath.c_str(), stamp,
                                                               kRoom)) && stamp[0])
    version = stamp;
  write_if_changed(ctx, general, L"PluginVersion", version);

  std::wstring language = plugin.szLanguageCode;
  if (text_EqualNoCase(plugin.szSoftwareID, ctx.szAgentSoftwareID)) {
    uint16_t lang = 0;
    // Without a language source, or when it fails, 0 gives "0000", which is not in the list, so
    // "0409" is reported.
    if (!ctx.system.userLangId || kst_failed(ctx.system.userLangId(&lang))) lang = 0;
    language = props_AgentLanguageCode(lang);
  }
  write_if_changed(ctx, general, L"Language", language);
}

void props_WalkNoPlugins(const std::function<void(const PropsPluginView&, int32_t)>&) {}

void props_CollectPlugins(const PropsContext& ctx) {
  // The conditional yields a temporary, which the const reference keeps alive until the function
  // ends. Without a walk no product reports, so the markers of their sections stay.
  const PropsPluginWalk& walk = ctx.walkPlugins ? ctx.walkPlugins : PropsPluginWalk(props_WalkNoPlugins);
  walk([&](const PropsPluginView& plugin, int32_t nResult) {
    props_ReportPluginGeneral(ctx, plugin, nResult);
  });
}
