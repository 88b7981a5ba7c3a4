// The profile calls of profile.h over a per-process cache of parsed files.
//
// Cache: parsed files by path, each with the identity (device, inode, size, ctime, mtime) of
// the version it holds. Every call stats the file; the cached form is used only while the
// identity is unchanged. File times are coarse (one clock tick), so a file changed in place
// within a tick of being read could keep its identity: such a "recent" entry is confirmed on
// its next use by reading the file and comparing a hash of its bytes, until it has been read
// more than kRecentNs after its last change. A version this process wrote carries a
// modification time from the fine clock, which no in-place change can keep, so its identity is
// trusted at once. Writes replace the file atomically (temporary file, rename), so readers
// never see half a file; whether each write is also flushed is the KST_PROFILE_SYNC setting.
//
// Locking: a write first takes the file's lock between processes (pfile_LockExclusive) and
// holds it from the re-validation of the cached copy to the rename, so two processes never
// build on the same old version. g_mu guards the cache and every parsed file; it is held for a
// whole call, file reads and writes included, and is always taken after the file lock. No
// other lock is taken under it.
#include "libs/comn/profile.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/status.h"
#include "common/text.h"
#include "libs/comn/profile_model.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"

namespace {

constexpr size_t kMaxCached = 64;               // files kept parsed at once
constexpr int64_t kRecentNs = 50'000'000;       // well above the file system's time stamp tick
constexpr uint32_t kLockTimeoutMs = 10'000;     // a holder keeps the lock for one write

struct CacheEntry {
  ProfFile file;
  PFileIdentity id;
  size_t nHash = 0;          // of the file's bytes
  int64_t tReadNs = 0;       // wall time before the bytes were read (or written)
  bool bOwnStamp = false;    // written by this process with a fine time stamp: identity unique
  uint64_t nLastUse = 0;
};

std::mutex g_mu;
std::unordered_map<std::string, std::unique_ptr<CacheEntry>> g_cache;
uint64_t g_useTick = 0;
std::atomic<uint64_t> g_parses{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t hash_bytes(std::string_view s) { return std::hash<std::string_view>{}(s); }

bool is_recent(const CacheEntry& e) {
  return !e.bOwnStamp && e.tReadNs - e.id.nModifyTimeNs < kRecentNs;
}

// KST_PROFILE_SYNC: "rename" (the default) relies on the atomic rename alone; "full" flushes
// file and directory on every write. Any other text asks for something unknown: take the safe one.
uint32_t replace_flags() {
  const char* v = std::getenv("KST_PROFILE_SYNC");
  if (!v || !*v || std::strcmp(v, "rename") == 0) return 0;
  return PFILE_REPLACE_SYNC;
}

void evict_if_full() {
  if (g_cache.size() < kMaxCached) return;
  auto oldest = g_cache.begin();
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
    if (it->second->nLastUse < oldest->second->nLastUse) oldest = it;
  g_cache.erase(oldest);
}

// Reads the file so that bytes and identity belong to the same version: a change between the
// two stats makes it read again.
KstStatus read_consistent(const std::string& path, PFileIdentity id, std::string* bytes,
                          PFileIdentity* outId, int64_t* tRead) {
  for (int attempt = 0;; ++attempt) {
    *tRead = now_ns();
    KstStatus s = pfile_ReadAll(path, bytes);
    if (kst_failed(s)) return s;
    PFileIdentity after;
    s = pfile_Stat(path, &after);
    if (kst_failed(s)) return s;
    if (after == id || attempt == 3) {
      *outId = after;
      return KST_OK;
    }
    id = after;
  }
}

// The current parsed form of path, from the cache when still valid. KST_E_NOT_FOUND when the
// file does not exist (its cache entry is dropped). Caller holds g_mu.
KstStatus load(const std::string& path, CacheEntry** out) {
  *out = nullptr;
  PFileIdentity id;
  KstStatus s = pfile_Stat(path, &id);
  if (kst_failed(s)) {
    g_cache.erase(path);
    return s;
  }
  auto it = g_cache.find(path);
  CacheEntry* e = it == g_cache.end() ? nullptr : it->second.get();
  std::string bytes;
  PFileIdentity readId;
  int64_t tRead = 0;
  if (e && e->id == id) {
    if (is_recent(*e)) {
      s = read_consistent(path, id, &bytes, &readId, &tRead);
      if (kst_failed(s)) {
        g_cache.erase(path);
        return s;
      }
      if (readId == id && hash_bytes(bytes) == e->nHash) {  // confirmed unchanged
        e->tReadNs = tRead;
        e->nLastUse = ++g_useTick;
        *out = e;
        return KST_OK;
      }
    } else {
      e->nLastUse = ++g_useTick;
      *out = e;
      return KST_OK;
    }
  } else {
    s = read_consistent(path, id, &bytes, &readId, &tRead);
    if (kst_failed(s)) {
      g_cache.erase(path);
      return s;
    }
  }
  if (!e) {
    if (it == g_cache.end()) {
      evict_if_full();
      it = g_cache.emplace(path, std::make_unique<CacheEntry>()).first;
    }
    e = it->second.get();
  }
  prof_Parse(bytes, &e->file);
  g_parses.fetch_add(1, std::memory_order_relaxed);
  e->id = readId;
  e->nHash = hash_bytes(bytes);
  e->tReadNs = tRead;
  e->bOwnStamp = false;
  e->nLastUse = ++g_useTick;
  *out = e;
  return KST_OK;
}

std::string path_of(const wchar_t* file) { return text_WideToUtf8(file); }

// Names and values that would not read back as written are refused: a line break would split
// the line (and let a value plant keys or sections of its own), '=' would end a key early, and
// a key that starts like a comment or a header would not be read as a key.
bool valid_text(std::wstring_view v) { return v.find_first_of(L"\r\n") == std::wstring_view::npos; }
bool valid_key(std::wstring_view k) {
  return valid_text(k) && k.find(L'=') == std::wstring_view::npos &&
         (k.empty() || (k[0] != L';' && k[0] != L'['));
}

enum class Edit { kSet, kDeleteKey, kDeleteSection };

KstStatus edit(const wchar_t* section, const wchar_t* key, const wchar_t* value,
               const wchar_t* file, Edit op) {
  if (!section || !file || (op != Edit::kDeleteSection && !key) || (op == Edit::kSet && !value))
    return KST_E_INVALID_ARG;
  std::wstring_view sec = text_Trim(std::wstring_view(section));
  std::wstring_view k = key ? text_Trim(std::wstring_view(key)) : std::wstring_view();
  if (!valid_text(sec) || !valid_key(k) || (value && !valid_text(value))) return KST_E_INVALID_ARG;

  std::string path = path_of(file);
  // Removing from a missing file changes nothing: no need to lock.
  if (op != Edit::kSet && !pfile_Exists(path)) return KST_OK;
  PFileLockPtr fileLock;
  KstStatus s = pfile_LockExclusive(path, kLockTimeoutMs, &fileLock);
  if (kst_failed(s)) return s;
  std::lock_guard<std::mutex> lock(g_mu);
  CacheEntry* e = nullptr;
  s = load(path, &e);
  std::unique_ptr<CacheEntry> fresh;
  if (s == KST_E_NOT_FOUND) {
    if (op != Edit::kSet) return KST_OK;  // nothing to remove
    fresh = std::make_unique<CacheEntry>();
    fresh->file.blocks.emplace_back();
    e = fresh.get();
  } else if (kst_failed(s)) {
    return s;
  }
  bool changed = false;
  switch (op) {
    case Edit::kSet: changed = prof_SetValue(&e->file, sec, k, value); break;
    case Edit::kDeleteKey: changed = prof_DeleteKey(&e->file, sec, k); break;
    case Edit::kDeleteSection: changed = prof_DeleteSection(&e->file, sec); break;
  }
  if (!changed) return KST_OK;

  std::vector<std::string_view> parts;
  prof_DiskParts(&e->file, &parts);
  s = pfile_ReplaceAtomicParts(path, parts, replace_flags(), &e->id);
  if (kst_failed(s)) {
    // The parsed form is now ahead of the disk: forget it.
    if (!fresh) g_cache.erase(path);
    return s;
  }
  e->tReadNs = now_ns();
  e->bOwnStamp = true;  // nHash is not needed (nor kept) while the identity is trusted
  e->nLastUse = ++g_useTick;
  if (fresh) {
    evict_if_full();
    g_cache[path] = std::move(fresh);
  }
  return KST_OK;
}

// What a read produced: a value, or a list ("a\0b\0", the final NUL not included).
struct ReadResult {
  std::wstring text;
  bool bList = false;
};

enum class ListKind { kValue, kKeyNames, kSectionNames, kSectionLines };

KstStatus read(const wchar_t* section, const wchar_t* key, const wchar_t* file, ListKind kind,
               ReadResult* r) {
  if (!file) return KST_E_INVALID_ARG;
  r->bList = kind != ListKind::kValue;
  std::string path = path_of(file);
  std::lock_guard<std::mutex> lock(g_mu);
  CacheEntry* e = nullptr;
  KstStatus s = load(path, &e);
  if (kst_failed(s)) return s;
  const ProfFile& f = e->file;
  if (kind == ListKind::kSectionNames) {
    for (const std::wstring& n : prof_SectionNames(f)) {
      r->text += n;
      r->text.push_back(L'\0');
    }
    return KST_OK;
  }
  const ProfSection* sec = prof_FindSection(f, text_Trim(std::wstring_view(section)));
  if (!sec) return KST_E_NOT_FOUND;
  if (kind == ListKind::kValue) {
    auto it = sec->index.find(text_FoldCase(text_Trim(std::wstring_view(key))));
    if (it == sec->index.end()) return KST_E_NOT_FOUND;
    r->text = sec->keys[it->second].sValue;
    return KST_OK;
  }
  for (const ProfKey* k : prof_Keys(f, *sec)) {
    r->text += k->sName;
    if (kind == ListKind::kSectionLines) {
      r->text.push_back(L'=');
      r->text += k->sValue;
    }
    r->text.push_back(L'\0');
  }
  return KST_OK;
}

template <typename Ch>
int32_t fill_value(Ch* buf, uint32_t size, std::basic_string_view<Ch> text) {
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::char_traits<Ch>::copy(buf, text.data(), n);
  buf[n] = 0;
  return static_cast<int32_t>(n);
}

// A list "a\0b\0" gets its closing NUL; cut to fit, it ends with two NULs.
template <typename Ch>
int32_t fill_list(Ch* buf, uint32_t size, std::basic_string_view<Ch> text) {
  if (size == 0) return 0;
  if (size == 1) {
    buf[0] = 0;
    return 0;
  }
  if (text.empty()) {
    buf[0] = buf[1] = 0;
    return 0;
  }
  if (text.size() + 1 <= size) {
    std::char_traits<Ch>::copy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    return static_cast<int32_t>(text.size());
  }
  std::char_traits<Ch>::copy(buf, text.data(), size - 2);
  buf[size - 2] = buf[size - 1] = 0;
  return static_cast<int32_t>(size - 2);
}

template <typename Ch>
void fill_default(Ch* buf, uint32_t size, std::basic_string_view<Ch> def) {
  while (!def.empty() && (def.back() == ' ' || def.back() == '\t')) def.remove_suffix(1);
  int32_t n = fill_value(buf, size, def);
  if (static_cast<uint32_t>(n) + 1 < size) buf[n + 1] = 0;
}

ListKind kind_of(const void* section, const void* key) {
  return !section ? ListKind::kSectionNames : !key ? ListKind::kKeyNames : ListKind::kValue;
}

template <typename Fn>
int32_t guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {  // allocation failure or a library error: never across the module boundary
    return KST_E_FAIL;
  }
}

}  // namespace

