// POSIX backend of platform/registry.h: the registry tree in one SQLite file.
//
// Schema (application_id 'KSTR', user_version 1):
//   keys(id, parent, name, folded)        one row per key; id 1 is HKEY_LOCAL_MACHINE
//   vals(id, key, name, folded, type, data)
// "folded" is text_FoldCase of the name and carries the uniqueness and the enumeration order,
// because SQLite's NOCASE folds ASCII only. Ids come from AUTOINCREMENT and are never reused,
// so a handle to a deleted key can never reach a newer key of the same id.
//
// Locking: one connection per process behind g_store.mu (taken by every public call, never
// nested). Across processes the file is in WAL mode: readers never wait, writers start with
// BEGIN IMMEDIATE so that the busy time-out covers the whole write.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "platform/registry.h"
#include "platform/posix/syscall_table.h"

namespace {

constexpr int64_t kRootId = 1;
constexpr int32_t kAppId = 0x4B535452;  // 'KSTR'
constexpr int kSchemaVersion = 1;

struct Store {
  std::mutex mu;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string explicitPath;
  uint64_t generation = 1;
  int busyMs = REG_DEFAULT_BUSY_TIMEOUT_MS;
  bool readOnly = false;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;  // keyed by the SQL literal
  struct WriterGate* gate = nullptr;  // see below; null: the store library's own waiting only
};

// Never destroyed, so that calls made from other objects' static destructors stay safe.
Store& g_store = *new Store;
thread_local std::string t_lastError;

std::string resolve_path(const Store& s) {
  if (!s.explicitPath.empty()) return s.explicitPath;
  const char* env = std::getenv("KST_REGISTRY");
  if (env && *env) return env;
  return REG_DEFAULT_STORE;
}

KstStatus from_sqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK: case SQLITE_ROW: case SQLITE_DONE: return KST_OK;
    case SQLITE_BUSY: case SQLITE_LOCKED: return KST_E_BUSY;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: return KST_E_CORRUPT;
    case SQLITE_PERM: case SQLITE_READONLY: case SQLITE_AUTH: return KST_E_ACCESS_DENIED;
    case SQLITE_NOMEM: default: return KST_E_FAIL;
  }
}

KstStatus fail_db(Store& s, int rc) {
  t_lastError = resolve_path(s) + ": " + (s.db ? sqlite3_errmsg(s.db) : sqlite3_errstr(rc)) +
                " (" + std::to_string(rc) + ")";
  return from_sqlite(rc);
}

KstStatus fail_text(KstStatus st, std::string text) {
  t_lastError = std::move(text);
  return st;
}

// The writers' gate: every write transaction of this module first takes a mutex shared by
// all processes that write the store, kept in "<store>-writers" (0600). The store library's
// own waiting polls with growing pauses (up to 100 ms), so a writer that waits while others
// keep writing back to back can starve past the busy time-out although the store is never
// held long. The gate is a robust priority-inheritance mutex: the system hands it from the
// releaser straight to the longest waiter (no barging), and frees it when its holder dies.
struct WriterGate {
  std::atomic<uint32_t> magic;
  pthread_mutex_t mu;
};
constexpr uint32_t kGateMagic = 0x4B524731;  // 'KRG1'

