// Tests of the POSIX named objects: their files in the runtime directory, the user scope, and
// objects shared with forked processes and other accounts.
#include "platform/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/instance.h"
#include "platform/runtime_dir.h"
#include "platform/sync_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs fn in a forked child; returns its exit code (or -1 when it did not exit normally).
// The child's result is its exit code: no gtest assertions there.
pid_t spawn_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}
int join_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SyncTest, RuntimeDirectoryComesFromTheEnvironment) {
  std::string dir;
  ASSERT_EQ(prt_GetRuntimeDir(&dir), KST_OK);
  EXPECT_EQ(dir, dir_ + "/run");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  SyncHandle h;
  ASSERT_EQ(sync_CreateNamedMutex("Probe", false, &h), KST_OK);
  EXPECT_TRUE(std::filesystem::exists(dir + "/Probe.lock"));
}

// A program of the desktop user keeps its named objects in the user's own folder, apart from
// the agent's: the setting, then XDG_RUNTIME_DIR, then (root only) the agent's directory.
TEST_F(SyncTest, TheUserScopeHasItsOwnPrivateFolder) {
  struct Case {
    const char* user;  // KST_USER_RUNTIME_DIR below dir_, or null
    const char* xdg;   // XDG_RUNTIME_DIR below dir_, or null
    std::string want;
  } cases[] = {{"/mine", "/xdg", dir_ + "/mine"}, {nullptr, "/xdg", dir_ + "/xdg/kstagent"}};
  const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = savedXdg ? savedXdg : "";
  for (const auto& c : cases) {
    if (c.user) ::setenv("KST_USER_RUNTIME_DIR", (dir_ + c.user).c_str(), 1);
    else ::unsetenv("KST_USER_RUNTIME_DIR");
    std::filesystem::create_directories(dir_ + c.xdg);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + c.xdg).c_str(), 1);
    std::string got;
    ASSERT_EQ(prt_GetScopeDir(PrtScope::User, &got), KST_OK);
    EXPECT_EQ(got, c.want);
    struct stat st;
    ASSERT_EQ(::stat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << got;
    PInstanceLockPtr mine, again;
    ASSERT_EQ(pinst_Acquire("KSTAgent32Mutex", &mine, PrtScope::User), KST_OK);
    EXPECT_TRUE(std::filesystem::exists(got + "/KSTAgent32Mutex.instance"));
    EXPECT_EQ(pinst_Acquire("KSTAgent32Mutex", &again, PrtScope::Agent), KST_OK)
        << "the agent's folder holds its own lock of that name";
    EndpointHandle ep;
    ASSERT_EQ(ep_Create("KSTAgent32Class", &ep, PrtScope::User), KST_OK);
    EXPECT_TRUE(ep_Exists("KSTAgent32Class", PrtScope::User));
    EXPECT_FALSE(ep_Exists("KSTAgent32Class"));
  }
  ::unsetenv("KST_USER_RUNTIME_DIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string got;
  if (::geteuid() == 0) {
    ASSERT_EQ(prt_GetScopeDir(PrtScope::User, &got), KST_OK);
    EXPECT_EQ(got, dir_ + "/run");
  } else {
    EXPECT_EQ(prt_GetScopeDir(PrtScope::User, &got), KST_E_NOT_FOUND);
  }
  if (savedXdg) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST_F(SyncTest, NamedSemaphoreMaximumHoldsAcrossProcesses) {
  SyncHandle sem;
  bool existed = true;
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 3, &sem, &existed), KST_OK);
  EXPECT_FALSE(existed);
  pid_t child = spawn_child([] {
    SyncHandle h;
    if (sync_OpenNamedSemaphore("KstEventTrigger", &h) != KST_OK) return 10;
    uint32_t prev = 0;
    if (sync_ReleaseSemaphore(h.get(), 2, &prev) != KST_OK || prev != 0) return 11;
    if (sync_ReleaseSemaphore(h.get(), 2) != KST_E_TOO_MANY_POSTS) return 12;
    bool ex = false;
    SyncHandle h2;  // a second creator opens the same one and keeps its maximum
    if (sync_CreateNamedSemaphore("KstEventTrigger", 0, 100, &h2, &ex) != KST_OK || !ex) return 13;
    if (sync_ReleaseSemaphore(h2.get(), 1) != KST_OK) return 14;
    if (sync_ReleaseSemaphore(h2.get(), 1) != KST_E_TOO_MANY_POSTS) return 15;
    return 0;
  });
  EXPECT_EQ(join_child(child), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_OBJECT_0) << i;
  EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_TIMEOUT);

  // A waiter in another process is woken by a release here.
  child = spawn_child([] {
    SyncHandle h;
    if (sync_OpenNamedSemaphore("KstEventTrigger", &h) != KST_OK) return 10;
    return sync_Wait(h.get(), 10000) == SYNC_WAIT_OBJECT_0 ? 0 : 11;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sync_ReleaseSemaphore(sem.get()), KST_OK);
  EXPECT_EQ(join_child(child), 0);

}

