// Tests of the Windows endpoints and channel beyond the portable cases: the hidden window as
// other programs find it, what reaches it from outside, requests from another process and
// from a client whose account cannot be known. The test program is its own second process:
// started with "--kst-child <mode> ..." it does the mode's one job before the test framework
// starts and exits.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/endpoint.h"
#include "platform/endpoint_channel.h"
#include "platform/endpoint_test_util.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace {

// Modes: close CLASS (exit 0 when accepted, 1 refused, 2 not found, 3 other) |
// send NAME (sends frame 6 "hi" and waits for the answer frame; exit 0 when it came).
[[maybe_unused]] const bool g_child = [] {
  if (__argc < 4 || std::strcmp(__argv[1], "--kst-child") != 0) return false;
  const std::string mode = __argv[2];
  if (mode == "close") {
    KstStatus s = ep_RequestClose(__argv[3]);
    std::_Exit(s == KST_OK ? 0 : s == KST_E_ACCESS_DENIED ? 1 : s == KST_E_NOT_FOUND ? 2 : 3);
  }
  if (mode == "send") {
    PChanConn c;
    if (pchan_Connect(__argv[3], &c) != KST_OK) std::_Exit(10);
    if (pchan_Send(c, 6, "hi", 2, 5000) != KST_OK) std::_Exit(11);
    uint32_t n = 0;
    std::string d;
    std::_Exit(pchan_Receive(c, 10000, &n, &d) == KST_OK && n == 7 && d == "ok" ? 0 : 12);
  }
  std::_Exit(97);
}();

constexpr const char* kClass = "KSTSVCMainWndClass";

// A hidden top-level window of the class, or a message-only one where the session has no
// graphics driver (Wine without a display).
HWND find_window(const std::wstring& cls) {
  HWND w = ::FindWindowW(cls.c_str(), nullptr);
  return w ? w : ::FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr);
}

class WinEndpointTest : public RuntimeDirTest {
 protected:
  // The names the backend gives under this test's runtime directory.
  std::wstring prefix() const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : run_) h = (h ^ c) * 1099511628211ull;
    wchar_t hex[17];
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
    hex[16] = L'\0';
    return std::wstring(L"kst-") + hex + L"-";
  }
  std::wstring window_class() const { return prefix() + text_Utf8ToWide(kClass); }
  std::wstring request_pipe() const { return L"\\\\.\\pipe\\kstagent\\endpoint\\" + window_class(); }

  // Opens the endpoint's pipe as a client at the impersonation level given; the endpoint
  // serves one requester at a time, so a busy pipe is waited for.
  HANDLE open_pipe(DWORD sqos) const {
    for (int attempt = 0; attempt < 50; ++attempt) {
      HANDLE h = ::CreateFileW(request_pipe().c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | sqos, nullptr);
      if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return h;
      ::WaitNamedPipeW(request_pipe().c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
  }

  uint32_t run_child(const std::wstring& tail, int* pid = nullptr) {
    PProcess p;
    const std::wstring cmd = pproc_QuoteArgument(text_Utf8ToWide(pproc_ProgramPath())) + L" --kst-child " + tail;
    EXPECT_EQ(pproc_Start(cmd, {}, &p), KST_OK);
    if (pid) *pid = p.nPid;
    EXPECT_EQ(pproc_Wait(p, 30000), KST_OK);
    return p.nExitCode;
  }
};

TEST_F(WinEndpointTest, AHiddenWindowOfTheClassThatIgnoresAWindowClose) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  HWND w = find_window(window_class());
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(::IsWindowVisible(w));
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  EXPECT_EQ(int(pid), pproc_CurrentId());
  // A window message names no sender: a close that way would let any program end the owner.
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(w, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result), 0);
  EXPECT_EQ(find_window(window_class()), w);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 100), SYNC_WAIT_TIMEOUT);
  ep.reset();
  EXPECT_EQ(find_window(window_class()), nullptr);
}

TEST_F(WinEndpointTest, UnderTheDefaultFolderTheClassStandsAsGiven) {
  SetEnv("KST_USER_RUNTIME_DIR", "");
  EndpointHandle ep;
  ASSERT_EQ(ep_Create("KSTAgent32Class", &ep, PrtScope::User), KST_OK);
  EXPECT_NE(find_window(L"KSTAgent32Class"), nullptr);
  EXPECT_TRUE(ep_Exists("KSTAgent32Class", PrtScope::User));
  EXPECT_FALSE(ep_Exists("KSTAgent32Class"));  // the agent's scope has a directory of its own here
  EXPECT_EQ(ep_RequestClose("KSTAgent32Class", PrtScope::User), KST_OK);
}

