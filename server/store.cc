// The server's SQLite store. Every statement binds its values; nothing from an agent is ever
// part of SQL text. Statements are prepared once (keyed by their SQL constant) and reset after
// each use, under the store's mutex.
#include "server/store.h"

#include <sqlite3.h>

namespace {

// One use of a kept statement: binds, steps, and resets it (bindings cleared) when done.
struct Use {
  // Borrowed from SrvStore's stmts_, which finalizes it; null when Prepared failed, so callers
  // test ok() before they bind.
  sqlite3_stmt* s;
  explicit Use(sqlite3_stmt* st) : s(st) {}
  // Without the reset, the next binding on this kept statement would be refused, and a read left
  // half way would hold its snapshot of the database open. Each method declares its Use after the
  // lock, so this runs while the mutex is still held.
  ~Use() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  bool ok() const { return s != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive the call. The
  // explicit length keeps embedded zero bytes. Parameter numbers start at 1, while the column
  // numbers below start at 0.
  Use& Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& Blob(int i, const void* data, size_t n) {
    sqlite3_bind_blob(s, i, data, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  Use& Int(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int Step() { return sqlite3_step(s); }
  int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
  // A NULL column reads as "". The text is copied because SQLite's pointer dies at the next step
  // or reset, and the length is asked for after the text, since fetching the text may convert the
  // value.
  std::string ColText(int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  // SQLite returns a null pointer for a zero-length blob too, so an empty event file comes back as
  // an empty string.
  std::string ColBytes(int i) {
    const char* b = static_cast<const char*>(sqlite3_column_blob(s, i));
    return b ? std::string(b, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};

// Run at each Open, hence IF NOT EXISTS throughout; a changed column list here does not alter a
// table that exists already. AUTOINCREMENT keeps ids from being reused, so the id of a dequeued
// package can never come to mean a later one.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS agents(guid TEXT PRIMARY KEY, pubkey BLOB NOT NULL,"
    " first_contact INTEGER NOT NULL, last_contact INTEGER NOT NULL, last_address TEXT);"
    "CREATE TABLE IF NOT EXISTS received_counts(guid TEXT NOT NULL, type TEXT NOT NULL,"
    " count INTEGER NOT NULL, last INTEGER NOT NULL, PRIMARY KEY(guid, type));"
    "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL,"
    " received INTEGER NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_guid ON events(guid, id);"
    "CREATE INDEX IF NOT EXISTS events_name ON events(guid, name);"
    "CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL,"
    " type TEXT NOT NULL, path TEXT NOT NULL, queued INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_guid ON outbox(guid, id);"
    "CREATE TABLE IF NOT EXISTS drops(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL,"
    " package INTEGER NOT NULL, type TEXT NOT NULL, dropped INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS drops_guid ON drops(guid);";

// ReadAgent reads these columns by position, so this list and the one in kListAgents must stay the
// same and in the same order.
const char* kGetAgent =
    "SELECT guid, pubkey, first_contact, last_contact, last_address,"
    " (SELECT COUNT(*) FROM drops d WHERE d.guid = a.guid) FROM agents a WHERE guid = ?1";
const char* kListAgents =
    "SELECT guid, pubkey, first_contact, last_contact, last_address,"
    " (SELECT COUNT(*) FROM drops d WHERE d.guid = a.guid) FROM agents a ORDER BY first_contact, guid";
// ?3 is used twice: a new agent's first and last contact are the same moment.
const char* kAddAgent =
    "INSERT INTO agents(guid, pubkey, first_contact, last_contact, last_address) VALUES(?1, ?2, ?3, ?3, ?4)";
const char* kTouchAgent = "UPDATE agents SET last_contact = ?2, last_address = ?3 WHERE guid = ?1";
// The conflict target is the table's primary key. Packages of one type at times 100 and 160 leave
// a single row, first with count 1 and last 100, then with count 2 and last 160.
const char* kCountReceived =
    "INSERT INTO received_counts(guid, type, count, last) VALUES(?1, ?2, 1, ?3)"
    " ON CONFLICT(guid, type) DO UPDATE SET count = count + 1, last = ?3";
const char* kGetReceivedCount = "SELECT count FROM received_counts WHERE guid = ?1 AND type = ?2";
const char* kListReceivedCounts = "SELECT type, count, last FROM received_counts WHERE guid = ?1 ORDER BY type";
// An event file that arrives again (its package was sent again after a lost answer or a restart
// of the agent) is kept once: same agent, name and bytes.
const char* kAddEvent =
    "INSERT INTO events(guid, received, name, data) SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS"
    " (SELECT 1 FROM events WHERE guid = ?1 AND name = ?3 AND data = ?4)";
// An empty ?1 makes the first condition true for each row, which turns the filter off.
const char* kListEvents =
    "SELECT id, guid, received, name, data FROM events WHERE ?1 = '' OR guid = ?1 ORDER BY id";
const char* kEnqueue = "INSERT INTO outbox(guid, type, path, queued) VALUES(?1, ?2, ?3, ?4)";
const char* kListQueued = "SELECT id, type, path FROM outbox WHERE guid = ?1 ORDER BY id LIMIT ?2";
// Finding, deleting and returning the row in one statement means that two processes cannot both
// take the same package. Matching the guid as well keeps one agent from removing another's entry.
const char* kDequeue = "DELETE FROM outbox WHERE guid = ?1 AND id = ?2 RETURNING type, path";
const char* kAddDropped = "INSERT INTO drops(guid, package, type, dropped) VALUES(?1, ?2, ?3, ?4)";

// Fits only a row of kGetAgent or kListAgents that the last Step returned.
void ReadAgent(Use& q, SrvAgent* a) {
  a->sGuid = q.ColText(0);
  std::string key = q.ColBytes(1);
  a->publicKey.assign(key.begin(), key.end());
  a->tFirst = q.ColInt(2);
  a->tLast = q.ColInt(3);
  a->sLastAddress = q.ColText(4);
  a->nDropped = q.ColInt(5);
}

}  // namespace

SrvStore::~SrvStore() {
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// *out is set only when everything has succeeded. On an early return the local pointer destroys
// the store, which also closes the handle that SQLite can hand back from a failed open.
KstStatus SrvStore::Open(const std::string& path, std::unique_ptr<SrvStore>* out) {
  std::unique_ptr<SrvStore> s(new SrvStore);
  if (sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return KST_E_FAIL;
  // Set before the first statement, because the switch to WAL and the table creation may
  // themselves meet a file that another process has locked. The wait is at most 10,000 ms per
  // lock.
  sqlite3_busy_timeout(s->db_, 10000);
  // WAL lets readers go on while one process writes. With synchronous=NORMAL a power cut may lose
  // the latest commits but does not corrupt the file.
  if (kst_failed(s->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) || kst_failed(s->Exec(kSchema))) return KST_E_FAIL;
  *out = std::move(s);
  return KST_OK;
}

// Takes no lock: it runs only from Open, before any other thread can have the store.
KstStatus SrvStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? KST_OK : KST_E_FAIL;
}

// The caller must hold mu_, which guards both the map and the statements. Since the key is the
// address and not the text, sql has to be a constant that lives as long as the store; a buffer
// used again for other SQL would find the old statement. A failure is not remembered, so the next
// call tries again.
sqlite3_stmt* SrvStore::Prepared(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  stmts_[sql] = s;
  return s;
}

KstStatus SrvStore::GetAgent(const std::string& guid, SrvAgent* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kGetAgent));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid);
  int rc = q.Step();
  // SQLITE_DONE at the first step means that no row matched.
  if (rc == SQLITE_DONE) return KST_E_NOT_FOUND;
  if (rc != SQLITE_ROW) return KST_E_FAIL;
  ReadAgent(q, out);
  return KST_OK;
}

KstStatus SrvStore::ListAgents(std::vector<SrvAgent>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kListAgents));
  if (!q.ok()) return KST_E_FAIL;
  // Rows are gathered here and moved to *out only after SQLITE_DONE, so an error part way leaves
  // the caller's vector as it was. The other list methods do the same.
  std::vector<SrvAgent> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    SrvAgent a;
    ReadAgent(q, &a);
    r.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

// A plain insert, so registering a GUID again never replaces the stored key.
KstStatus SrvStore::AddAgent(const std::string& guid, const std::vector<uint8_t>& key, int64_t now,
                             const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kAddAgent));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Blob(2, key.data(), key.size()).Int(3, now).Text(4, address);
  int rc = q.Step();
  // Extended result codes are not switched on, so a clash of primary keys arrives as this plain
  // code.
  if (rc == SQLITE_CONSTRAINT) return KST_E_EXISTS;
  return rc == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

// An unknown GUID updates no row and still gives KST_OK.
KstStatus SrvStore::TouchAgent(const std::string& guid, int64_t now, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kTouchAgent));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, now).Text(3, address);
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::CountReceived(const std::string& guid, const std::string& type, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kCountReceived));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type).Int(3, now);
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::GetReceivedCount(const std::string& guid, const std::string& type, int64_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kGetReceivedCount));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type);
  int rc = q.Step();
  // No row is a normal answer here: a type never received has the count 0.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return KST_E_FAIL;
  *out = rc == SQLITE_ROW ? q.ColInt(0) : 0;
  return KST_OK;
}

