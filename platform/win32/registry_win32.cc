// Windows backend of platform/registry.h on the system registry. The store is
// HKEY_LOCAL_MACHINE itself; a store path other than the default (KST_REGISTRY, tests) names a
// private root key below HKLM\SOFTWARE\Kestrane\Stores, so that runs sharing one machine keep
// apart while every process given the same path shares the same keys. A RegKey holds an HKEY.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/registry.h"
#include "platform/win32/syscall_table.h"

namespace {

// Parent of the private roots; each store path becomes one key directly below it.
constexpr const wchar_t* kStoresKey = L"SOFTWARE\\Kestrane\\Stores";
// The 64-bit view is asked for explicitly, since 32-bit processes would otherwise be redirected
// below SOFTWARE and see other keys than 64-bit ones.
constexpr REGSAM kAccess = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;

// The process-wide state behind the calls, guarded by mutex. Changing the path or the read-only
// mode closes the root and raises nGeneration, and each RegKey remembers the generation it was
// opened in. A key opened at generation 1 is thus refused by handle_of once reg_SetStorePath has
// made it 2, though reg_CloseKey still closes it. Counting starts at 1 so that a closed key's 0
// never matches.
struct Store {
  std::mutex mutex;
  std::string path;        // as set; empty: KST_REGISTRY, then the default
  bool bReadOnly = false;
  uint64_t nGeneration = 1;
  HKEY hRoot = nullptr;    // opened at first use; HKEY_LOCAL_MACHINE for the default store
};

Store& store() {
  static Store* s = new Store;  // outlives every RegKey, also those destroyed at exit
  return *s;
}

// Kept per thread, so one thread's failure does not replace the text another is about to read. A
// success does not clear it.
thread_local std::string t_lastError;

// An empty KST_REGISTRY counts as unset. The variable is read at each call, but a root already
// open stays in use until close_root.
std::string effective_path(const Store& s) {
  if (!s.path.empty()) return s.path;
  const char* env = std::getenv("KST_REGISTRY");
  return env && *env ? env : REG_DEFAULT_STORE;
}

// Turns a registry error code into a status. "More data" and "no more items" are ordinary answers
// that callers act on, so they leave the last error text alone; other failures record what was
// being done and the code.
KstStatus status_of(LONG e, const char* what) {
  switch (e) {
    case ERROR_SUCCESS: return KST_OK;
    case ERROR_MORE_DATA: return KST_E_MORE_DATA;
    case ERROR_NO_MORE_ITEMS: return KST_E_NO_MORE_ITEMS;
    default: break;
  }
  t_lastError = std::string(what) + ": system error " + std::to_string(e);
  return psys_StatusFromWin32(static_cast<DWORD>(e));
}

void close_root(Store& s) {
  // HKEY_LOCAL_MACHINE is predefined and was not opened here, so it is only forgotten. The caller
  // holds s.mutex.
  if (s.hRoot && s.hRoot != HKEY_LOCAL_MACHINE) ::RegCloseKey(s.hRoot);
  s.hRoot = nullptr;
}

// The store's root key, opened (or, writable, created) at first use. Called with s.mutex held.
KstStatus root_of(Store& s, HKEY* out) {
  if (s.hRoot) {
    *out = s.hRoot;
    return KST_OK;
  }
  const std::string path = effective_path(s);
  if (path == REG_DEFAULT_STORE) {
    s.hRoot = HKEY_LOCAL_MACHINE;
    *out = s.hRoot;
    return KST_OK;
  }
  std::wstring sub = std::wstring(kStoresKey) + L"\\";
  // A backslash would split the path into nested keys. As a slash it stays part of one name:
  // C:\tmp\reg becomes the single key C:/tmp/reg.
  for (wchar_t c : psys_Wide(path)) sub.push_back(c == L'\\' ? L'/' : c);
  HKEY h = nullptr;
  // A read-only store is only opened, never created, so a missing one ends in KST_E_NOT_FOUND
  // below.
  LONG e = s.bReadOnly ? ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, kReadAccess, &h)
                       : ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           kAccess, nullptr, &h, nullptr);
  if (e == ERROR_FILE_NOT_FOUND) {
    t_lastError = "no registry at " + path;
    return KST_E_NOT_FOUND;
  }
  if (e != ERROR_SUCCESS) return status_of(e, "opening the store's root key");
  s.hRoot = h;
  *out = h;
  return KST_OK;
}