WriterGate* open_gate(const std::string& storePath) {
  PHandle fd(psys_open((storePath + "-writers").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return nullptr;
  const int f = psys_Fd(fd);
  // Held only while a new gate is set up.
  if (::flock(f, LOCK_EX) != 0) return nullptr;
  WriterGate* g = nullptr;
  struct stat st;
  if (::fstat(f, &st) == 0 && (static_cast<size_t>(st.st_size) >= sizeof(WriterGate) ||
                               ::ftruncate(f, sizeof(WriterGate)) == 0)) {
    void* m = ::mmap(nullptr, sizeof(WriterGate), PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (m != MAP_FAILED) g = static_cast<WriterGate*>(m);
  }
  if (g && g->magic.load(std::memory_order_acquire) != kGateMagic) {
    pthread_mutexattr_t a;
    bool ok = pthread_mutexattr_init(&a) == 0 && pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) == 0 && pthread_mutex_init(&g->mu, &a) == 0;
    pthread_mutexattr_destroy(&a);
    if (ok) {
      g->magic.store(kGateMagic, std::memory_order_release);
    } else {
      ::munmap(g, sizeof(WriterGate));
      g = nullptr;
    }
  }
  ::flock(f, LOCK_UN);
  return g;
}

// Takes the gate within the busy time-out: 1 taken, 0 timed out, -1 no gate to take.
int enter_gate(Store& s) {
  if (!s.gate) return -1;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += s.busyMs / 1000;
  ts.tv_nsec += static_cast<long>(s.busyMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  int rc = pthread_mutex_timedlock(&s.gate->mu, &ts);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&s.gate->mu);  // its holder died mid-write
  if (rc == 0) return 1;
  return rc == ETIMEDOUT ? 0 : -1;
}

void close_store(Store& s) {
  for (auto& [sql, st] : s.stmts) sqlite3_finalize(st);
  s.stmts.clear();
  if (s.db) sqlite3_close_v2(s.db);
  s.db = nullptr;
  if (s.gate) ::munmap(s.gate, sizeof(WriterGate));
  s.gate = nullptr;
}

// A cached prepared statement, reset and unbound when the holder leaves scope. Two holders of
// the same SQL must not be alive at once: they would share one statement.
class Stmt {
 public:
  Stmt(Store& s, const char* sql) {
    auto it = s.stmts.find(sql);
    if (it != s.stmts.end()) {
      st_ = it->second;
    } else {
      rc_ = sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
      if (rc_ == SQLITE_OK) s.stmts.emplace(sql, st_);
      else st_ = nullptr;
    }
  }
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  int prepareRc() const { return rc_; }
  Stmt& bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); return *this; }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bindBlob(int i, const void* p, uint32_t n) {
    // A zero-length blob must still be a blob, not NULL.
    if (n == 0) sqlite3_bind_zeroblob(st_, i, 0);
    else sqlite3_bind_blob(st_, i, p, static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  int step() { return sqlite3_step(st_); }
  int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::string text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  std::string blob(int c) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

int exec(Store& s, const char* sql) { return sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr); }

// A transaction that rolls back unless committed.
class Txn {
 public:
  Txn(Store& s, bool write) : s_(s) {
    if (write) {
      int g = enter_gate(s);
      if (g == 0) {
        rc_ = SQLITE_BUSY;
        open_ = false;
        return;
      }
      gated_ = g == 1;
    }
    rc_ = exec(s, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == SQLITE_OK;
  }
  ~Txn() {
    if (open_) exec(s_, "ROLLBACK");
    leave();
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  KstStatus commit() {
    int rc = exec(s_, "COMMIT");
    if (rc != SQLITE_OK) return fail_db(s_, rc);
    open_ = false;
    leave();
    return KST_OK;
  }

 private:
  void leave() {
    if (gated_ && s_.gate) pthread_mutex_unlock(&s_.gate->mu);
    gated_ = false;
  }
  Store& s_;
  int rc_;
  bool open_;
  bool gated_ = false;
};

KstStatus make_dirs(const std::string& dir) {
  if (dir.empty()) return KST_OK;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? KST_OK : KST_E_FAIL;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    KstStatus r = make_dirs(dir.substr(0, slash));
    if (kst_failed(r)) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  }
  return KST_OK;
}

// Creates the file, readable by its owner only: the registry holds the agent's private key.
KstStatus create_file(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    KstStatus r = make_dirs(path.substr(0, slash));
    if (kst_failed(r)) return fail_text(r, path + ": cannot create its directory");
  }
  PHandle fd(psys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) return KST_OK;
  if (errno == EEXIST) return KST_OK;
  KstStatus r = errno == EACCES || errno == EPERM || errno == EROFS ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  return fail_text(r, path + ": " + std::strerror(errno));
}

// Reads the header and schema without writing; tells an empty file from ours from a foreign or
// unreadable one. Never initialises anything but an empty store.
KstStatus check_and_init(Store& s) {
  int64_t appId = 0, version = 0, tables = 0;
  {
    Stmt q(s, "SELECT (SELECT application_id FROM pragma_application_id),"
              " (SELECT user_version FROM pragma_user_version),"
              " (SELECT count(*) FROM sqlite_schema)");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    int rc = q.step();
    if (rc != SQLITE_ROW) return fail_db(s, rc);
    appId = q.i64(0);
    version = q.i64(1);
    tables = q.i64(2);
  }
  if (tables != 0 && appId != kAppId)
    return fail_text(KST_E_CORRUPT, resolve_path(s) + ": not a registry store");
  if (tables != 0 && version != kSchemaVersion)
    return fail_text(KST_E_CORRUPT, resolve_path(s) + ": unknown registry store version");
  if (s.readOnly) {
    // An empty file is one that a writer has just made: nothing is stored there yet.
    if (tables == 0) return fail_text(KST_E_NOT_FOUND, "no registry at " + resolve_path(s));
    int rc = exec(s, "PRAGMA query_only=1");
    return rc == SQLITE_OK ? KST_OK : fail_db(s, rc);
  }

  int rc = exec(s, "PRAGMA journal_mode=WAL");
  if (rc != SQLITE_OK) return fail_db(s, rc);
  if (tables != 0) return KST_OK;

  Txn t(s, true);
  if (t.rc() != SQLITE_OK) return fail_db(s, t.rc());
  // Another process may have initialised it while we waited for the write lock.
  rc = exec(s,
            "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,"
            " UNIQUE(parent, folded));"
            "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " key INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,"
            " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));"
            "INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(1, 0, '', '');"
            "PRAGMA application_id=1263752274;"
            "PRAGMA user_version=1;");
  if (rc != SQLITE_OK) return fail_db(s, rc);
  static_assert(kAppId == 1263752274 && kSchemaVersion == 1, "schema literals above");
  return t.commit();
}

// The store library's own file opens and writes go through the backend's call table, so a
// test can make a registry write fail like any other (platform/syscall.h).
int store_open(const char* path, int flags, int mode) { return psys_open(path, flags, static_cast<mode_t>(mode)); }
ssize_t store_write(int fd, const void* buf, size_t n) { return psys_write(fd, buf, n); }
ssize_t store_pwrite(int fd, const void* buf, size_t n, off_t offset) { return psys_pwrite(fd, buf, n, offset); }

void route_store_calls() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) return;
    (void)vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(store_open));
    (void)vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(store_write));
    (void)vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(store_pwrite));
    (void)vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(store_pwrite));
  });
}

