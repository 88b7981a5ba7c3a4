// Tests of the POSIX registry store: its file, its locking between processes and its
// refusals (an unreadable store, read-only mode, a forked child).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/registry_test_util.h"

namespace {

namespace fs = std::filesystem;

// Adds helper processes to the fixture. Tests that fork do so before touching the store
// themselves, because a child of a process with an open store is refused; the last test relies on
// exactly that.
class RegistryStoreTest : public RegistryTest {
 protected:
  // A process that creates key "Busy" with a value, then holds a write transaction on the
  // store until told to stop (or for holdMs when holdMs > 0). Forked before this process opens
  // the store. Returns the pid; *release is the pipe end whose closing ends the hold.
  pid_t StartWriter(int holdMs, int* release) {
    // The two pipes carry one signal each: a byte on ready says the lock is held, and end of file
    // on stop tells the writer to let go.
    int ready[2], stop[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(stop), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read on stop would never see end
      // of file when the test closes release.
      close(stop[1]);
      RegKey k;
      // Each step fails with its own exit code, 3 to 6, which WaitExit hands to the test.
      if (reg_CreateKey(REG_HKLM, L"Busy", &k) != KST_OK || reg_SetDword(&k, L"n", 1) != KST_OK) _exit(3);
      sqlite3* db = nullptr;
      if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) _exit(4);
      // BEGIN IMMEDIATE takes the write lock at once instead of at the first change. The update
      // sets a name to itself and is rolled back later, so the hold leaves no trace in the data.
      if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE keys SET name=name WHERE id=1;", nullptr, nullptr,
                       nullptr) != SQLITE_OK)
        _exit(5);
      char c = 'r';
      // Sent only after the transaction has begun, so when StartWriter returns the store is
      // already locked.
      if (write(ready[1], &c, 1) != 1) _exit(6);
      if (holdMs > 0) usleep(static_cast<useconds_t>(holdMs) * 1000);
      else while (read(stop[0], &c, 1) > 0) {}
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking forever.
    close(ready[1]);
    close(stop[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "writer did not start";
    close(ready[0]);
    *release = stop[1];
    return pid;
  }

  static int WaitExit(pid_t pid) {
    int status = 0;
    // -1 stands for a failed wait or a death by signal, and cannot be confused with an exit code,
    // which is never negative.
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(RegistryStoreTest, StoreCreatedWithDirectoryOwnerOnlyAndReopened) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"K", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 42), KST_OK);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Naming the same path again still counts as a switch: the connection closes and k, opened
  // before it, stops working.
  reg_SetStorePath(path_);  // a fresh connection on the same file
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_E_INVALID_ARG) << "handle from before the switch";
  RegKey again;
  // Opened as "k" though created as "K", which also checks that names compare without case after a
  // reopen.
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"k", &again), KST_OK);
  EXPECT_EQ(reg_GetDword(&again, L"v", &v), KST_OK);
  EXPECT_EQ(v, 42u);
  reg_SetStorePath("");
  EXPECT_EQ(reg_GetStorePath(), path_) << "KST_REGISTRY not used";
}

std::string ReadAll(const std::string& p) {
  std::string s;
  EXPECT_EQ(pfile_ReadAll(p, &s), KST_OK);
  return s;
}

