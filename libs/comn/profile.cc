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
// Batches: a file in a batch is held by its cache entry, pinned (never evicted, never checked
// against the disk) until the outermost end writes it with one replace. The entry owns a hold
// on the directory lock for the whole batch.
//
// Locking: a write first takes the file's lock between processes (pfile_LockExclusive, a
// flock on the directory) and holds it from the re-validation of the cached copy to the
// rename, so two processes never build on the same old version. The flock belongs to the
// process: threads share one hold per directory (g_dirMu, counted holders), since a second
// flock from this process would wait for the first, and a batch's hold would otherwise block
// every other write of the process to that directory. Between threads, g_mu does the
// excluding: it guards the cache and every parsed file and is held for a whole call, file
// reads and writes included. Order: directory hold, then g_mu, then g_dirMu (only to release
// a hold); g_dirMu is never held while waiting for the flock or while taking g_mu.
#include "libs/comn/profile.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The process's hold on one directory's lock: shared by every thread that writes a file of
// that directory and by the batches open there; the flock ends with the last holder.
struct DirHold {
  PFileLockPtr lock;
  int nHolders = 0;
  bool bAcquiring = false;  // a thread is waiting for the flock; the others wait for it
};

std::mutex g_dirMu;
std::condition_variable g_dirCv;
std::unordered_map<std::string, DirHold> g_dirs;

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One holder's share of a directory hold; releases it when destroyed.
class DirRef {
 public:
  DirRef() = default;
  DirRef(DirRef&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  DirRef& operator=(DirRef&& o) noexcept {
    if (this != &o) {
      Release();
      dir_ = std::move(o.dir_);
      o.dir_.clear();
    }
    return *this;
  }
  ~DirRef() { Release(); }

  // Joins the process's hold on path's directory, taking the flock when nobody holds it.
  KstStatus Acquire(const std::string& path, uint32_t nTimeoutMs) {
    Release();
    std::string dir = dir_of(path);
    std::unique_lock<std::mutex> lk(g_dirMu);
    for (;;) {
      DirHold& h = g_dirs[dir];
      if (h.nHolders > 0) {
        ++h.nHolders;
        dir_ = std::move(dir);
        return KST_OK;
      }
      if (!h.bAcquiring) break;
      g_dirCv.wait(lk);  // another thread is taking it: share its outcome
    }
    g_dirs[dir].bAcquiring = true;
    lk.unlock();
    PFileLockPtr lock;
    KstStatus s = pfile_LockExclusive(path, nTimeoutMs, &lock);
    lk.lock();
    DirHold& h = g_dirs[dir];
    h.bAcquiring = false;
    if (kst_succeeded(s)) {
      h.lock = std::move(lock);
      h.nHolders = 1;
      dir_ = dir;
    } else {
      g_dirs.erase(dir);
    }
    g_dirCv.notify_all();
    return s;
  }

 private:
  void Release() {
    if (dir_.empty()) return;
    PFileLockPtr last;  // closed after g_dirMu is let go
    {
      std::lock_guard<std::mutex> lk(g_dirMu);
      auto it = g_dirs.find(dir_);
      if (it != g_dirs.end() && --it->second.nHolders == 0 && !it->second.bAcquiring) {
        last = std::move(it->second.lock);
        g_dirs.erase(it);
      }
    }
    dir_.clear();
  }
  std::string dir_;
};

struct CacheEntry {
  ProfFile file;
  PFileIdentity id;
  size_t nHash = 0;          // of the file's bytes
  int64_t tReadNs = 0;       // wall time before the bytes were read (or written)
  bool bOwnStamp = false;    // written by this process with a fine time stamp: identity unique
  uint64_t nLastUse = 0;
  // Batch state; nBatch > 0 while a batch is open on the file.
  int nBatch = 0;
  bool bBatchDirty = false;   // an edit changed the file since the batch began
  bool bBatchExisted = false; // the file existed at the batch's start, as `id`
  DirRef batchLock;
};

std::mutex g_mu;
std::unordered_map<std::string, std::unique_ptr<CacheEntry>> g_cache;
uint64_t g_useTick = 0;
std::atomic<uint64_t> g_parses{0};
std::atomic<uint64_t> g_replaces{0};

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

// Drops the least recently used entry when the cache is full; files in a batch stay.
void evict_if_full() {
  if (g_cache.size() < kMaxCached) return;
  auto oldest = g_cache.end();
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
    if (it->second->nBatch == 0 && (oldest == g_cache.end() || it->second->nLastUse < oldest->second->nLastUse))
      oldest = it;
  if (oldest != g_cache.end()) g_cache.erase(oldest);
}

// The entry of a file in an open batch, or null. Caller holds g_mu.
CacheEntry* batched(const std::string& path) {
  auto it = g_cache.find(path);
  return it != g_cache.end() && it->second->nBatch > 0 ? it->second.get() : nullptr;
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
// A file in a batch is its entry alone, missing while it did not exist and nothing was written.
KstStatus load(const std::string& path, CacheEntry** out) {
  *out = nullptr;
  if (CacheEntry* b = batched(path)) {
    if (!b->bBatchExisted && !b->bBatchDirty) return KST_E_NOT_FOUND;
    *out = b;
    return KST_OK;
  }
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

// Runs of calls name the same few files: the last conversions of each thread are kept.
std::string path_of(const wchar_t* file) {
  struct Memo {
    std::wstring wide;
    std::string utf8;
  };
  thread_local Memo memo[2];
  thread_local unsigned next = 0;
  for (const Memo& m : memo)
    if (m.wide == file) return m.utf8;
  Memo& m = memo[next++ % 2];
  m.wide = file;
  m.utf8 = text_WideToUtf8(file);
  return m.utf8;
}

// Names and values that would not read back as written are refused: a line break would split
// the line (and let a value plant keys or sections of its own), '=' would end a key early, and
// a key that starts like a comment or a header would not be read as a key.
bool valid_text(std::wstring_view v) { return v.find_first_of(L"\r\n") == std::wstring_view::npos; }
bool valid_key(std::wstring_view k) {
  return valid_text(k) && k.find(L'=') == std::wstring_view::npos &&
         (k.empty() || (k[0] != L';' && k[0] != L'['));
}

enum class Edit { kSet, kDeleteKey, kDeleteSection };

// Applies one edit to the parsed form; *changed is set (never cleared) when it changed the file.
KstStatus apply(ProfFile* f, std::wstring_view sec, std::wstring_view k, const wchar_t* value, Edit op,
                bool* changed) {
  bool c = false;
  switch (op) {
    case Edit::kSet: c = prof_SetValue(f, sec, k, value); break;
    case Edit::kDeleteKey: c = prof_DeleteKey(f, sec, k); break;
    case Edit::kDeleteSection: c = prof_DeleteSection(f, sec); break;
  }
  if (c) *changed = true;
  return KST_OK;
}

// Replaces the file with the entry's parsed form and marks the entry as this version. On
// failure the entry is ahead of the disk: the caller drops it. Caller holds g_mu and the
// directory lock.
KstStatus write_entry(const std::string& path, CacheEntry* e) {
  std::vector<std::string_view> parts;
  prof_DiskParts(&e->file, &parts);
  KstStatus s = pfile_ReplaceAtomicParts(path, parts, replace_flags(), &e->id);
  if (kst_failed(s)) return s;
  g_replaces.fetch_add(1, std::memory_order_relaxed);
  e->tReadNs = now_ns();
  e->bOwnStamp = true;  // nHash is not needed (nor kept) while the identity is trusted
  e->nLastUse = ++g_useTick;
  return KST_OK;
}

KstStatus edit(const wchar_t* section, const wchar_t* key, const wchar_t* value,
               const wchar_t* file, Edit op) {
  if (!section || !file || (op != Edit::kDeleteSection && !key) || (op == Edit::kSet && !value))
    return KST_E_INVALID_ARG;
  std::wstring_view sec = text_Trim(std::wstring_view(section));
  std::wstring_view k = key ? text_Trim(std::wstring_view(key)) : std::wstring_view();
  if (!valid_text(sec) || !valid_key(k) || (value && !valid_text(value))) return KST_E_INVALID_ARG;

  std::string path = path_of(file);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (CacheEntry* b = batched(path)) return apply(&b->file, sec, k, value, op, &b->bBatchDirty);
  }
  // Removing from a missing file changes nothing: no need to lock.
  if (op != Edit::kSet && !pfile_Exists(path)) return KST_OK;
  DirRef dirLock;
  KstStatus s = dirLock.Acquire(path, kLockTimeoutMs);
  if (kst_failed(s)) return s;
  std::lock_guard<std::mutex> lock(g_mu);
  // A batch begun by another thread since the check above takes the edit.
  if (CacheEntry* b = batched(path)) return apply(&b->file, sec, k, value, op, &b->bBatchDirty);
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
  s = apply(&e->file, sec, k, value, op, &changed);
  if (kst_failed(s)) return s;
  if (!changed) return KST_OK;

  s = write_entry(path, e);
  if (kst_failed(s)) {
    // The parsed form is now ahead of the disk: forget it.
    if (!fresh) g_cache.erase(path);
    return s;
  }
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

int32_t qrvmcomn_ProfileBeginBatch(const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!file) return KST_E_INVALID_ARG;
    const std::string path = path_of(file);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (CacheEntry* b = batched(path)) {
        ++b->nBatch;
        return KST_OK;
      }
    }
    // Taken before g_mu, as every write does; kept by the entry until the batch ends.
    DirRef dirLock;
    KstStatus s = dirLock.Acquire(path, kLockTimeoutMs);
    if (kst_failed(s)) return s;
    std::lock_guard<std::mutex> lock(g_mu);
    if (CacheEntry* b = batched(path)) {  // another thread began one meanwhile
      ++b->nBatch;
      return KST_OK;
    }
    CacheEntry* e = nullptr;
    s = load(path, &e);
    bool existed = true;
    if (s == KST_E_NOT_FOUND) {
      // A file made by the batch: an empty parsed form that load() reports missing until an
      // edit changes it.
      evict_if_full();
      auto& slot = g_cache[path];
      slot = std::make_unique<CacheEntry>();
      slot->file.blocks.emplace_back();
      e = slot.get();
      existed = false;
    } else if (kst_failed(s)) {
      return s;
    }
    e->nBatch = 1;
    e->bBatchDirty = false;
    e->bBatchExisted = existed;
    e->batchLock = std::move(dirLock);
    return KST_OK;
  });
}