// The HKEY a call works on: the store's root for REG_HKLM, else the key's own handle (which
// must belong to the store in use).
KstStatus handle_of(const RegKey* key, HKEY* out) {
  // The lock covers the checks and the root's opening, not the registry call made with the handle
  // afterwards.
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The root is opened here on demand, so a call with a null key can also return the errors of
  // root_of.
  if (!key) return root_of(s, out);
  if (!key->IsOpen() || key->nStoreGeneration != s.nGeneration) return KST_E_INVALID_ARG;
  *out = reinterpret_cast<HKEY>(key->nId);
  return KST_OK;
}

// Takes the mutex itself, which is not recursive, so it must not be called with the lock held. The
// same goes for generation().
bool read_only() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.bReadOnly;
}

uint64_t generation() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.nGeneration;
}

// True for half of a UTF-16 surrogate pair without its partner. In D83D DE00 each half finds the
// other and both pass; in D83D 0061 the first is alone.
bool is_lone_surrogate(std::wstring_view name, size_t i) {
  const uint32_t u = static_cast<uint16_t>(name[i]);
  if (u >= 0xD800 && u < 0xDC00)
    return !(i + 1 < name.size() && static_cast<uint16_t>(name[i + 1]) >= 0xDC00 &&
             static_cast<uint16_t>(name[i + 1]) < 0xE000);
  if (u >= 0xDC00 && u < 0xE000)
    return !(i > 0 && static_cast<uint16_t>(name[i - 1]) >= 0xD800 && static_cast<uint16_t>(name[i - 1]) < 0xDC00);
  return false;
}

// Key and value names share one rule, except that a backslash is allowed in value names, where it
// separates nothing. An empty name is refused, so a key's default value cannot be reached by name.
bool valid_name(std::wstring_view name, bool isKey) {
  if (name.empty() || name.size() > KST_MAX_REG_NAME) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == L'\0' || (isKey && name[i] == L'\\') || is_lone_surrogate(name, i)) return false;
  }
  return true;
}

bool valid_path(std::wstring_view path) {
  if (path.size() > KST_MAX_REG_KEY_PATH) return false;
  size_t start = 0;
  // The <= makes a final backslash count. For "A\" the first part is "A", start becomes 2, the
  // path's size, and the part left is empty and refused. A leading or doubled backslash fails the
  // same way.
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    if (!valid_name(path.substr(start, end - start), true)) return false;
    start = end + 1;
  }
  return true;
}

// Shared by reg_OpenKey and reg_CreateKey. An empty path is accepted only for opening, where it
// means the parent itself. Arguments and the read-only mode are checked before the registry is
// touched, and *out and *created are set only on success.
KstStatus open_or_create(const RegKey* parent, std::wstring_view path, RegKey* out, bool create, bool* created) {
  if (!out || (!path.empty() && !valid_path(path)) || (create && path.empty())) return KST_E_INVALID_ARG;
  if (create && read_only()) return KST_E_ACCESS_DENIED;
  HKEY base = nullptr;
  KstStatus r = handle_of(parent, &base);
  if (kst_failed(r)) return r;
  const std::wstring sub(path);
  const REGSAM access = read_only() ? kReadAccess : kAccess;
  HKEY h = nullptr;
  DWORD disposition = 0;
  LONG e = create ? ::RegCreateKeyExW(base, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &h,
                                      &disposition)
                  : ::RegOpenKeyExW(base, sub.c_str(), 0, access, &h);
  if (e != ERROR_SUCCESS) return status_of(e, create ? "creating a key" : "opening a key");
  // From here the handle has an owner. Moving the key into *out closes whatever key the caller had
  // there.
  RegKey key;
  key.nId = reinterpret_cast<int64_t>(h);
  key.nStoreGeneration = generation();
  *out = std::move(key);
  // Creating a key that already exists succeeds and opens it; the disposition tells the two cases
  // apart.
  if (created) *created = disposition == REG_CREATED_NEW_KEY;
  return KST_OK;
}

