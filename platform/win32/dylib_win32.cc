// Windows backend of platform/dylib.h on LoadLibraryEx. A library given by path finds its own
// dependencies beside itself (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR). The loader says 126 also when a
// dependency is missing: only a library file that does not exist is reported so.
#include <windows.h>

#include "platform/dylib.h"
#include "platform/win32/syscall_table.h"

namespace {

std::string message_of(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"system error " + std::to_wstring(code);
  if (buf) ::LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
  return psys_Utf8(w);
}

KstStatus fail(uint32_t code, std::string text, PDylibError* err) {
  if (err) {
    err->nSystemError = code;
    err->text = std::move(text);
  }
  return pdylib_StatusOf(code);
}

bool has_separator(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

}  // namespace

PDylib& PDylib::operator=(PDylib&& o) noexcept {
  if (this != &o) {
    pdylib_Free(*this);
    pHandle = o.pHandle;
    o.pHandle = nullptr;
  }
  return *this;
}

PDylib::~PDylib() { pdylib_Free(*this); }

KstStatus pdylib_Load(const std::string& path, PDylib* out, PDylibError* err) {
  pdylib_Free(*out);
  if (path.empty()) return fail(PDYLIB_ERROR_MOD_NOT_FOUND, "library file not found: " + path, err);
  const std::wstring wide = psys_WidePath(path);
  const bool byPath = has_separator(path);
  const DWORD attrs = byPath ? ::GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (byPath && attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return fail(PDYLIB_ERROR_MOD_NOT_FOUND, "library file not found: " + path, err);
  }
  if (byPath && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return fail(PDYLIB_ERROR_BAD_EXE_FORMAT, "not a library: " + path, err);
  // No error dialog when a dependency is missing: the failure comes back as a number.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Dependencies come from the library's own folder, ours and the system's, never from the
  // current directory (a library planted there must not be picked up).
  HMODULE h = psys_LoadLibraryExW(wide.c_str(), byPath ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                                       : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const DWORD e = h ? 0 : ::GetLastError();
  ::SetErrorMode(oldMode);
  if (!h) {
    uint32_t code = e;
    if (e == ERROR_MOD_NOT_FOUND && byPath) code = PDYLIB_ERROR_DLL_NOT_FOUND;  // the file is there
    else if (e == ERROR_MOD_NOT_FOUND || e == ERROR_ACCESS_DENIED || e == ERROR_PROC_NOT_FOUND ||
             e == ERROR_BAD_EXE_FORMAT || e == ERROR_DLL_NOT_FOUND)
      code = e;
    else if (e == ERROR_SHARING_VIOLATION) code = PDYLIB_ERROR_ACCESS_DENIED;
    else code = PDYLIB_ERROR_DLL_INIT_FAILED;
    return fail(code, message_of(e) + ": " + path, err);
  }
  out->pHandle = h;
  return KST_OK;
}

KstStatus pdylib_Symbol(const PDylib& lib, const char* name, void** out, PDylibError* err) {
  *out = nullptr;
  if (!lib.pHandle || !name) return KST_E_INVALID_ARG;
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(lib.pHandle), name);
  if (!p) return fail(PDYLIB_ERROR_PROC_NOT_FOUND, std::string("symbol not found: ") + name, err);
  *out = reinterpret_cast<void*>(p);
  return KST_OK;
}

void pdylib_Free(PDylib& lib) {
  if (lib.pHandle) ::FreeLibrary(static_cast<HMODULE>(lib.pHandle));
  lib.pHandle = nullptr;
}

KstStatus pdylib_PathOf(const void* address, std::string* out) {
  out->clear();
  HMODULE m = nullptr;
  if (!address || !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &m))
    return KST_E_NOT_FOUND;
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return KST_E_NOT_FOUND;
  buf.resize(n);
  for (wchar_t& c : buf)
    if (c == L'\\') c = L'/';
  *out = psys_Utf8(buf);
  return KST_OK;
}
