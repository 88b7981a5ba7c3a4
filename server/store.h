// The reference server's store: one SQLite file (DIR/kstserver.db) with the registered agents,
// the packages received from them and the packages queued for them. Safe for several
// processes (the server and its command-line verbs) at once: every write is one statement
// that waits out a busy file (WAL journal, busy time-out). One Store object may be used from any thread (it serialises itself).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"

struct sqlite3;

struct SrvAgent {
  std::string sGuid;
  std::vector<uint8_t> publicKey;  // DER
  int64_t tFirst = 0, tLast = 0;   // first and last contact (seconds since 1970)
  std::string sLastAddress;        // peer address of the last exchange
};

struct SrvQueued {
  uint64_t nId = 0;
  std::string sType;
  std::string sPath;  // the signed package file
  int nHeadSent = 0;  // answers it opened that were not acknowledged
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

  // A package received from an agent, filed under dir; the id is the received row's.
  KstStatus AddReceived(const std::string& guid, const std::string& type, const std::string& dir,
                        int64_t now, uint64_t* id);
  KstStatus CountReceived(const std::string& guid, const std::string& type, int64_t* out);

  // The queue of server packages for an agent, oldest first (at most max).
  KstStatus Enqueue(const std::string& guid, const std::string& type, const std::string& path,
                    int64_t now, uint64_t* id);
  KstStatus ListQueued(const std::string& guid, size_t max, std::vector<SrvQueued>* out);
  // Removes the agent's queued package id; its path is returned for deletion (empty when the
  // id was not the agent's).
  KstStatus Dequeue(const std::string& guid, uint64_t id, std::string* path);
  // Counts one more answer that the queued package id opened (nHeadSent).
  KstStatus CountHeadSent(const std::string& guid, uint64_t id);

 private:
  SrvStore() = default;
  KstStatus Exec(const char* sql);
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};
