// The reference server's store: one SQLite file (DIR/kstserver.db) with the registered agents,
// a count of the packages received from each, the events they sent, the packages queued for
// them and the queued packages that were dropped. Safe for several processes (the server and
// its command-line verbs) at once: every write is one statement that waits out a busy file
// (WAL journal, busy time-out). One Store object may be used from any thread: a mutex
// serialises its calls, and its statements are prepared once and kept for its life.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

struct SrvAgent {
  std::string sGuid;
  std::vector<uint8_t> publicKey;  // DER
  int64_t tFirst = 0, tLast = 0;   // first and last contact (seconds since 1970)
  std::string sLastAddress;        // peer address of the last exchange
  int64_t nDropped = 0;            // queued packages dropped because the agent refused them
};

struct SrvQueued {
  uint64_t nId = 0;
  std::string sType;
  std::string sPath;  // the signed package file
};

struct SrvEvent {
  uint64_t nId = 0;
  std::string sGuid;
  int64_t tReceived = 0;
  std::string sName;  // the event file's name in its package
  std::string data;   // the event file as the agent sent it
};

class SrvStore {
 public:
  ~SrvStore();
  // Opens (creating the tables when missing). KST_E_FAIL when the file cannot be opened.
  static KstStatus Open(const std::string& path, std::unique_ptr<SrvStore>* out);

  // KST_E_NOT_FOUND when the GUID is not registered.
  KstStatus GetAgent(const std::string& guid, SrvAgent* out);
  KstStatus ListAgents(std::vector<SrvAgent>* out);
  // Registers a new agent; KST_E_EXISTS when the GUID is taken.
  KstStatus AddAgent(const std::string& guid, const std::vector<uint8_t>& key, int64_t now,
                     const std::string& address);
  KstStatus TouchAgent(const std::string& guid, int64_t now, const std::string& address);

  // Counts one more package of `type` received from the agent (one row per agent and type, so
  // the store does not grow with the number of exchanges).
  KstStatus CountReceived(const std::string& guid, const std::string& type, int64_t now);
  KstStatus GetReceivedCount(const std::string& guid, const std::string& type, int64_t* out);
  struct Count {
    std::string sType;
    int64_t nCount = 0, tLast = 0;
  };
  KstStatus ListReceivedCounts(const std::string& guid, std::vector<Count>* out);

  // An event file received from the agent; the events of one agent (all with guid empty),
  // oldest first.
  // An event the store holds already (same agent, name and bytes) is not added again (KST_OK).
  KstStatus AddEvent(const std::string& guid, int64_t now, const std::string& name, const std::string& data);
  KstStatus ListEvents(const std::string& guid, std::vector<SrvEvent>* out);

  // The queue of server packages for an agent, oldest first (at most max).
  KstStatus Enqueue(const std::string& guid, const std::string& type, const std::string& path,
                    int64_t now, uint64_t* id);
  KstStatus ListQueued(const std::string& guid, size_t max, std::vector<SrvQueued>* out);
  // Removes the agent's queued package id; *out gets its type and path (for deletion).
  // KST_E_NOT_FOUND when the id is not the agent's.
  KstStatus Dequeue(const std::string& guid, uint64_t id, SrvQueued* out);
  // Records that the queued package id of `type` was dropped (ListAgents counts them).
  KstStatus AddDropped(const std::string& guid, uint64_t id, const std::string& type, int64_t now);

 private:
  SrvStore() = default;
  KstStatus Exec(const char* sql);
  // The statement for sql, prepared at its first use; null when it cannot be prepared.
  sqlite3_stmt* Prepared(const char* sql);
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_;  // by the address of the SQL text
};