// The stored bytes of a value as they are: RegQueryValueEx may add a terminator to REG_SZ
// text stored without one (Wine does), and the contract is byte for byte. NtQueryValueKey
// gives the raw form; keys that are no kernel handles (HKEY_LOCAL_MACHINE itself) fall back.
struct PartialInfo {
  ULONG nTitleIndex;
  ULONG nType;
  ULONG nDataLength;
  UCHAR data[1];
};
// The counted string the Nt calls take. Both lengths are in bytes, not characters, and leave out
// the terminator.
struct CountedText {
  USHORT nLength;
  USHORT nMaximumLength;
  PWSTR pBuffer;
};
using NtQueryValueKeyFn = LONG(WINAPI*)(HANDLE, CountedText*, int, void*, ULONG, ULONG*);
constexpr int kKeyValuePartialInformation = 2;
// These codes are negative as LONG, the buffer overflow included, so read_raw must test for them
// by name before its general check for st < 0.
constexpr LONG kStatusObjectNameNotFound = static_cast<LONG>(0xC0000034);
constexpr LONG kStatusKeyDeleted = static_cast<LONG>(0xC000017C);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);

// Looked up once at run time and kept. Null if the function is not found, and read_raw then uses
// RegQueryValueExW.
NtQueryValueKeyFn nt_query_value() {
  static NtQueryValueKeyFn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryValueKeyFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryValueKey")))
                 : nullptr;
  }();
  return fn;
}

bool is_predefined(HKEY h) { return reinterpret_cast<uintptr_t>(h) >= 0x80000000u && reinterpret_cast<uintptr_t>(h) <= 0x800000FFu; }

// The value's type and bytes; a registry error code on failure.
LONG read_raw(HKEY h, const std::wstring& name, DWORD* type, std::string* bytes) {
  NtQueryValueKeyFn nt = nt_query_value();
  if (nt && !is_predefined(h)) {
    CountedText text{static_cast<USHORT>(name.size() * sizeof(wchar_t)), static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                     const_cast<PWSTR>(name.c_str())};
    // 12 bytes go to the header, so values of up to 244 bytes fit at the first try.
    std::vector<unsigned char> buf(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
      ULONG needed = 0;
      LONG st = nt(h, &text, kKeyValuePartialInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
      if (st == kStatusBufferOverflow || st == kStatusBufferTooSmall) {
        // A value of 300 bytes needs 312 and the buffer grows to that. If the reported size is no
        // larger than the buffer, doubling still makes progress. The value may grow again between
        // calls, hence the loop.
        buf.resize(needed > buf.size() ? needed : buf.size() * 2);
        continue;
      }
      if (st == kStatusObjectNameNotFound) return ERROR_FILE_NOT_FOUND;
      if (st == kStatusKeyDeleted) return ERROR_KEY_DELETED;
      if (st < 0) return ERROR_GEN_FAILURE;
      const auto* info = reinterpret_cast<const PartialInfo*>(buf.data());
      *type = info->nType;
      // Copied by length, so zero bytes inside the data and a missing terminator are kept.
      bytes->assign(reinterpret_cast<const char*>(info->data), info->nDataLength);
      return ERROR_SUCCESS;
    }
    // Still too small after eight tries, which a steadily growing value can cause.
    return ERROR_MORE_DATA;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD t = 0, needed = 0;
    // The first call asks only for the size, the second reads into a buffer of that size.
    LONG e = ::RegQueryValueExW(h, name.c_str(), nullptr, &t, nullptr, &needed);
    if (e != ERROR_SUCCESS) return e;
    std::string buf(needed, '\0');
    DWORD got = needed;
    e = ::RegQueryValueExW(h, name.c_str(), nullptr, &t, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (e == ERROR_MORE_DATA) continue;  // grown by another writer between the two reads
    if (e != ERROR_SUCCESS) return e;
    // The value may have shrunk between the calls; got is what was really read.
    buf.resize(got);
    *type = t;
    *bytes = std::move(buf);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// Writes the bytes as given: RegSetValueEx may add a terminator to REG_SZ text stored without
// one (Wine does). NtSetValueKey stores them raw; predefined keys fall back.
using NtSetValueKeyFn = LONG(WINAPI*)(HANDLE, CountedText*, ULONG, ULONG, const void*, ULONG);

// Returns a registry error code as read_raw does, so callers can pass it to status_of. size is in
// bytes and data is stored without a look at its content.
LONG write_raw(HKEY h, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  static NtSetValueKeyFn nt = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtSetValueKeyFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetValueKey")))
                 : nullptr;
  }();
  if (!nt || is_predefined(h)) return ::RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  CountedText text{static_cast<USHORT>(name.size() * sizeof(wchar_t)), static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                   const_cast<PWSTR>(name.c_str())};
  LONG st = nt(h, &text, 0, type, data, size);
  // Statuses with a matching registry error are translated; other negative ones become a general
  // failure.
  if (st == kStatusKeyDeleted) return ERROR_KEY_DELETED;
  if (st == static_cast<LONG>(0xC0000022)) return ERROR_ACCESS_DENIED;
  return st < 0 ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
}

// Every subkey name in the contract's order: case-insensitive, as the names fold. Windows
// lists them so already; Wine folds to lower case, which puts "_" before the letters.
LONG read_subkey_names(HKEY h, std::vector<std::wstring>* out) {
  std::vector<std::wstring> names;
  wchar_t buf[KST_MAX_REG_NAME + 1];
  for (DWORD i = 0;; ++i) {
    // The count is in and out: each call replaces it with the length of the name found, so it has
    // to be reset to the full room every time.
    DWORD n = KST_MAX_REG_NAME + 1;
    LONG e = ::RegEnumKeyExW(h, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) return e;
    names.emplace_back(buf, n);
  }
  // *out is replaced only after the listing is complete; an error on the way leaves the caller's
  // list as it was.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::wstring& a, const std::wstring& b) { return text_CompareNoCase(a, b) < 0; });
  *out = std::move(names);
  return ERROR_SUCCESS;
}

}  // namespace

// A handle has one owner. Clearing the source keeps its destructor from closing the handle that
// has moved here.
RegKey::RegKey(RegKey&& other) noexcept : nId(other.nId), nStoreGeneration(other.nStoreGeneration) {
  other.nId = 0;
  other.nStoreGeneration = 0;
}

RegKey::~RegKey() { reg_CloseKey(this); }

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  // Without this test, assigning a key to itself would close its handle first and then keep
  // nothing.
  if (this != &other) {
    reg_CloseKey(this);
    nId = other.nId;
    nStoreGeneration = other.nStoreGeneration;
    other.nId = 0;
    other.nStoreGeneration = 0;
  }
  return *this;
}

// Nothing is opened here; the next call that needs the root does it, so a bad path shows up only
// then. Keys opened before become invalid, even if the path is the same as before.
void reg_SetStorePath(const std::string& path) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  close_root(s);
  s.path = path;
  ++s.nGeneration;
}