int32_t qrvmcomn_GetProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                                   wchar_t* buffer, uint32_t size, const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!buffer && size) return KST_E_INVALID_ARG;
    ReadResult r;
    KstStatus s = read(section, key, file, kind_of(section, key), &r);
    if (kst_failed(s)) {
      fill_default<wchar_t>(buffer, size, def ? def : L"");
      return s;
    }
    return r.bList ? fill_list<wchar_t>(buffer, size, r.text) : fill_value<wchar_t>(buffer, size, r.text);
  });
}

int32_t qrvmcomn_GetProfileStringA(const char* section, const char* key, const char* def,
                                   char* buffer, uint32_t size, const char* file) {
  return guarded([&]() -> int32_t {
    if (!buffer && size) return KST_E_INVALID_ARG;
    if (!file) {
      fill_default<char>(buffer, size, def ? def : "");
      return KST_E_INVALID_ARG;
    }
    std::wstring wsec = section ? StandardAtoU(section) : L"";
    std::wstring wkey = key ? StandardAtoU(key) : L"";
    std::wstring wfile = StandardAtoU(file);
    ReadResult r;
    KstStatus s = read(section ? wsec.c_str() : nullptr, key ? wkey.c_str() : nullptr, wfile.c_str(),
                       kind_of(section, key), &r);
    if (kst_failed(s)) {
      fill_default<char>(buffer, size, def ? def : "");
      return s;
    }
    std::string text = StandardUtoA(r.text);
    return r.bList ? fill_list<char>(buffer, size, text) : fill_value<char>(buffer, size, text);
  });
}