KstStatus ensure_open(Store& s) {
  pid_t me = ::getpid();
  if (s.db && s.pid == me) return KST_OK;
  if (s.db) {
    // Inherited across fork: the store library's per-process lock state came along with it,
    // so neither that connection nor a new one is safe in this process.
    return fail_text(KST_E_FAIL, "registry store was open when this process forked; use it after exec");
  }
  std::string path = resolve_path(s);
  KstStatus r = KST_OK;
  if (s.readOnly) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail_text(KST_E_NOT_FOUND, "no registry at " + path);
  } else if (kst_failed(r = create_file(path))) {
    return r;
  }
  route_store_calls();
  if (!s.readOnly && !s.gate) s.gate = open_gate(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    t_lastError = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return from_sqlite(rc) == KST_E_FAIL ? KST_E_ACCESS_DENIED : from_sqlite(rc);
  }
  s.db = db;
  s.pid = me;
  static std::once_flag atExit;
  // A clean close at exit folds the write-ahead log back into the file itself.
  std::call_once(atExit, [] {
    std::atexit([] {
      std::lock_guard<std::mutex> lock(g_store.mu);
      if (g_store.db && g_store.pid == ::getpid()) close_store(g_store);
    });
  });
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, s.busyMs);
  // Two processes turning a new file into a WAL store can deadlock on the file's lock, which
  // SQLite reports at once instead of through the busy handler: try again within the time-out.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.busyMs);
  while ((r = check_and_init(s)) == KST_E_BUSY && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (kst_failed(r)) close_store(s);  // a later call tries again; the file stays as it was
  return r;
}

// Runs f(store) under the process lock with an open store; no exception leaves.
template <class F>
KstStatus with_store(F&& f) {
  Store& s = g_store;
  std::lock_guard<std::mutex> lock(s.mu);
  try {
    KstStatus r = ensure_open(s);
    if (kst_failed(r)) return r;
    return f(s);
  } catch (const std::bad_alloc&) {
    return fail_text(KST_E_FAIL, "out of memory");
  } catch (const std::exception& e) {
    return fail_text(KST_E_FAIL, e.what());
  }
}