std::string reg_GetStorePath() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return effective_path(s);
}

void reg_SetReadOnly(bool readOnly) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Setting the current mode again changes nothing, so open keys stay valid. A real change drops
  // the root, because its access rights were chosen for the old mode.
  if (s.bReadOnly == readOnly) return;
  close_root(s);
  s.bReadOnly = readOnly;
  ++s.nGeneration;
}

// The system registry has no writer lock to wait out.
void reg_SetBusyTimeout(int) {}

std::string reg_LastErrorText() { return t_lastError; }

KstStatus reg_OpenKey(const RegKey* parent, std::wstring_view path, RegKey* out) {
  return open_or_create(parent, path, out, false, nullptr);
}

KstStatus reg_CreateKey(const RegKey* parent, std::wstring_view path, RegKey* out, bool* created) {
  return open_or_create(parent, path, out, true, created);
}

void reg_CloseKey(RegKey* key) {
  if (!key || !key->IsOpen()) return;
  // A key of an earlier store is closed all the same: its handle is still ours.
  ::RegCloseKey(reinterpret_cast<HKEY>(key->nId));
  key->nId = 0;
  key->nStoreGeneration = 0;
}

// A null key flushes the store's root.
KstStatus reg_FlushKey(const RegKey* key) {
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  return status_of(::RegFlushKey(h), "flushing a key");
}

