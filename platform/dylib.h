// Dynamic libraries (plugins, the resource library): load by path, look up a symbol, free.
// A failure carries the system error number the plugin code tests (126: the library file does
// not exist, and only then) and the loader's own text. No call throws; any thread may call.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// System error numbers kept with their Windows values, since callers and logs compare them.
constexpr uint32_t PDYLIB_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t PDYLIB_ERROR_MOD_NOT_FOUND = 126;    // the library file does not exist
constexpr uint32_t PDYLIB_ERROR_PROC_NOT_FOUND = 127;   // a symbol is missing (ours or a dependency's)
constexpr uint32_t PDYLIB_ERROR_BAD_EXE_FORMAT = 193;   // not a library of this machine
constexpr uint32_t PDYLIB_ERROR_DLL_INIT_FAILED = 1114; // any other load failure
constexpr uint32_t PDYLIB_ERROR_DLL_NOT_FOUND = 1157;   // a library it depends on is missing

// The status that goes with a system error number (0x8007xxxx).
constexpr KstStatus pdylib_StatusOf(uint32_t systemError) {
  return kst_status(0x80070000u | (systemError & 0xFFFFu));
}

// Why a load or look-up failed. Untouched on success.
struct PDylibError {
  uint32_t nSystemError = 0;
  std::string text;  // the loader's message, for logs
};

// Owner of a loaded library; freeing it unloads our reference. Move-only.
struct PDylib {
  void* pHandle = nullptr;

  PDylib() = default;
  PDylib(PDylib&& o) noexcept : pHandle(o.pHandle) { o.pHandle = nullptr; }
  PDylib& operator=(PDylib&& o) noexcept;
  PDylib(const PDylib&) = delete;
  PDylib& operator=(const PDylib&) = delete;
  ~PDylib();
};

// Loads the library at path with every symbol bound at once, its symbols kept to itself
// (dlopen RTLD_NOW | RTLD_LOCAL). A path without "/" is searched as the loader does; the
// not-found test looks at the path as given. Returns pdylib_StatusOf(error) on failure and,
// when err is given, fills it; *out then holds no library.
KstStatus pdylib_Load(const std::string& path, PDylib* out, PDylibError* err = nullptr);

// The address of an exported symbol. PDYLIB_ERROR_PROC_NOT_FOUND when it is missing
// (*out is then nullptr); KST_E_INVALID_ARG when lib holds no library.
KstStatus pdylib_Symbol(const PDylib& lib, const char* name, void** out, PDylibError* err = nullptr);

// Unloads our reference now; lib holds no library afterwards.
void pdylib_Free(PDylib& lib);

// The file of the loaded library (or program) that holds `address`: a library finds its own
// directory from the address of one of its functions. KST_E_NOT_FOUND when no loaded file holds it.
KstStatus pdylib_PathOf(const void* address, std::string* out);