TEST_F(WinEndpointTest, AnotherProcessOfTheAccountClosesIt) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  EXPECT_EQ(run_child(L"close " + text_Utf8ToWide(kClass)), 0u);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 5000), SYNC_WAIT_OBJECT_0);
  ep.reset();
  EXPECT_EQ(run_child(L"close " + text_Utf8ToWide(kClass)), 2u);
}

// A service's window is on a desktop of its own; its pipe, whose names are one for every
// session, still shows it.
TEST_F(WinEndpointTest, ThePipeAloneShowsAnEndpointOfAnotherDesktop) {
  HANDLE made = ::CreateNamedPipeW(request_pipe().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  PHandle pipe(reinterpret_cast<intptr_t>(made));
  EXPECT_EQ(find_window(window_class()), nullptr);
  EXPECT_TRUE(ep_Exists(kClass));
  EndpointHandle ep;
  EXPECT_EQ(ep_Create(kClass, &ep), KST_E_EXISTS);
  pipe.reset();
  EXPECT_FALSE(ep_Exists(kClass));
}

TEST_F(WinEndpointTest, AHalfRequestChangesNothing) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  {
    PHandle h(reinterpret_cast<intptr_t>(open_pipe(SECURITY_IDENTIFICATION)));
    ASSERT_TRUE(h.valid());
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(h.get()), "\x01\x00", 2, &n, nullptr));
  }
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
}

// A client whose account cannot be told (it hides its token, or is the anonymous account)
// is not the owner's.
TEST_F(WinEndpointTest, ACloseFromAClientOfUnknownAccountIsRefused) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  auto ask = [&](DWORD sqos) {
    PHandle pipe(reinterpret_cast<intptr_t>(open_pipe(sqos)));
    EXPECT_TRUE(pipe.valid());
    HANDLE h = reinterpret_cast<HANDLE>(pipe.get());
    DWORD n = 0;
    unsigned char answer = 0xFF;
    EXPECT_TRUE(::WriteFile(h, "\x01\x00\x00\x00\x00", 5, &n, nullptr));
    EXPECT_TRUE(::ReadFile(h, &answer, 1, &n, nullptr));
    return answer;
  };
  EXPECT_EQ(ask(SECURITY_ANONYMOUS), EP_ANSWER_REFUSED);
  unsigned char asAnonymous = 0xFF;
  std::thread([&] {
    ASSERT_TRUE(::ImpersonateAnonymousToken(::GetCurrentThread()));
    asAnonymous = ask(SECURITY_IMPERSONATION);
    ::RevertToSelf();
  }).join();
  EXPECT_EQ(asAnonymous, EP_ANSWER_REFUSED);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 0), SYNC_WAIT_TIMEOUT);
}

TEST_F(WinEndpointTest, AChannelPeerInAnotherProcessIsThatProcessOfTheAccount) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("uichan", &l), KST_OK);
  PProcess p;
  const std::wstring cmd = pproc_QuoteArgument(text_Utf8ToWide(pproc_ProgramPath())) + L" --kst-child send uichan";
  ASSERT_EQ(pproc_Start(cmd, {}, &p), KST_OK);
  PChanConn server;
  PChanPeer peer;
  ASSERT_EQ(pchan_Accept(l, 20000, &server, &peer), KST_OK);
  EXPECT_EQ(peer.nPid, p.nPid);
  EXPECT_EQ(peer.nUid, pchan_CurrentUid());
  PChanPeer again;
  ASSERT_EQ(pchan_GetPeer(server, &again), KST_OK);
  EXPECT_EQ(again.nPid, p.nPid);
  uint32_t n = 0;
  std::string d;
  ASSERT_EQ(pchan_Receive(server, 10000, &n, &d), KST_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(d, "hi");
  ASSERT_EQ(pchan_Send(server, 7, "ok", 2, 5000), KST_OK);
  ASSERT_EQ(pproc_Wait(p, 20000), KST_OK);
  EXPECT_EQ(p.nExitCode, 0u);
}

}  // namespace