// Deletes one key without subkeys; its values go with it. reg_DeleteTree is the call for keys that
// have subkeys.
KstStatus reg_DeleteKey(const RegKey* parent, std::wstring_view path) {
  if (path.empty() || !valid_path(path)) return KST_E_INVALID_ARG;
  if (read_only()) return KST_E_ACCESS_DENIED;
  // Opened only to count the subkeys. The handle is still open during the deletion, and Windows
  // removes a deleted key for good when its last handle closes, here at the return.
  RegKey doomed;
  KstStatus r = reg_OpenKey(parent, path, &doomed);
  if (kst_failed(r)) return r;
  RegKeyInfo info;
  r = reg_QueryInfoKey(&doomed, &info);
  if (kst_failed(r)) return r;
  if (info.nSubKeys > 0) return KST_E_ACCESS_DENIED;  // as Windows refuses it
  HKEY base = nullptr;
  r = handle_of(parent, &base);
  if (kst_failed(r)) return r;
  const std::wstring sub(path);
  // Must name the same view as kAccess, or a 32-bit process could look for the key elsewhere than
  // where it was opened.
  return status_of(::RegDeleteKeyExW(base, sub.c_str(), KEY_WOW64_64KEY, 0), "deleting a key");
}

// With an empty path the parent loses its subkeys and values but stays itself; with a path, the
// named key goes as well.
KstStatus reg_DeleteTree(const RegKey* parent, std::wstring_view path) {
  if (!path.empty() && !valid_path(path)) return KST_E_INVALID_ARG;
  if (read_only()) return KST_E_ACCESS_DENIED;
  HKEY base = nullptr;
  KstStatus r = handle_of(parent, &base);
  if (kst_failed(r)) return r;
  const std::wstring sub(path);
  // RegDeleteTree on a path leaves that key itself; it goes afterwards.
  LONG e = ::RegDeleteTreeW(base, path.empty() ? nullptr : sub.c_str());
  if (e != ERROR_SUCCESS) return status_of(e, "deleting a tree");
  if (path.empty()) return KST_OK;
  LONG d = ::RegDeleteKeyExW(base, sub.c_str(), KEY_WOW64_64KEY, 0);
  // If the key is already gone, the goal is reached, so this counts as success.
  return d == ERROR_FILE_NOT_FOUND ? KST_OK : status_of(d, "deleting a tree's key");
}

// Counts and the longest sizes at this moment; another writer can change them before the caller
// uses them. Name lengths are in characters without a terminator, the largest value in bytes.
KstStatus reg_QueryInfoKey(const RegKey* key, RegKeyInfo* out) {
  if (!out) return KST_E_INVALID_ARG;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
  LONG e = ::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                              &maxValue, nullptr, nullptr);
  if (e != ERROR_SUCCESS) return status_of(e, "reading a key's counts");
  *out = RegKeyInfo{subKeys, values, maxSubKey, maxValueName, maxValue};
  return KST_OK;
}

// The index-th name of a fresh sorted list: an enumeration by index re-reads the key at every
// step, as the contract allows.
KstStatus reg_EnumKey(const RegKey* key, uint32_t index, std::wstring* name) {
  if (!name) return KST_E_INVALID_ARG;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  std::vector<std::wstring> names;
  LONG e = read_subkey_names(h, &names);
  if (e != ERROR_SUCCESS) return status_of(e, "listing subkeys");
  // The end of the enumeration. Subkeys added or removed between two calls shift the positions, so
  // a caller going by index can skip or repeat a name; reg_ReadSubKeyNames takes one listing
  // instead.
  if (index >= names.size()) return KST_E_NO_MORE_ITEMS;
  *name = std::move(names[index]);
  return KST_OK;
}

// name, type and data may each be null. They are written together after a complete read, so a
// failure changes none of them. Values come in the system's order, not sorted.
KstStatus reg_EnumValue(const RegKey* key, uint32_t index, std::wstring* name, uint32_t* type, std::string* data) {
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  for (int attempt = 0; attempt < 4; ++attempt) {
    wchar_t buf[KST_MAX_REG_NAME + 1];
    DWORD n = KST_MAX_REG_NAME + 1, t = 0, size = 0;
    // Asks for the data's size only. Past the last value this gives "no more items", which
    // status_of passes on as KST_E_NO_MORE_ITEMS.
    LONG e = ::RegEnumValueW(h, index, buf, &n, nullptr, &t, nullptr, &size);
    if (e != ERROR_SUCCESS) return status_of(e, "listing values");
    std::string bytes(size, '\0');
    // The first call left the name's length in n, so the full room has to be given again.
    n = KST_MAX_REG_NAME + 1;
    e = ::RegEnumValueW(h, index, buf, &n, nullptr, &t, reinterpret_cast<BYTE*>(bytes.data()), &size);
    if (e == ERROR_MORE_DATA) continue;  // grown by another writer meanwhile
    if (e != ERROR_SUCCESS) return status_of(e, "listing values");
    bytes.resize(size);
    if (name) name->assign(buf, n);
    if (type) *type = t;
    if (data) *data = std::move(bytes);
    return KST_OK;
  }
  // Four times in a row the value outgrew the room just measured for it. The caller may try again.
  return KST_E_BUSY;
}