KstStatus SrvStore::ListReceivedCounts(const std::string& guid, std::vector<Count>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kListReceivedCounts));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid);
  std::vector<Count> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) r.push_back(Count{q.ColText(0), q.ColInt(1), q.ColInt(2)});
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

// KST_OK does not tell whether a row was added: for a duplicate the SELECT yields nothing, and the
// statement still ends in SQLITE_DONE.
KstStatus SrvStore::AddEvent(const std::string& guid, int64_t now, const std::string& name,
                             const std::string& data) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kAddEvent));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, now).Text(3, name).Blob(4, data.data(), data.size());
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::ListEvents(const std::string& guid, std::vector<SrvEvent>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kListEvents));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid);
  std::vector<SrvEvent> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    r.push_back(SrvEvent{static_cast<uint64_t>(q.ColInt(0)), q.ColText(1), q.ColInt(2), q.ColText(3), q.ColBytes(4)});
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

KstStatus SrvStore::Enqueue(const std::string& guid, const std::string& type, const std::string& path,
                            int64_t now, uint64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kEnqueue));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type).Text(3, path).Int(4, now);
  if (q.Step() != SQLITE_DONE) return KST_E_FAIL;
  // The last row id belongs to the whole connection, so it must be read while mu_ still keeps
  // other threads from inserting. `id` may be null.
  if (id) *id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  return KST_OK;
}

