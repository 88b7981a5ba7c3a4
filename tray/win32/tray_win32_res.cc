// The library's icons are PNG files; CreateIconFromResourceEx takes PNG data as an icon image.
#include "tray/win32/tray_win32_res.h"

#include "libs/agentres/agentres.h"
#include "platform/dylib.h"

namespace {

struct Res {
  PDylib lib;
  AgentResGetStringFn pfnString = nullptr;
  AgentResGetIconFn pfnIcon = nullptr;
};

Res& R() {
  static Res r;
  return r;
}

}  // namespace

KstStatus traywres_Load(const std::string& dir) {
  Res& r = R();
  if (r.pfnString) return KST_OK;
  PDylib lib;
  KstStatus s = pdylib_Load(dir + "/" + AGENTRES_FILE_NAME, &lib);
  if (kst_failed(s)) return s;
  void* str = nullptr;
  void* icon = nullptr;
  s = pdylib_Symbol(lib, AGENTRES_GETSTRING_NAME, &str);
  if (kst_failed(s)) return s;
  s = pdylib_Symbol(lib, AGENTRES_GETICON_NAME, &icon);
  if (kst_failed(s)) return s;
  r.lib = std::move(lib);
  r.pfnString = reinterpret_cast<AgentResGetStringFn>(str);
  r.pfnIcon = reinterpret_cast<AgentResGetIconFn>(icon);
  return KST_OK;
}

void traywres_Free() {
  Res& r = R();
  r.pfnString = nullptr;
  r.pfnIcon = nullptr;
  pdylib_Free(r.lib);
}

std::wstring traywres_Text(uint32_t n) {
  Res& r = R();
  const wchar_t* s = r.pfnString ? r.pfnString(n) : nullptr;
  return s ? s : L"";
}

HICON traywres_Icon(uint32_t n, int nSize) {
  Res& r = R();
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!r.pfnIcon || !r.pfnIcon(n, &data, &size) || !data || !size) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(data), static_cast<DWORD>(size), TRUE, 0x00030000, nSize,
                                  nSize, LR_DEFAULTCOLOR | (nSize ? 0 : LR_DEFAULTSIZE));
}