// An event producer keeps its handle while the agent restarts: its post reaches the new agent.
TEST_F(SyncTest, AProducerKeepsReachingTheOwnerAcrossItsRestarts) {
  SyncHandle owner, producer;
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &owner), KST_OK);
  ASSERT_EQ(sync_OpenNamedSemaphore("KstEventTrigger", &producer), KST_OK);
  owner.reset();  // the agent stops
  pid_t next = spawn_child([] {  // and a new agent starts
    SyncHandle h;
    if (sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &h) != KST_OK) return 10;
    return sync_Wait(h.get(), 10000) == SYNC_WAIT_OBJECT_0 ? 0 : 11;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sync_ReleaseSemaphore(producer.get()), KST_OK);
  EXPECT_EQ(join_child(next), 0) << "the post went to an orphan";
}

// Another account may use the names (post to the trigger) but can hold none of the owner's
// locks: the owner still makes its endpoint, mutex, semaphore and instance lock at once.
TEST_F(SyncTest, AnotherAccountCannotHoldTheOwnersNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string run;
  ASSERT_EQ(prt_GetRuntimeDir(&run), KST_OK);
  {  // the owner's first run leaves its files
    EndpointHandle ep;
    ASSERT_EQ(ep_Create("KSTSVCMainWndClass", &ep), KST_OK);
    SyncHandle mx, sem;
    ASSERT_EQ(sync_CreateNamedMutex("KstMutex", true, &mx), KST_OK);
    ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 10, &sem), KST_OK);
    PInstanceLockPtr inst;
    ASSERT_EQ(pinst_Acquire("kstsvc", &inst), KST_OK);
  }
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    std::vector<int> held;
    for (const char* f : {"KSTSVCMainWndClass.sock.lock", "KstMutex.lock", "KstEventTrigger.sem.lock",
                          "KstEventTrigger.sem", "kstsvc.instance"}) {
      int fd = ::open((run + "/" + f).c_str(), O_RDONLY);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
    }
    SyncHandle trigger;  // still a producer
    int rc = sync_OpenNamedSemaphore("KstEventTrigger", &trigger) == KST_OK &&
                     sync_ReleaseSemaphore(trigger.get()) == KST_OK ? 0 : 21;
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(22);
    (void)!::read(done[0], &c, 1);
    ::_exit(rc);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EndpointHandle ep;
  EXPECT_EQ(ep_Create("KSTSVCMainWndClass", &ep), KST_OK);
  SyncHandle mx, sem;
  ASSERT_EQ(sync_CreateNamedMutex("KstMutex", true, &mx), KST_OK);
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK) << "the mutex was not owned";
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 10, &sem), KST_OK);
  EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_OBJECT_0) << "the other account's post was lost";
  PInstanceLockPtr inst;
  EXPECT_EQ(pinst_Acquire("kstsvc", &inst), KST_OK);
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  EXPECT_EQ(join_child(other), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(SyncTest, NamedEventsAcrossProcesses) {
  SyncHandle autoEv;
  ASSERT_EQ(sync_CreateNamedEvent("QRVAgentLoadPluginEvent", false, false, &autoEv), KST_OK);
  SyncHandle manualEv;
  ASSERT_EQ(sync_CreateNamedEvent("QRVAgentDialUpDetectedEvent", true, false, &manualEv), KST_OK);
  SyncHandle mismatch;
  EXPECT_EQ(sync_CreateNamedEvent("QRVAgentLoadPluginEvent", true, false, &mismatch),
            KST_E_INVALID_ARG);

  // The other process sets the auto-reset event twice: that is still one wake-up.
  pid_t child = spawn_child([] {
    SyncHandle a, m;
    bool ex = false;
    if (sync_CreateNamedEvent("QRVAgentLoadPluginEvent", false, false, &a, &ex) != KST_OK || !ex) return 10;
    if (sync_OpenNamedEvent("QRVAgentDialUpDetectedEvent", &m) != KST_OK) return 11;
    if (sync_SetEvent(a.get()) != KST_OK || sync_SetEvent(a.get()) != KST_OK) return 12;
    if (sync_SetEvent(m.get()) != KST_OK) return 13;
    return 0;
  });
  EXPECT_EQ(join_child(child), 0);
  EXPECT_EQ(sync_Wait(autoEv.get(), 5000), SYNC_WAIT_OBJECT_0);
  EXPECT_EQ(sync_Wait(autoEv.get(), 0), SYNC_WAIT_TIMEOUT);
  // Manual reset: every wait sees it until it is reset.
  EXPECT_EQ(sync_Wait(manualEv.get(), 5000), SYNC_WAIT_OBJECT_0);
  EXPECT_EQ(sync_Wait(manualEv.get(), 0), SYNC_WAIT_OBJECT_0);
  ASSERT_EQ(sync_ResetEvent(manualEv.get()), KST_OK);
  EXPECT_EQ(sync_Wait(manualEv.get(), 0), SYNC_WAIT_TIMEOUT);
}

TEST_F(SyncTest, NamedMutexExcludesOtherProcessesAndIsFreedWhenOwnerDies) {
  SyncHandle mx;
  bool existed = true;
  ASSERT_EQ(sync_CreateNamedMutex("KSTEVTINFMUTEX", true, &mx, &existed), KST_OK);
  EXPECT_FALSE(existed);
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = spawn_child([&] {
    ::close(toChild[1]);
    ::close(toParent[0]);
    char c = 0;
    SyncHandle h;
    bool ex = false;
    if (sync_CreateNamedMutex("KSTEVTINFMUTEX", true, &h, &ex) != KST_OK || !ex) return 10;
    if (sync_Wait(h.get(), 50) != SYNC_WAIT_TIMEOUT) return 11;  // the parent holds it
    if (::write(toParent[1], "r", 1) != 1 || ::read(toChild[0], &c, 1) != 1) return 12;
    if (sync_Wait(h.get(), 10000) != SYNC_WAIT_OBJECT_0) return 13;
    if (::write(toParent[1], "o", 1) != 1 || ::read(toChild[0], &c, 1) != 1) return 14;
    return 0;  // dies owning it
  });
  ::close(toChild[0]);  // so that a child that ends early gives end-of-file, not a hang
  ::close(toParent[1]);
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);  // the child owns it now
  EXPECT_EQ(sync_Wait(mx.get(), 0), SYNC_WAIT_TIMEOUT);
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  EXPECT_EQ(join_child(child), 0);
  EXPECT_EQ(sync_Wait(mx.get(), 10000), SYNC_WAIT_OBJECT_0);
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK);
  ::close(toChild[1]);
  ::close(toParent[0]);
}

TEST_F(SyncTest, WaitAnyMixesInProcessAndNamedObjects) {
  SyncHandle stop = make_event(true, false);
  SyncHandle trigger;
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &trigger), KST_OK);
  SyncObject* objs[] = {stop.get(), trigger.get()};
  pid_t child = spawn_child([] {
    SyncHandle h;
    if (sync_OpenNamedSemaphore("KstEventTrigger", &h) != KST_OK) return 10;
    return sync_ReleaseSemaphore(h.get()) == KST_OK ? 0 : 11;
  });
  EXPECT_EQ(sync_WaitAny(objs, 10000), SYNC_WAIT_OBJECT_0 + 1);
  EXPECT_EQ(join_child(child), 0);
  // An in-process set wakes the same kind of wait at once (no waiting out a long time-out).
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sync_SetEvent(stop.get()), KST_OK);
  });
  EXPECT_EQ(sync_WaitAny(objs, 10000), SYNC_WAIT_OBJECT_0);
  t.join();
}

}  // namespace