KstStatus SrvStore::ListQueued(const std::string& guid, size_t max, std::vector<SrvQueued>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kListQueued));
  if (!q.ok()) return KST_E_FAIL;
  // A max above the int64_t range turns negative here, which SQLite takes as no limit.
  q.Text(1, guid).Int(2, static_cast<int64_t>(max));
  std::vector<SrvQueued> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    r.push_back(SrvQueued{static_cast<uint64_t>(q.ColInt(0)), q.ColText(1), q.ColText(2)});
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

KstStatus SrvStore::Dequeue(const std::string& guid, uint64_t id, SrvQueued* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kDequeue));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, static_cast<int64_t>(id));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return KST_E_NOT_FOUND;
  if (rc != SQLITE_ROW) return KST_E_FAIL;
  *out = SrvQueued{id, q.ColText(0), q.ColText(1)};
  // The row was copied first because its columns are gone after this step. Stepping on to
  // SQLITE_DONE ends the statement and commits the delete, so a failed commit is reported; *out is
  // filled by then even though the result is KST_E_FAIL.
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

// Only adds the record; the outbox row is taken out separately, by Dequeue.
KstStatus SrvStore::AddDropped(const std::string& guid, uint64_t id, const std::string& type, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Use q(Prepared(kAddDropped));
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, static_cast<int64_t>(id)).Text(3, type).Int(4, now);
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}