KstStatus reg_ReadSubKeyNames(const RegKey* key, std::vector<std::wstring>* out) {
  if (!out) return KST_E_INVALID_ARG;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  LONG e = read_subkey_names(h, out);
  return e == ERROR_SUCCESS ? KST_OK : status_of(e, "listing subkeys");
}

// Collects the values by index until reg_EnumValue reports the end. *out is replaced only when all
// could be read.
KstStatus reg_ReadValues(const RegKey* key, std::vector<RegValue>* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::vector<RegValue> values;
  for (uint32_t i = 0;; ++i) {
    RegValue v;
    // The index is resolved anew at each step, so the result is not one snapshot if another writer
    // adds or deletes values meanwhile.
    KstStatus r = reg_EnumValue(key, i, &v.szName, &v.nType, &v.data);
    if (r == KST_E_NO_MORE_ITEMS) break;
    if (kst_failed(r)) return r;
    values.push_back(std::move(v));
  }
  *out = std::move(values);
  return KST_OK;
}

// With data null this only asks for type and size. Otherwise *size is the room on entry and the
// value's length on return: a 10-byte value with room for 4 gives KST_E_MORE_DATA and *size 10.
// Both counts are in bytes.
KstStatus reg_QueryValue(const RegKey* key, std::wstring_view name, uint32_t* type, void* data, uint32_t* size) {
  if (!valid_name(name, false) || (data && !size)) return KST_E_INVALID_ARG;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  DWORD t = 0;
  std::string bytes;
  // The whole value is read into a buffer of its own first, so type, size and data given to the
  // caller belong to the same read.
  LONG e = read_raw(h, std::wstring(name), &t, &bytes);
  if (e != ERROR_SUCCESS) return status_of(e, "reading a value");
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (data && *size < needed) {  // the caller's room is untouched
    if (type) *type = t;
    *size = needed;
    return KST_E_MORE_DATA;
  }
  if (data) std::memcpy(data, bytes.data(), needed);
  if (type) *type = t;
  if (size) *size = needed;
  return KST_OK;
}

// Stores the bytes unchanged after checking that the size suits the type. Null data is accepted
// only with size 0.
KstStatus reg_SetValue(const RegKey* key, std::wstring_view name, uint32_t type, const void* data, uint32_t size) {
  if (!valid_name(name, false) || (!data && size > 0)) return KST_E_INVALID_ARG;
  switch (type) {
    case REG_DWORD: if (size != 4) return KST_E_INVALID_ARG; break;
    case REG_QWORD: if (size != 8) return KST_E_INVALID_ARG; break;
    // Text is UTF-16, two bytes a unit, so 5 bytes cannot be text. A terminator is not asked for.
    case REG_SZ: if (size % 2 != 0) return KST_E_INVALID_ARG; break;
    case REG_BINARY: break;
    // Other registry types, such as REG_EXPAND_SZ and REG_MULTI_SZ, are refused.
    default: return KST_E_INVALID_ARG;
  }
  // Checked after the arguments, so a malformed call gets KST_E_INVALID_ARG in a read-only store
  // too.
  if (read_only()) return KST_E_ACCESS_DENIED;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  const std::wstring wname(name);
  return status_of(write_raw(h, wname, type, data, size), "writing a value");
}

KstStatus reg_DeleteValue(const RegKey* key, std::wstring_view name) {
  if (!valid_name(name, false)) return KST_E_INVALID_ARG;
  if (read_only()) return KST_E_ACCESS_DENIED;
  HKEY h = nullptr;
  KstStatus r = handle_of(key, &h);
  if (kst_failed(r)) return r;
  // The view need not end in a zero, which the system call requires, so the name is copied into a
  // string.
  const std::wstring wname(name);
  return status_of(::RegDeleteValueW(h, wname.c_str()), "deleting a value");
}
