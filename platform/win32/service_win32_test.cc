// The Windows service calls: a service of the test's own helper program installed, started,
// asked, stopped and removed through the service control manager (of the test run's own
// prefix under Wine); the control signals a process sends another; captured runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/service.h"
#include "platform/svcmgr.h"

namespace {

// The helper's full path: the manager starts it from a folder of its own.
std::wstring HelperPath() {
  std::string p = KST_TEST_SERVICE_HELPER;
  // Each byte becomes one wchar_t, so the path has to be plain ASCII.
  std::wstring w(p.begin(), p.end());
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  wchar_t full[MAX_PATH];
  DWORD n = ::GetFullPathNameW(w.c_str(), MAX_PATH, full, nullptr);
  // On success the count leaves out the terminator; a buffer that is too small gives the size
  // needed, which is at least MAX_PATH, and 0 means failure. In both bad cases the path stays as
  // it was given.
  return n > 0 && n < MAX_PATH ? std::wstring(full) : w;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Waits until the service's status satisfies `want` (at most 30 s); the last status read.
template <class F>
PSvcStatus WaitFor(const std::wstring& name, F want) {
  PSvcStatus s;
  for (int i = 0; i < 3000; ++i) {
    // A failed query counts as "not yet" and is retried. A timeout returns normally too, so
    // callers must check the state again.
    if (pscm_QueryStatus(name, &s) == KST_OK && want(s)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = std::to_string(::GetCurrentProcessId());
    name_ = L"KstSvcTest" + std::wstring(tag_.begin(), tag_.end());
    for (auto [h, what] : {std::pair{&go_, "go"}, {&finish_, "finish"}, {&interrogated_, "interrogated"}})
      h->reset(reinterpret_cast<PHandle::Native>(
          ::CreateEventA(nullptr, TRUE, FALSE, ("Global\\KstSvcTest." + tag_ + "." + what).c_str())));
  }
  void TearDown() override {
    // Whatever the test left: let the helper end and remove its service.
    ::SetEvent(Raw(go_));
    ::SetEvent(Raw(finish_));
    // Waits only if the stop was accepted; after a test that ran to its end the call fails and
    // costs no 30 s.
    if (pscm_Control(name_, PSVC_CONTROL_STOP, nullptr) == KST_OK)
      WaitFor(name_, [](const PSvcStatus& s) { return s.nState == PSVC_STATE_STOPPED; });
    kst_ignore(pscm_Delete(name_), "gone already when the test ran to its end");
  }
  std::string tag_;
  std::wstring name_;
  static HANDLE Raw(const PHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }
  PHandle go_, finish_, interrogated_;
};

TEST_F(ServiceManagerTest, InstallsStartsAsksStopsAndRemovesAService) {
  PScmService c;
  c.szName = name_;
  c.szDisplayName = L"Kestrane test service";
  // The quotes keep a helper path with spaces in one piece.
  c.szCommandLine = L"\"" + HelperPath() + L"\" service " + std::wstring(tag_.begin(), tag_.end());
  c.bAutoStart = false;
  c.bInteractive = false;
  ASSERT_EQ(pscm_Create(c), KST_OK);
  EXPECT_EQ(pscm_Create(c), KST_E_EXISTS);
  EXPECT_EQ(pscm_LastError(), 1073u);

  PSvcStatus s;
  ASSERT_EQ(pscm_QueryStatus(name_, &s), KST_OK);
  EXPECT_EQ(s.nState, PSVC_STATE_STOPPED);
  EXPECT_EQ(pscm_Control(name_, PSVC_CONTROL_STOP, &s), KST_E_FAIL);  // refused: not running
  EXPECT_EQ(pscm_LastError(), 1062u);

  ASSERT_EQ(pscm_Start(name_), KST_OK) << pscm_LastError();
  // Waits for the checkpoint, not the state: the manager itself reports START_PENDING before the
  // helper's first report arrives.
  s = WaitFor(name_, [](const PSvcStatus& x) { return x.nCheckPoint == 1; });
  EXPECT_EQ(s.nState, PSVC_STATE_START_PENDING);
  EXPECT_EQ(s.nWaitHint, 20000u);
  EXPECT_EQ(s.nControlsAccepted, 0u);
  ::SetEvent(Raw(go_));
  s = WaitFor(name_, [](const PSvcStatus& x) { return x.nState == PSVC_STATE_RUNNING; });
  ASSERT_EQ(s.nState, PSVC_STATE_RUNNING);
  EXPECT_EQ(s.nControlsAccepted, PSVC_ACCEPT_STOP);
  EXPECT_EQ(s.nCheckPoint, 0u);

  ASSERT_EQ(pscm_Control(name_, PSVC_CONTROL_INTERROGATE, &s), KST_OK);
  // The manager's OK does not show that the helper handled the control; this event does.
  EXPECT_EQ(::WaitForSingleObject(Raw(interrogated_), 10000), WAIT_OBJECT_0);

  ASSERT_EQ(pscm_Control(name_, PSVC_CONTROL_STOP, &s), KST_OK);
  // finish_ is set only after this state was read, so the poll cannot miss a short stop-pending
  // phase.
  s = WaitFor(name_, [](const PSvcStatus& x) { return x.nState == PSVC_STATE_STOP_PENDING; });
  EXPECT_EQ(s.nState, PSVC_STATE_STOP_PENDING);
  EXPECT_EQ(s.nCheckPoint, 2u);
  EXPECT_EQ(s.nWaitHint, 7000u);
  ::SetEvent(Raw(finish_));
  s = WaitFor(name_, [](const PSvcStatus& x) { return x.nState == PSVC_STATE_STOPPED; });
  EXPECT_EQ(s.nState, PSVC_STATE_STOPPED);
  EXPECT_EQ(s.nWin32ExitCode, 42u);  // and the helper knew a manager ran it

  ASSERT_EQ(pscm_Delete(name_), KST_OK);
  EXPECT_EQ(pscm_QueryStatus(name_, &s), KST_E_NOT_FOUND);
  EXPECT_EQ(pscm_LastError(), 1060u);
  // The service is gone by now, so INVALID_ARG instead of NOT_FOUND shows that the control number
  // is judged first.
  EXPECT_EQ(pscm_Control(name_, 99, nullptr), KST_E_INVALID_ARG);
}

TEST(PsvcDispatcher, RefusesWithoutAManager) {
  EXPECT_FALSE(psvc_HasServiceManager());
  // The text is parsed before the status handle is looked at: this one parses and fails for want
  // of a manager, the next fails in the parser.
  EXPECT_EQ(psvc_Notify("READY=1"), KST_E_FAIL);
  EXPECT_EQ(psvc_Notify("no state"), KST_E_INVALID_ARG);
  std::string out;
  int code = -1;
  ASSERT_EQ(psvc_RunCapture({Narrow(HelperPath()), "dispatch"}, 30000, &out, &code), KST_OK);
  EXPECT_EQ(out, "refused\n");
}

TEST(PsvcSignalWatch, TakesTheControlsSentToThisProcess) {
  // The callback runs on the watch's thread, hence the atomics. They are declared outside the
  // block so that they outlive the watch, whose end joins that thread.
  std::atomic<int> stops{0}, asks{0};
  const int pid = static_cast<int>(::GetCurrentProcessId());
  {
    PSvcSignalWatch w;
    ASSERT_EQ(psvc_StartSignalWatch(
                  [&](uint32_t c) { (c == PSVC_CONTROL_STOP ? stops : asks)++; }, &w),
              KST_OK);
    ASSERT_EQ(psvc_SendStopSignal(pid), KST_OK);
    for (int i = 0; i < 2000 && stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(psvc_SendControl(pid, PSVC_CONTROL_INTERROGATE), KST_OK);
    for (int i = 0; i < 2000 && asks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one call per control: the events are auto-reset, so the wait that wakes the thread
    // also clears the signal.
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(asks.load(), 1);
    EXPECT_EQ(psvc_SendControl(pid, 2), KST_E_INVALID_ARG);
    PSvcSignalWatch second;  // the process's control events are taken
    EXPECT_EQ(psvc_StartSignalWatch([](uint32_t) {}, &second), KST_E_EXISTS);
    // Joins the thread and closes the named events. The refused second watch kept no handle to
    // them, so the names vanish and the next send finds nothing to open.
    psvc_StopSignalWatch(&w);
  }
  // Without a watch nobody takes the control.
  EXPECT_EQ(psvc_SendStopSignal(pid), KST_E_NOT_FOUND);
  EXPECT_EQ(stops.load(), 1);
}

TEST(PsvcRunCapture, CapturesOutputExitCodeAndEndsAtTheDeadline) {
  std::string out;
  int code = -1;
  const std::string helper = Narrow(HelperPath());
  // Spaces, inner quotes and an empty argument must survive being joined into one command line and
  // split again; the empty one is the bare last newline.
  ASSERT_EQ(psvc_RunCapture({helper, "echo", "two words", "a \"quoted\" one", ""}, 30000, &out, &code),
            KST_OK);
  EXPECT_EQ(out, "two words\na \"quoted\" one\n\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(psvc_RunCapture({"C:\\no\\such\\program.exe"}, 1000, &out, &code), KST_E_NOT_FOUND);
  // After 300 ms without the pipe closing, no time is left for the exit wait, so the child is
  // terminated and the call reports the timeout.
  EXPECT_EQ(psvc_RunCapture({helper, "sleep", "20000"}, 300, &out, &code), KST_E_TIMEOUT);
  EXPECT_EQ(psvc_RunCapture({}, 300, &out, &code), KST_E_INVALID_ARG);
}

}  // namespace