// The temporary stream is flushed and closed at the end of the statement, so the bytes are in the
// file before the store is opened on it.
void WriteAll(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST_F(RegistryStoreTest, UnreadableStoreIsReportedAndLeftByteForByte) {
  // A real store whose second page (a table's root) is overwritten.
  {
    RegKey k;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
    ASSERT_EQ(reg_SetString(&k, L"v", L"x"), KST_OK);
    reg_SetStorePath(dir_ + "/other.db");  // closes and checkpoints
  }
  std::string real = ReadAll(path_);
  // The loop below overwrites bytes 4096 to 8191. The first 4096 bytes with the database header
  // stay intact, so the damage is not visible from the header alone.
  ASSERT_GE(real.size(), 8192u);
  std::string smashed = real;
  for (size_t i = 4096; i < 8192; ++i) smashed[i] = '\x5a';
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/foreign.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The cases fail at different depths: no database at all, fewer bytes than SQLite's 100-byte
  // header, a good header over a ruined page, and a sound database without the registry's tables.
  const struct { const char* label; std::string bytes; } cases[] = {
      {"text", "this is not a registry\n"},
      {"truncated header", real.substr(0, 60)},
      {"smashed page", smashed},
      {"foreign database", ReadAll(dir_ + "/foreign.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = dir_ + "/case.db";
    // The cases share one file name. A log left by the previous case could otherwise be applied to
    // the new bytes.
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(p + ext);
    WriteAll(p, c.bytes);
    reg_SetStorePath(p);
    RegKey k;
    // Creating is tried first because it is the call most likely to set up a new store over a file
    // it cannot read.
    EXPECT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_E_CORRUPT);
    EXPECT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_E_CORRUPT);
    EXPECT_EQ(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), KST_E_CORRUPT);
    EXPECT_FALSE(reg_LastErrorText().empty());
    // Moving to another store closes the connection, so anything it would write on closing is in
    // the file before the comparison.
    reg_SetStorePath(dir_ + "/other.db");
    EXPECT_EQ(ReadAll(p), c.bytes) << "store was changed";
  }
}

TEST_F(RegistryStoreTest, ReadOnlyModeReadsRefusesWritesAndCreatesNothing) {
  {
    RegKey k;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
    ASSERT_EQ(reg_SetDword(&k, L"v", 7), KST_OK);
    reg_SetStorePath(dir_ + "/other.db");  // closes and checkpoints
  }
  const std::string before = ReadAll(path_);
  // The store is selected again while still in the default mode, but nothing is opened until the
  // next registry call, which comes after read-only mode is set.
  reg_SetStorePath(path_);
  reg_SetReadOnly(true);
  RegKey k;
  uint32_t v = 0;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_OK);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(reg_SetDword(&k, L"v", 8), KST_E_ACCESS_DENIED);
  EXPECT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\B", &k), KST_E_ACCESS_DENIED);
  // Neither the directory nor the file exists; the last check confirms that looking for them did
  // not create the directory.
  reg_SetStorePath(dir_ + "/missing/registry.db");
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE", &k), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_LastErrorText(), "no registry at " + dir_ + "/missing/registry.db");
  // The other store is selected before writing is allowed again, so path_ is not reopened for
  // writing ahead of the byte comparison.
  reg_SetStorePath(dir_ + "/other.db");
  reg_SetReadOnly(false);
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_FALSE(fs::exists(path_ + "-wal")) << "the log is folded back and removed on close";
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(RegistryStoreTest, WriterHeldLongerThanTimeoutGivesBusyAndReadsGoOn) {
  int release = -1;
  // A hold of 0 lasts until release is closed, so the busy results below do not depend on timing.
  pid_t writer = StartWriter(0, &release);
  reg_SetBusyTimeout(200);
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Busy", &k), KST_OK);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_E_BUSY);
  RegKey created;
  EXPECT_EQ(reg_CreateKey(REG_HKLM, L"New", &created), KST_E_BUSY);
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&k, L"n", &v), KST_OK) << "a reader waited for a writer";
  // The writer committed 1 before opening its transaction, and the refused write of 2 must not
  // show.
  EXPECT_EQ(v, 1u);
  close(release);
  // Waiting for the exit ensures that the rollback is done, so the write that follows meets no
  // lock.
  EXPECT_EQ(WaitExit(writer), 0);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_OK);
}

TEST_F(RegistryStoreTest, WriterHeldShorterThanTimeoutIsWaitedOut) {
  int release = -1;
  // The writer lets go by itself after 300 ms, far inside the 10-second time-out, so the write
  // below has to wait and then succeed.
  pid_t writer = StartWriter(300, &release);
  reg_SetBusyTimeout(10000);
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Busy", &k), KST_OK);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_OK);
  // A timed writer does not read this pipe; closing it just frees the descriptor.
  close(release);
  EXPECT_EQ(WaitExit(writer), 0);
}

