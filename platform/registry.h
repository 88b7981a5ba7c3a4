// The machine registry (HKEY_LOCAL_MACHINE): keys by "\"-separated paths, typed values, with
// Windows semantics. On POSIX the whole tree lives in one SQLite file, shared by every process
// of the machine; this module owns that file, its schema and its locking.
//
// Contract shared by every call:
// - Names compare without case (text_FoldCase) and keep the case they were created with. A key
//   path component or a value name is 1..KST_MAX_REG_NAME characters without NUL, "\" (keys
//   only) or code points that are not Unicode scalar values; anything else is
//   KST_E_INVALID_ARG. A whole relative path is at most KST_MAX_REG_KEY_PATH characters.
// - A parent of nullptr (REG_HKLM) means HKEY_LOCAL_MACHINE itself.
// - Out-parameters are written only on KST_OK, except where a call says otherwise.
// - A key deleted while a handle to it is open (by this or another process) makes every call
//   through that handle fail with KST_E_NOT_FOUND; creating keys beneath it fails the same way.
// - A store that cannot be read gives KST_E_CORRUPT and is never replaced; a store locked by a
//   writer for longer than the busy time-out gives KST_E_BUSY.
// Threads: every call may be made from any thread. The process holds one connection, guarded
// by one mutex, so calls are serialised; a writer waiting out another process holds that
// mutex for up to the busy time-out. A child after fork may use the registry only when the
// parent had no store open at the fork (none used since reg_SetStorePath); otherwise every
// call fails with KST_E_FAIL, since the store's per-process lock state cannot be shared.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "common/status.h"

// Value types, with the numbers Windows gives them (windows.h supplies them there).
#if !defined(_WIN32)
constexpr uint32_t REG_SZ = 1;      // UTF-16LE text, terminating NUL included in the size
constexpr uint32_t REG_BINARY = 3;  // any bytes
constexpr uint32_t REG_DWORD = 4;   // 4 bytes, little-endian
constexpr uint32_t REG_QWORD = 11;  // 8 bytes, little-endian
#else
// The system headers' own definitions, token for token, so that either may come first.
#define REG_SZ (1)
#define REG_BINARY (3)
#define REG_DWORD (4)
#define REG_QWORD (11)
#endif

// The default store, used unless KST_REGISTRY or reg_SetStorePath names another.
constexpr const char* REG_DEFAULT_STORE = "/var/lib/kstagent/registry.db";
constexpr int REG_DEFAULT_BUSY_TIMEOUT_MS = 5000;

// An open key. Owns its handle: closes on destruction, moves, never copies. A default
// RegKey is closed; calls given a closed key fail with KST_E_INVALID_ARG.
struct RegKey {
  RegKey() = default;
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey();  // the backend's: a system key handle closes here
  bool IsOpen() const { return nId != 0; }

  // Backend state: the key's store identity and the store it belongs to.
  int64_t nId = 0;
  uint64_t nStoreGeneration = 0;
};

inline constexpr const RegKey* REG_HKLM = nullptr;

// --- Store selection ---------------------------------------------------------------------------
// Uses `path` for every later call in this process (the open connection closes; keys opened
// before become unusable and fail with KST_E_INVALID_ARG). An empty path returns to
// KST_REGISTRY, then REG_DEFAULT_STORE. The file and its directory are created on first use.
void reg_SetStorePath(const std::string& path);
// The path in use (or to be used at the next call).
std::string reg_GetStorePath();
// Reads only (tools that look: kstreg get, list, export): the store is never created,
// initialised or converted, and a missing one is KST_E_NOT_FOUND with "no registry at PATH" as
// reg_LastErrorText; every write fails with KST_E_ACCESS_DENIED. Takes effect at the next call,
// as a new store path does (the open connection closes); setting the mode in force does nothing.
void reg_SetReadOnly(bool readOnly);
// How long a write waits for another process's write transaction; default 5 s.
void reg_SetBusyTimeout(int milliseconds);
// Detail of the last failure on this thread (the store's own message), for tools and logs.
std::string reg_LastErrorText();

// --- Keys --------------------------------------------------------------------------------------
// Opens an existing key. An empty path opens a second handle to `parent`.
KstStatus reg_OpenKey(const RegKey* parent, std::wstring_view path, RegKey* out);
// Opens the key, creating it and any missing keys on its path. *created (optional) tells
// whether the last component was new.
KstStatus reg_CreateKey(const RegKey* parent, std::wstring_view path, RegKey* out,
                        bool* created = nullptr);