bool is_scalar(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  return u != 0 && u < 0x110000 && (u < 0xD800 || u > 0xDFFF);
}

bool valid_name(std::wstring_view n, bool isKey) {
  if (n.empty() || n.size() > KST_MAX_REG_NAME) return false;
  for (wchar_t c : n) {
    if (!is_scalar(c) || (isKey && c == L'\\')) return false;
  }
  return true;
}

struct Name {
  std::string name;    // UTF-8, as given
  std::string folded;  // UTF-8 of text_FoldCase
};

Name make_name(std::wstring_view n) { return {text_WideToUtf8(n), text_WideToUtf8(text_FoldCase(n))}; }

KstStatus split_path(std::wstring_view path, std::vector<Name>* out) {
  out->clear();
  if (path.empty()) return KST_OK;
  if (path.size() > KST_MAX_REG_KEY_PATH) return fail_text(KST_E_INVALID_ARG, "key path too long");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(L'\\', start);
    std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (!valid_name(part, true)) return fail_text(KST_E_INVALID_ARG, "invalid key name");
    out->push_back(make_name(part));
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  return KST_OK;
}

KstStatus check_value_name(std::wstring_view n) {
  return valid_name(n, false) ? KST_OK : fail_text(KST_E_INVALID_ARG, "invalid value name");
}

KstStatus base_id(const Store& s, const RegKey* key, int64_t* id) {
  if (!key) {
    *id = kRootId;
    return KST_OK;
  }
  if (!key->IsOpen()) return fail_text(KST_E_INVALID_ARG, "key is not open");
  if (key->nStoreGeneration != s.generation)
    return fail_text(KST_E_INVALID_ARG, "key belongs to a registry store no longer in use");
  *id = key->nId;
  return KST_OK;
}

KstStatus key_exists(Store& s, int64_t id) {
  Stmt q(s, "SELECT 1 FROM keys WHERE id=?1");
  if (!q.ok()) return fail_db(s, q.prepareRc());
  int rc = q.bind(1, id).step();
  if (rc == SQLITE_ROW) return KST_OK;
  if (rc == SQLITE_DONE) return fail_text(KST_E_NOT_FOUND, "key deleted");
  return fail_db(s, rc);
}

// The prologue of every call on an open key: resolves `key` to its id, runs `check` (the
// call's own argument checks, after the key's), opens a read or write transaction and
// confirms the key still exists; then body(store, id, transaction), which commits.
template <class Check, class Body>
KstStatus with_key(const RegKey* key, bool write, Check&& check, Body&& body) {
  return with_store([&](Store& s) -> KstStatus {
    int64_t id = 0;
    KstStatus r = base_id(s, key, &id);
    if (kst_succeeded(r)) r = check();
    if (kst_failed(r)) return r;
    Txn t(s, write);
    if (t.rc() != SQLITE_OK) return fail_db(s, t.rc());
    r = key_exists(s, id);
    if (kst_failed(r)) return r;
    return body(s, id, t);
  });
}

KstStatus no_check() { return KST_OK; }

// Follows `parts` from `id`, creating missing keys when `create`.
KstStatus walk(Store& s, int64_t id, const std::vector<Name>& parts, bool create, int64_t* out,
               bool* created) {
  bool made = false;
  for (const Name& p : parts) {
    made = false;
    int64_t next = 0;
    {
      Stmt q(s, "SELECT id FROM keys WHERE parent=?1 AND folded=?2");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      int rc = q.bind(1, id).bind(2, p.folded).step();
      if (rc == SQLITE_ROW) next = q.i64(0);
      else if (rc != SQLITE_DONE) return fail_db(s, rc);
    }
    if (next == 0) {
      if (!create) return fail_text(KST_E_NOT_FOUND, "key not found");
      Stmt ins(s, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
      if (!ins.ok()) return fail_db(s, ins.prepareRc());
      int rc = ins.bind(1, id).bind(2, p.name).bind(3, p.folded).step();
      if (rc != SQLITE_DONE) return fail_db(s, rc);
      next = sqlite3_last_insert_rowid(s.db);
      made = true;
    }
    id = next;
  }
  *out = id;
  if (created) *created = made;
  return KST_OK;
}

KstStatus delete_one_key(Store& s, int64_t id) {
  Stmt dv(s, "DELETE FROM vals WHERE key=?1");
  Stmt dk(s, "DELETE FROM keys WHERE id=?1");
  if (!dv.ok()) return fail_db(s, dv.prepareRc());
  if (!dk.ok()) return fail_db(s, dk.prepareRc());
  int rc = dv.bind(1, id).step();
  if (rc != SQLITE_DONE) return fail_db(s, rc);
  rc = dk.bind(1, id).step();
  return rc == SQLITE_DONE ? KST_OK : fail_db(s, rc);
}

bool valid_value(uint32_t type, const void* data, uint32_t size) {
  if ((size > 0 && !data) || size > INT32_MAX) return false;  // SQLite lengths are int
  switch (type) {
    case REG_SZ: return size % 2 == 0;
    case REG_BINARY: return true;
    case REG_DWORD: return size == 4;
    case REG_QWORD: return size == 8;
    default: return false;
  }
}

}  // namespace

