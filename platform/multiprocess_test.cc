// Two processes at once, as the service and a program that writes event files meet: both
// update one registry value under the named mutex, the writer releases the trigger semaphore
// for each update and at the end asks the service's endpoint to close.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

constexpr int kUpdates = 200;  // per process
constexpr const wchar_t* kKey = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* kValue = L"SharedCounter";

// One read-modify-write of the shared counter under the named mutex; false on any failure.
bool increment_counter(SyncObject* mutex) {
  if (sync_Wait(mutex, 10000) != SYNC_WAIT_OBJECT_0) return false;
  RegKey key;
  bool ok = reg_CreateKey(REG_HKLM, kKey, &key) == KST_OK;
  uint32_t v = 0;
  if (ok) {
    KstStatus s = reg_GetDword(&key, kValue, &v);
    ok = s == KST_OK || s == KST_E_NOT_FOUND;
  }
  // Work done while holding the mutex (an event writer picks a name, renames a file): it
  // widens the window in which an update of the other process would be lost without it.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  ok = ok && reg_SetDword(&key, kValue, v + 1) == KST_OK;
  return sync_ReleaseMutex(mutex) == KST_OK && ok;
}

// The event writer: its own handles, opened by name.
int writer_process() {
  for (int i = 0; i < 1000 && !ep_Exists("KSTSVCMainWndClass"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SyncHandle mutex, trigger;
  if (sync_CreateNamedMutex("KSTEVTINFMUTEX", false, &mutex) != KST_OK) return 10;
  if (sync_OpenNamedSemaphore("KstEventTrigger", &trigger) != KST_OK) return 11;
  for (int i = 0; i < kUpdates; ++i) {
    if (!increment_counter(mutex.get())) return 12;
    if (sync_ReleaseSemaphore(trigger.get()) != KST_OK) return 13;
  }
  return ep_RequestClose("KSTSVCMainWndClass") == KST_OK ? 0 : 14;
}

TEST(MultiProcessTest, ServiceAndEventWriterShareRegistryMutexSemaphoreAndEndpoint) {
  char tmpl[] = "/tmp/kst_mp_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::setenv("KST_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ::setenv("KST_REGISTRY", (dir + "/registry.db").c_str(), 1);

  SyncHandle mutex, trigger;
  ASSERT_EQ(sync_CreateNamedMutex("KSTEVTINFMUTEX", false, &mutex), KST_OK);
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &trigger), KST_OK);
  // The registry is first used after the fork, so each process opens its own store connection.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(writer_process());
  ASSERT_GT(pid, 0);
  bool bOwnUpdatesOk = true;
  std::thread updater([&] {
    for (int i = 0; i < kUpdates && bOwnUpdatesOk; ++i) bOwnUpdatesOk = increment_counter(mutex.get());
  });
  EndpointHandle ep;  // the writer starts once this exists, so both update at the same time
  EXPECT_EQ(ep_Create("KSTSVCMainWndClass", &ep), KST_OK);
  if (!ep) {
    updater.join();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "no endpoint";
  }
  // The service's loop: count triggers until the close request arrives.
  int nTriggers = 0;
  SyncObject* objs[] = {ep_CloseEvent(ep.get()), trigger.get()};
  for (;;) {
    uint32_t r = sync_WaitAny(objs, 30000);
    if (r != SYNC_WAIT_OBJECT_0 + 1) {
      EXPECT_EQ(r, SYNC_WAIT_OBJECT_0) << "neither a trigger nor the close request in 30 s";
      break;
    }
    ++nTriggers;
  }
  updater.join();
  while (sync_Wait(trigger.get(), 0) == SYNC_WAIT_OBJECT_0) ++nTriggers;  // none may be lost

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(bOwnUpdatesOk);
  EXPECT_EQ(nTriggers, kUpdates);
  RegKey key;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, kKey, &key), KST_OK);
  uint32_t v = 0;
  ASSERT_EQ(reg_GetDword(&key, kValue, &v), KST_OK);
  EXPECT_EQ(v, 2u * kUpdates);  // no update lost: the mutex excluded the other process

  ep.reset();
  trigger.reset();
  mutex.reset();
  ::unsetenv("KST_RUNTIME_DIR");
  ::unsetenv("KST_REGISTRY");
  std::filesystem::remove_all(dir);
}

}  // namespace