TEST_F(RegistryStoreTest, SeveralProcessesWriteAtOnceWithoutLoss) {
  constexpr int kProcs = 4, kEach = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // The parent has not opened the store yet, so the children also race to create it, along with
    // the key "Shared".
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        RegKey k;
        std::wstring sub = L"Shared\\P" + std::to_wstring(p);
        if (KstStatus r = reg_CreateKey(REG_HKLM, sub, &k); r != KST_OK) { fprintf(stderr, "%x %s\n", static_cast<uint32_t>(r), reg_LastErrorText().c_str()); _exit(3); }
        if (reg_SetDword(&k, L"v" + std::to_wstring(i), static_cast<uint32_t>(i)) != KST_OK) _exit(4);
        RegKey shared;
        if (reg_CreateKey(REG_HKLM, L"Shared", &shared) != KST_OK) _exit(5);
        // The name joins process and round, such as p2_17, so no two writes share a value and each
        // lost one lowers the final count.
        if (reg_SetDword(&shared, L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i), 1) != KST_OK) _exit(6);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);
  RegKey shared;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Shared", &shared), KST_OK);
  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&shared, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, static_cast<uint32_t>(kProcs));
  // 4 processes times 40 rounds gives 160 values directly under "Shared"; the v values lie in the
  // subkeys and are not counted here.
  EXPECT_EQ(info.nValues, static_cast<uint32_t>(kProcs * kEach));
}

// Writers that write back to back hand the store on: one that waits meanwhile gets its turn
// long before its time-out (polling for the store alone let it starve past it under load).
TEST_F(RegistryStoreTest, AWriterIsNotStarvedByOthersWritingBackToBack) {
  constexpr int kHogs = 3;
  std::vector<pid_t> hogs;
  for (int h = 0; h < kHogs; ++h) {
    pid_t pid = fork();
    if (pid == 0) {
      RegKey k;
      if (reg_CreateKey(REG_HKLM, L"Hog" + std::to_wstring(h), &k) != KST_OK) _exit(3);
      // Each hog writes for 2.5 seconds without a pause, long enough to overlap the waiter's
      // writes, which begin after about 0.3 seconds.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
      for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i)
        if (reg_SetDword(&k, L"n", i) != KST_OK) _exit(4);
      _exit(0);
    }
    hogs.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Set after the forks, so the one-second limit applies to this process and not to the hogs.
  reg_SetBusyTimeout(1000);
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Waiter", &k), KST_OK);
  int busy = 0;
  // Counts the writes that gave up waiting; a single one among the 20 fails the test.
  for (uint32_t i = 0; i < 20; ++i) busy += reg_SetDword(&k, L"n", i) == KST_E_BUSY;
  EXPECT_EQ(busy, 0) << "writes that waited past the time-out while others wrote";
  for (pid_t pid : hogs) EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(RegistryStoreTest, ChildForkedWithStoreOpenIsRefused) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"K", &k), KST_OK);
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t v;
    KstStatus r = reg_GetDword(&k, L"v", &v);
    // Choosing the path again must not lift the refusal: the child still shares the parent's
    // per-process lock state, so the create that follows has to fail too.
    reg_SetStorePath(path_);
    KstStatus r2 = reg_CreateKey(REG_HKLM, L"K2", &k);
    _exit(r == KST_E_FAIL && r2 == KST_E_FAIL ? 0 : 1);
  }
  EXPECT_EQ(WaitExit(pid), 0);
  // The child's attempts and its exit must leave the parent's open handle and connection usable.
  EXPECT_EQ(reg_SetDword(&k, L"v", 1), KST_OK) << "the parent's connection was disturbed";
}

}  // namespace