RegKey::RegKey(RegKey&& other) noexcept : nId(other.nId), nStoreGeneration(other.nStoreGeneration) {
  other.nId = 0;
  other.nStoreGeneration = 0;
}

RegKey::~RegKey() = default;  // a store id holds nothing to close

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    nId = other.nId;
    nStoreGeneration = other.nStoreGeneration;
    other.nId = 0;
    other.nStoreGeneration = 0;
  }
  return *this;
}

void reg_SetStorePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_store.mu);
  // In a forked child an inherited connection stays put, so that the store stays refused.
  if (g_store.db && g_store.pid == ::getpid()) close_store(g_store);
  g_store.explicitPath = path;
  ++g_store.generation;
}

std::string reg_GetStorePath() {
  std::lock_guard<std::mutex> lock(g_store.mu);
  return resolve_path(g_store);
}

void reg_SetReadOnly(bool readOnly) {
  std::lock_guard<std::mutex> lock(g_store.mu);
  if (g_store.readOnly == readOnly) return;
  if (g_store.db && g_store.pid == ::getpid()) close_store(g_store);
  g_store.readOnly = readOnly;
  ++g_store.generation;
}

void reg_SetBusyTimeout(int milliseconds) {
  std::lock_guard<std::mutex> lock(g_store.mu);
  g_store.busyMs = milliseconds < 0 ? 0 : milliseconds;
  if (g_store.db) sqlite3_busy_timeout(g_store.db, g_store.busyMs);
}

std::string reg_LastErrorText() { return t_lastError; }

KstStatus reg_OpenKey(const RegKey* parent, std::wstring_view path, RegKey* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::vector<Name> parts;
  return with_key(parent, false, [&] { return split_path(path, &parts); },
                  [&](Store& s, int64_t base, Txn& t) -> KstStatus {
    int64_t id = 0;
    KstStatus r = walk(s, base, parts, false, &id, nullptr);
    if (kst_succeeded(r)) r = t.commit();
    if (kst_failed(r)) return r;
    out->nId = id;
    out->nStoreGeneration = s.generation;
    return KST_OK;
  });
}

KstStatus reg_CreateKey(const RegKey* parent, std::wstring_view path, RegKey* out, bool* created) {
  if (!out) return KST_E_INVALID_ARG;
  std::vector<Name> parts;
  return with_key(parent, true, [&] { return split_path(path, &parts); },
                  [&](Store& s, int64_t base, Txn& t) -> KstStatus {
    int64_t id = 0;
    bool made = false;
    KstStatus r = walk(s, base, parts, true, &id, &made);
    if (kst_succeeded(r)) r = t.commit();
    if (kst_failed(r)) return r;
    out->nId = id;
    out->nStoreGeneration = s.generation;
    if (created) *created = made;
    return KST_OK;
  });
}

void reg_CloseKey(RegKey* key) {
  if (key) *key = RegKey();
}

KstStatus reg_FlushKey(const RegKey* key) {
  return with_store([&](Store& s) -> KstStatus {
    int64_t id = 0;
    KstStatus r = base_id(s, key, &id);
    return kst_failed(r) ? r : key_exists(s, id);
  });
}