int32_t qrvmcomn_WriteProfileStringW(const wchar_t* section, const wchar_t* key,
                                     const wchar_t* value, const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!section && !key && !value) {
      // Flush: with full sync every write is on disk already; else flush the file now.
      if (!file || replace_flags() != 0) return KST_OK;
      KstStatus s = pfile_SyncFile(path_of(file));
      return s == KST_E_NOT_FOUND ? KST_OK : s;
    }
    if (!key) return edit(section, nullptr, nullptr, file, Edit::kDeleteSection);
    if (!value) return edit(section, key, nullptr, file, Edit::kDeleteKey);
    return edit(section, key, value, file, Edit::kSet);
  });
}

int32_t qrvmcomn_GetProfileInt(const wchar_t* section, const wchar_t* key, int32_t def,
                               const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!section || !key) return def;
    ReadResult r;
    if (kst_failed(read(section, key, file, ListKind::kValue, &r))) return def;
    return text_ToInt(r.text);
  });
}

int32_t qrvmcomn_WriteProfileInt(const wchar_t* section, const wchar_t* key, int32_t value,
                                 const wchar_t* file) {
  return guarded([&]() -> int32_t {
    std::wstring text = std::to_wstring(value);
    return edit(section, key, text.c_str(), file, Edit::kSet);
  });
}

