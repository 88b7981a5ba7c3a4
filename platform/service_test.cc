/*
 * Runs the notify calls, the dispatcher, the signal watch and the program runner against real
 * sockets, signals and child processes. NOTIFY_SOCKET is shared by the whole process, so the tests
 * that depend on it set or unset it themselves and unset it at the end. The signals go to the test
 * process itself, which survives them only because the dispatcher or watch is already running.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

// mkdtemp fills in the X's in place, so the template must be a writable array. Failure gives an
// empty string.
std::string TempDir() {
  char tmpl[] = "/tmp/psvc_test_XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

TEST(PsvcNotify, ReachesTheListenerOnlyWhenTheSocketIsSet) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  PSvcNotifyListener l;
  ASSERT_EQ(psvc_NotifyListen(dir + "/notify", &l), KST_OK);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(psvc_HasServiceManager());
  EXPECT_EQ(psvc_Notify("READY=1"), KST_E_FAIL);
  setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
  EXPECT_TRUE(psvc_HasServiceManager());
  ASSERT_EQ(psvc_Notify("READY=1\nSTATUS=running"), KST_OK);
  std::string got;
  ASSERT_EQ(psvc_NotifyReceive(l, 2000, &got), KST_OK);
  EXPECT_EQ(got, "READY=1\nSTATUS=running");
  // One notification is one datagram, already taken above, so a second receive must time out.
  EXPECT_EQ(psvc_NotifyReceive(l, 20, &got), KST_E_TIMEOUT);
  unsetenv("NOTIFY_SOCKET");
  std::filesystem::remove_all(dir);
}

TEST(PsvcDispatcher, RefusesWithoutAManagerAndHandsSignalsToTheHandler) {
  unsetenv("NOTIFY_SOCKET");
  bool ran = false;
  EXPECT_EQ(psvc_RunDispatcher([&] { ran = true; }, nullptr), KST_E_FAIL);
  EXPECT_FALSE(ran);

  std::string dir = TempDir();
  PSvcNotifyListener l;
  ASSERT_EQ(psvc_NotifyListen(dir + "/notify", &l), KST_OK);
  setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
  std::atomic<uint32_t> control{0};
  std::atomic<bool> stop{false};
  KstStatus r = psvc_RunDispatcher(
      [&] {
        // SIGTERM follows only after the handler has seen SIGHUP, so each control is observed
        // separately. The handler runs on another thread than this function, hence the atomics.
        kill(getpid(), SIGHUP);
        while (control.load() != PSVC_CONTROL_INTERROGATE) usleep(1000);
        kill(getpid(), SIGTERM);
        while (!stop) usleep(1000);
      },
      [&](uint32_t c) {
        if (c == PSVC_CONTROL_STOP) stop = true;
        else control = c;
      });
  EXPECT_EQ(r, KST_OK);
  EXPECT_TRUE(stop);
  unsetenv("NOTIFY_SOCKET");
  std::filesystem::remove_all(dir);
}

TEST(PsvcSignalWatch, TurnsSigtermIntoTheStopControl) {
  std::atomic<int> stops{0};
  PSvcSignalWatch w;
  ASSERT_EQ(psvc_StartSignalWatch([&](uint32_t c) { stops += c == PSVC_CONTROL_STOP; }, &w), KST_OK);
  kill(getpid(), SIGTERM);
  // Delivery is asynchronous, so this polls for about two seconds at least before giving up.
  for (int i = 0; i < 2000 && stops == 0; ++i) usleep(1000);
  EXPECT_EQ(stops.load(), 1);
  psvc_StopSignalWatch(&w);
}

TEST(PsvcRunCapture, CapturesOutputAndExitCode) {
  std::string out;
  int code = -1;
  // A non-zero exit status is still KST_OK: the status says whether the program ran, and code
  // carries its 3.
  ASSERT_EQ(psvc_RunCapture({"sh", "-c", "echo ActiveState=inactive; exit 3"}, 5000, &out, &code),
            KST_OK);
  EXPECT_EQ(out, "ActiveState=inactive\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(psvc_RunCapture({"/nonexistent/prog"}, 1000, &out, &code), KST_E_NOT_FOUND);
  EXPECT_EQ(psvc_RunCapture({"sleep", "5"}, 100, &out, &code), KST_E_TIMEOUT);
}

}  // namespace