int32_t qrvmcomn_ProfileEndBatch(const wchar_t* file) {
  return guarded([&]() -> int32_t {
    if (!file) return KST_E_INVALID_ARG;
    const std::string path = path_of(file);
    DirRef dirLock;  // released after g_mu, once the file is written
    std::lock_guard<std::mutex> lock(g_mu);
    CacheEntry* e = batched(path);
    if (!e) return KST_E_INVALID_ARG;
    if (--e->nBatch > 0) return KST_OK;
    dirLock = std::move(e->batchLock);
    if (!e->bBatchDirty) {
      if (!e->bBatchExisted) g_cache.erase(path);  // no version of the file behind it
      return KST_OK;
    }
    // The lock kept every cooperating writer out; a file that changed anyway was written by
    // something that ignores it, and replacing it would lose that write unseen.
    PFileIdentity now;
    KstStatus s = pfile_Stat(path, &now);
    bool same = e->bBatchExisted ? s == KST_OK && now == e->id : s == KST_E_NOT_FOUND;
    if (!same) {
      g_cache.erase(path);
      return KST_E_FAIL;
    }
    s = write_entry(path, e);
    if (kst_failed(s)) g_cache.erase(path);  // the batch is lost; the file keeps its contents
    return s;
  });
}

ProfileBatch::ProfileBatch(const wchar_t* file) : file_(file ? file : L"") {
  status_ = qrvmcomn_ProfileBeginBatch(file);
  open_ = kst_succeeded(status_);
}

ProfileBatch::~ProfileBatch() { End(); }

int32_t ProfileBatch::End() {
  if (!open_) return status_;
  open_ = false;
  status_ = qrvmcomn_ProfileEndBatch(file_.c_str());
  return status_;
}

uint64_t qrvmcomn_ProfileParseCount() { return g_parses.load(std::memory_order_relaxed); }
uint64_t qrvmcomn_ProfileReplaceCount() { return g_replaces.load(std::memory_order_relaxed); }

void qrvmcomn_ProfileCacheClear() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_cache.begin(); it != g_cache.end();)
    it = it->second->nBatch > 0 ? std::next(it) : g_cache.erase(it);
}
