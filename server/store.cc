// The server's SQLite store. Every statement binds its values; nothing from an agent is ever
// part of SQL text.
#include "server/store.h"

#include <sqlite3.h>

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  bool ok() const { return s != nullptr; }
  Stmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const std::vector<uint8_t>& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int Step() { return sqlite3_step(s); }
  std::string ColText(int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  std::vector<uint8_t> ColBlob(int i) {
    const uint8_t* b = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
    return b ? std::vector<uint8_t>(b, b + sqlite3_column_bytes(s, i)) : std::vector<uint8_t>();
  }
};

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS agents(guid TEXT PRIMARY KEY, pubkey BLOB NOT NULL,"
    " first_contact INTEGER NOT NULL, last_contact INTEGER NOT NULL, last_address TEXT);"
    "CREATE TABLE IF NOT EXISTS received(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL,"
    " type TEXT NOT NULL, dir TEXT NOT NULL, received INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL,"
    " type TEXT NOT NULL, path TEXT NOT NULL, queued INTEGER NOT NULL,"
    " head_sent INTEGER NOT NULL DEFAULT 0);";

}  // namespace

SrvStore::~SrvStore() { sqlite3_close(db_); }

KstStatus SrvStore::Open(const std::string& path, std::unique_ptr<SrvStore>* out) {
  std::unique_ptr<SrvStore> s(new SrvStore);
  if (sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return KST_E_FAIL;
  sqlite3_busy_timeout(s->db_, 10000);
  if (kst_failed(s->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) || kst_failed(s->Exec(kSchema))) return KST_E_FAIL;
  // Stores made before the head-of-queue count: add the column (it fails once it exists).
  s->Exec("ALTER TABLE outbox ADD COLUMN head_sent INTEGER NOT NULL DEFAULT 0");
  *out = std::move(s);
  return KST_OK;
}

KstStatus SrvStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::GetAgent(const std::string& guid, SrvAgent* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT guid, pubkey, first_contact, last_contact, last_address FROM agents WHERE guid = ?1");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return KST_E_NOT_FOUND;
  if (rc != SQLITE_ROW) return KST_E_FAIL;
  out->sGuid = q.ColText(0);
  out->publicKey = q.ColBlob(1);
  out->tFirst = sqlite3_column_int64(q.s, 2);
  out->tLast = sqlite3_column_int64(q.s, 3);
  out->sLastAddress = q.ColText(4);
  return KST_OK;
}

KstStatus SrvStore::ListAgents(std::vector<SrvAgent>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT guid, pubkey, first_contact, last_contact, last_address FROM agents ORDER BY first_contact, guid");
  if (!q.ok()) return KST_E_FAIL;
  std::vector<SrvAgent> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    SrvAgent a;
    a.sGuid = q.ColText(0);
    a.publicKey = q.ColBlob(1);
    a.tFirst = sqlite3_column_int64(q.s, 2);
    a.tLast = sqlite3_column_int64(q.s, 3);
    a.sLastAddress = q.ColText(4);
    r.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

KstStatus SrvStore::AddAgent(const std::string& guid, const std::vector<uint8_t>& key, int64_t now,
                             const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "INSERT INTO agents(guid, pubkey, first_contact, last_contact, last_address) VALUES(?1, ?2, ?3, ?3, ?4)");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Blob(2, key).Int(3, now).Text(4, address);
  int rc = q.Step();
  if (rc == SQLITE_CONSTRAINT) return KST_E_EXISTS;
  return rc == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::TouchAgent(const std::string& guid, int64_t now, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "UPDATE agents SET last_contact = ?2, last_address = ?3 WHERE guid = ?1");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, now).Text(3, address);
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::AddReceived(const std::string& guid, const std::string& type,
                                const std::string& dir, int64_t now, uint64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "INSERT INTO received(guid, type, dir, received) VALUES(?1, ?2, ?3, ?4)");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type).Text(3, dir).Int(4, now);
  if (q.Step() != SQLITE_DONE) return KST_E_FAIL;
  if (id) *id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  return KST_OK;
}

KstStatus SrvStore::CountReceived(const std::string& guid, const std::string& type, int64_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT COUNT(*) FROM received WHERE guid = ?1 AND type = ?2");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type);
  if (q.Step() != SQLITE_ROW) return KST_E_FAIL;
  *out = sqlite3_column_int64(q.s, 0);
  return KST_OK;
}

KstStatus SrvStore::Enqueue(const std::string& guid, const std::string& type, const std::string& path,
                            int64_t now, uint64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "INSERT INTO outbox(guid, type, path, queued) VALUES(?1, ?2, ?3, ?4)");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Text(2, type).Text(3, path).Int(4, now);
  if (q.Step() != SQLITE_DONE) return KST_E_FAIL;
  if (id) *id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  return KST_OK;
}

KstStatus SrvStore::ListQueued(const std::string& guid, size_t max, std::vector<SrvQueued>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT id, type, path, head_sent FROM outbox WHERE guid = ?1 ORDER BY id LIMIT ?2");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, static_cast<int64_t>(max));
  std::vector<SrvQueued> r;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    r.push_back(SrvQueued{static_cast<uint64_t>(sqlite3_column_int64(q.s, 0)), q.ColText(1), q.ColText(2),
                          static_cast<int>(sqlite3_column_int64(q.s, 3))});
  if (rc != SQLITE_DONE) return KST_E_FAIL;
  *out = std::move(r);
  return KST_OK;
}

KstStatus SrvStore::Dequeue(const std::string& guid, uint64_t id, std::string* path) {
  std::lock_guard<std::mutex> lock(mu_);
  path->clear();
  Stmt q(db_, "DELETE FROM outbox WHERE guid = ?1 AND id = ?2 RETURNING path");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, static_cast<int64_t>(id));
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *path = q.ColText(0);
    rc = q.Step();
  }
  return rc == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}

KstStatus SrvStore::CountHeadSent(const std::string& guid, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "UPDATE outbox SET head_sent = head_sent + 1 WHERE guid = ?1 AND id = ?2");
  if (!q.ok()) return KST_E_FAIL;
  q.Text(1, guid).Int(2, static_cast<int64_t>(id));
  return q.Step() == SQLITE_DONE ? KST_OK : KST_E_FAIL;
}