KstStatus reg_DeleteKey(const RegKey* parent, std::wstring_view path) {
  if (path.empty()) return fail_text(KST_E_INVALID_ARG, "no key named to delete");
  std::vector<Name> parts;
  return with_key(parent, true, [&] { return split_path(path, &parts); },
                  [&](Store& s, int64_t base, Txn& t) -> KstStatus {
    int64_t id = 0;
    KstStatus r = walk(s, base, parts, false, &id, nullptr);
    if (kst_failed(r)) return r;
    {
      Stmt q(s, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      int rc = q.bind(1, id).step();
      if (rc == SQLITE_ROW) return fail_text(KST_E_ACCESS_DENIED, "key has subkeys");
      if (rc != SQLITE_DONE) return fail_db(s, rc);
    }
    r = delete_one_key(s, id);
    return kst_failed(r) ? r : t.commit();
  });
}

KstStatus reg_DeleteTree(const RegKey* parent, std::wstring_view path) {
  std::vector<Name> parts;
  return with_key(parent, true, [&] { return split_path(path, &parts); },
                  [&](Store& s, int64_t base, Txn& t) -> KstStatus {
    int64_t id = 0;
    KstStatus r = walk(s, base, parts, false, &id, nullptr);
    if (kst_failed(r)) return r;
    std::vector<int64_t> ids;
    {
      Stmt q(s, "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
                " SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) SELECT id FROM sub");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      q.bind(1, id);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) ids.push_back(q.i64(0));
      if (rc != SQLITE_DONE) return fail_db(s, rc);
    }
    const bool keepTop = parts.empty();  // an empty path empties `parent` but keeps it
    for (int64_t k : ids) {
      if (k == id && keepTop) {
        Stmt dv(s, "DELETE FROM vals WHERE key=?1");
        if (!dv.ok()) return fail_db(s, dv.prepareRc());
        int rc = dv.bind(1, k).step();
        if (rc != SQLITE_DONE) return fail_db(s, rc);
        continue;
      }
      r = delete_one_key(s, k);
      if (kst_failed(r)) return r;
    }
    return t.commit();
  });
}