int32_t qrvmcomn_DeleteProfileKeyW(const wchar_t* section, const wchar_t* key, const wchar_t* file) {
  return guarded([&]() -> int32_t { return edit(section, key, nullptr, file, Edit::kDeleteKey); });
}

int32_t qrvmcomn_DeleteProfileSection(const wchar_t* section, const wchar_t* file) {
  return guarded([&]() -> int32_t { return edit(section, nullptr, nullptr, file, Edit::kDeleteSection); });
}

int32_t qrvmcomn_GetProfileSectionNames(wchar_t* buffer, uint32_t size, const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!buffer && size) return KST_E_INVALID_ARG;
    ReadResult r;
    KstStatus s = read(nullptr, nullptr, file, ListKind::kSectionNames, &r);
    if (kst_failed(s)) {
      fill_list<wchar_t>(buffer, size, L"");
      return s;
    }
    return fill_list<wchar_t>(buffer, size, r.text);
  });
}

int32_t qrvmcomn_GetProfileSectionW(const wchar_t* section, wchar_t* buffer, uint32_t size,
                                    const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if ((!buffer && size) || !section) return KST_E_INVALID_ARG;
    ReadResult r;
    KstStatus s = read(section, nullptr, file, ListKind::kSectionLines, &r);
    if (kst_failed(s)) {
      fill_list<wchar_t>(buffer, size, L"");
      return s;
    }
    return fill_list<wchar_t>(buffer, size, r.text);
  });
}

int32_t qrvmcomn_ReadProfileSection(const wchar_t* section, const wchar_t* file,
                                    std::vector<std::pair<std::wstring, std::wstring>>* out) {
  return guarded([&]() -> int32_t {
    if (!out || !section || !file) return KST_E_INVALID_ARG;
    out->clear();
    std::string path = path_of(file);
    std::lock_guard<std::mutex> lock(g_mu);
    CacheEntry* e = nullptr;
    KstStatus s = load(path, &e);
    if (kst_failed(s)) return s;
    const ProfSection* sec = prof_FindSection(e->file, text_Trim(std::wstring_view(section)));
    if (!sec) return KST_E_NOT_FOUND;
    for (const ProfKey* k : prof_Keys(e->file, *sec)) out->emplace_back(k->sName, k->sValue);
    return static_cast<int32_t>(out->size());
  });
}

int32_t qrvmcomn_ReadProfileSectionNames(const wchar_t* file, std::vector<std::wstring>* out) {
  return guarded([&]() -> int32_t {
    if (!out || !file) return KST_E_INVALID_ARG;
    out->clear();
    std::string path = path_of(file);
    std::lock_guard<std::mutex> lock(g_mu);
    CacheEntry* e = nullptr;
    KstStatus s = load(path, &e);
    if (kst_failed(s)) return s;
    *out = prof_SectionNames(e->file);
    return static_cast<int32_t>(out->size());
  });
}

uint64_t qrvmcomn_ProfileParseCount() { return g_parses.load(std::memory_order_relaxed); }

void qrvmcomn_ProfileCacheClear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_cache.clear();
}