// Closes the handle (the key stays). Closing a closed key does nothing.
void reg_CloseKey(RegKey* key);
// Writes are durable when a call returns; kept for callers written against flush-on-demand.
KstStatus reg_FlushKey(const RegKey* key);

// Deletes the key at `path` (non-empty) with its values. KST_E_ACCESS_DENIED when it has
// subkeys, as Windows does.
KstStatus reg_DeleteKey(const RegKey* parent, std::wstring_view path);
// Deletes the key at `path` with everything beneath it; an empty path deletes everything
// beneath `parent` (its subkeys and values) but keeps `parent`.
KstStatus reg_DeleteTree(const RegKey* parent, std::wstring_view path);

struct RegKeyInfo {
  uint32_t nSubKeys = 0;
  uint32_t nValues = 0;
  uint32_t nMaxSubKeyLen = 0;     // characters, terminator not counted
  uint32_t nMaxValueNameLen = 0;  // characters, terminator not counted
  uint32_t nMaxValueLen = 0;      // bytes
};
KstStatus reg_QueryInfoKey(const RegKey* key, RegKeyInfo* out);

// The index-th subkey in case-insensitive name order, or KST_E_NO_MORE_ITEMS past the end.
KstStatus reg_EnumKey(const RegKey* key, uint32_t index, std::wstring* name);
// The index-th value in a stable order (the order in which the values were first set).
// `data` may be null. KST_E_NO_MORE_ITEMS past the end.
KstStatus reg_EnumValue(const RegKey* key, uint32_t index, std::wstring* name, uint32_t* type,
                        std::string* data);

// The same lists whole, read in one pass and one consistent snapshot (an enumeration by index
// re-reads the key at every step). On failure *out is left as it was.
struct RegValue {
  std::wstring szName;
  uint32_t nType = 0;
  std::string data;
};
KstStatus reg_ReadSubKeyNames(const RegKey* key, std::vector<std::wstring>* out);
KstStatus reg_ReadValues(const RegKey* key, std::vector<RegValue>* out);

// --- Values (raw, as RegQueryValueEx / RegSetValueEx) -----------------------------------------
// type may be null. data null asks the size: *size = bytes needed, KST_OK. data non-null needs
// size: when *size is smaller than the value, KST_E_MORE_DATA with *size (and *type) set to the
// value's, data untouched; else the bytes are copied and *size = their count.
KstStatus reg_QueryValue(const RegKey* key, std::wstring_view name, uint32_t* type, void* data,
                         uint32_t* size);
// Creates or replaces a value. REG_DWORD needs 4 bytes, REG_QWORD 8, REG_SZ an even count
// (UTF-16LE; see reg_EncodeSz); other types are KST_E_INVALID_ARG.
KstStatus reg_SetValue(const RegKey* key, std::wstring_view name, uint32_t type, const void* data,
                       uint32_t size);
KstStatus reg_DeleteValue(const RegKey* key, std::wstring_view name);

// --- Typed helpers -----------------------------------------------------------------------------
// A REG_SZ value as text: up to its first NUL, also when stored without one. A value of another
// type is KST_E_INVALID_ARG. nMaxBytes > 0: a value of more bytes is KST_E_MORE_DATA.
KstStatus reg_GetString(const RegKey* key, std::wstring_view name, std::wstring* out,
                        uint32_t nMaxBytes = 0);
// Text without NUL, stored as UTF-16LE with its terminator.
KstStatus reg_SetString(const RegKey* key, std::wstring_view name, std::wstring_view text);
KstStatus reg_GetDword(const RegKey* key, std::wstring_view name, uint32_t* out);
KstStatus reg_SetDword(const RegKey* key, std::wstring_view name, uint32_t value);
KstStatus reg_GetQword(const RegKey* key, std::wstring_view name, uint64_t* out);
KstStatus reg_SetQword(const RegKey* key, std::wstring_view name, uint64_t value);
KstStatus reg_GetBinary(const RegKey* key, std::wstring_view name, std::string* out);
KstStatus reg_SetBinary(const RegKey* key, std::wstring_view name, std::string_view bytes);

// REG_SZ bytes of `text`: UTF-16LE (surrogate pairs above U+FFFF) and a NUL terminator.
std::string reg_EncodeSz(std::wstring_view text);
// Text of REG_SZ bytes, cut at the first NUL. Returns true when the bytes are exactly what
// reg_EncodeSz gives for that text (even count, one final NUL, no lone surrogate).
bool reg_DecodeSz(std::string_view bytes, std::wstring* text);