KstStatus reg_QueryInfoKey(const RegKey* key, RegKeyInfo* out) {
  if (!out) return KST_E_INVALID_ARG;
  return with_key(key, false, no_check, [&](Store& s, int64_t id, Txn& t) -> KstStatus {
    RegKeyInfo info;
    {
      Stmt q(s, "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent=?1");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      int rc = q.bind(1, id).step();
      if (rc != SQLITE_ROW) return fail_db(s, rc);
      info.nSubKeys = static_cast<uint32_t>(q.i64(0));
      info.nMaxSubKeyLen = static_cast<uint32_t>(q.i64(1));
    }
    {
      Stmt q(s, "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                " FROM vals WHERE key=?1");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      int rc = q.bind(1, id).step();
      if (rc != SQLITE_ROW) return fail_db(s, rc);
      info.nValues = static_cast<uint32_t>(q.i64(0));
      info.nMaxValueNameLen = static_cast<uint32_t>(q.i64(1));
      info.nMaxValueLen = static_cast<uint32_t>(q.i64(2));
    }
    KstStatus r = t.commit();
    if (kst_succeeded(r)) *out = info;
    return r;
  });
}

KstStatus reg_EnumKey(const RegKey* key, uint32_t index, std::wstring* name) {
  if (!name) return KST_E_INVALID_ARG;
  return with_key(key, false, no_check, [&](Store& s, int64_t id, Txn&) -> KstStatus {
    Stmt q(s, "SELECT name FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    int rc = q.bind(1, id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return KST_E_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fail_db(s, rc);
    *name = text_Utf8ToWide(q.text(0));
    return KST_OK;
  });
}

KstStatus reg_EnumValue(const RegKey* key, uint32_t index, std::wstring* name, uint32_t* type,
                        std::string* data) {
  return with_key(key, false, no_check, [&](Store& s, int64_t id, Txn&) -> KstStatus {
    Stmt q(s, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    int rc = q.bind(1, id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return KST_E_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fail_db(s, rc);
    if (name) *name = text_Utf8ToWide(q.text(0));
    if (type) *type = static_cast<uint32_t>(q.i64(1));
    if (data) *data = q.blob(2);
    return KST_OK;
  });
}

KstStatus reg_ReadSubKeyNames(const RegKey* key, std::vector<std::wstring>* out) {
  if (!out) return KST_E_INVALID_ARG;
  return with_key(key, false, no_check, [&](Store& s, int64_t id, Txn&) -> KstStatus {
    Stmt q(s, "SELECT name FROM keys WHERE parent=?1 ORDER BY folded");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    q.bind(1, id);
    std::vector<std::wstring> names;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) names.push_back(text_Utf8ToWide(q.text(0)));
    if (rc != SQLITE_DONE) return fail_db(s, rc);
    *out = std::move(names);
    return KST_OK;
  });
}

KstStatus reg_ReadValues(const RegKey* key, std::vector<RegValue>* out) {
  if (!out) return KST_E_INVALID_ARG;
  return with_key(key, false, no_check, [&](Store& s, int64_t id, Txn&) -> KstStatus {
    Stmt q(s, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    q.bind(1, id);
    std::vector<RegValue> values;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      values.push_back({text_Utf8ToWide(q.text(0)), static_cast<uint32_t>(q.i64(1)), q.blob(2)});
    if (rc != SQLITE_DONE) return fail_db(s, rc);
    *out = std::move(values);
    return KST_OK;
  });
}

KstStatus reg_QueryValue(const RegKey* key, std::wstring_view name, uint32_t* type, void* data,
                         uint32_t* size) {
  if (data && !size) return KST_E_INVALID_ARG;
  return with_store([&](Store& s) -> KstStatus {
    int64_t id = 0;
    KstStatus r = base_id(s, key, &id);
    if (kst_succeeded(r)) r = check_value_name(name);
    if (kst_failed(r)) return r;
    Name n = make_name(name);
    Stmt q(s, "SELECT type, data FROM vals WHERE key=?1 AND folded=?2");
    if (!q.ok()) return fail_db(s, q.prepareRc());
    int rc = q.bind(1, id).bind(2, n.folded).step();
    if (rc == SQLITE_DONE) return fail_text(KST_E_NOT_FOUND, "value not found");
    if (rc != SQLITE_ROW) return fail_db(s, rc);
    uint32_t t = static_cast<uint32_t>(q.i64(0));
    std::string bytes = q.blob(1);
    uint32_t need = static_cast<uint32_t>(bytes.size());
    if (data) {
      if (*size < need) {
        *size = need;
        if (type) *type = t;
        return KST_E_MORE_DATA;
      }
      if (need) std::memcpy(data, bytes.data(), need);
    }
    if (size) *size = need;
    if (type) *type = t;
    return KST_OK;
  });
}

KstStatus reg_SetValue(const RegKey* key, std::wstring_view name, uint32_t type, const void* data,
                       uint32_t size) {
  auto check = [&]() -> KstStatus {
    KstStatus r = check_value_name(name);
    if (kst_succeeded(r) && !valid_value(type, data, size))
      r = fail_text(KST_E_INVALID_ARG, "invalid value type or size");
    return r;
  };
  return with_key(key, true, check, [&](Store& s, int64_t id, Txn& t) -> KstStatus {
    Name n = make_name(name);
    {
      // An existing value keeps its name's case and its place in the enumeration.
      Stmt q(s, "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      q.bind(1, id).bind(2, n.name).bind(3, n.folded).bind(4, static_cast<int64_t>(type));
      int rc = q.bindBlob(5, data, size).step();
      if (rc != SQLITE_DONE) return fail_db(s, rc);
    }
    return t.commit();
  });
}

KstStatus reg_DeleteValue(const RegKey* key, std::wstring_view name) {
  return with_key(key, true, [&] { return check_value_name(name); },
                  [&](Store& s, int64_t id, Txn& t) -> KstStatus {
    Name n = make_name(name);
    {
      Stmt q(s, "DELETE FROM vals WHERE key=?1 AND folded=?2");
      if (!q.ok()) return fail_db(s, q.prepareRc());
      int rc = q.bind(1, id).bind(2, n.folded).step();
      if (rc != SQLITE_DONE) return fail_db(s, rc);
      if (sqlite3_changes(s.db) == 0) return fail_text(KST_E_NOT_FOUND, "value not found");
    }
    return t.commit();
  });
}
