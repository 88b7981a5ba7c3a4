// Tests of the POSIX endpoints' socket files: what a dead owner leaves, a file of another kind
// in the way, a half request on the socket, another account's close request; a channel
// listener that leaves the file of one that took its name over.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/endpoint_channel.h"
#include "platform/endpoint_test_util.h"

namespace {

constexpr const char* kClass = "KSTSVCMainWndClass";

class EndpointSocketTest : public RuntimeDirTest {
 protected:
  std::string sock_path() const { return run_ + "/" + kClass + ".sock"; }
};

TEST_F(EndpointSocketTest, StaleSocketIsReplaced) {
  // What an owner that died leaves behind: a bound socket file nobody listens on.
  std::filesystem::create_directories(run_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock_path().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(sock_path()));
  EXPECT_FALSE(ep_Exists(kClass));

  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  EXPECT_TRUE(ep_Exists(kClass));
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
  ep.reset();
  EXPECT_FALSE(std::filesystem::exists(sock_path()));
}

TEST_F(EndpointSocketTest, ANonSocketFileIsNotReplaced) {
  std::filesystem::create_directories(run_);
  { FILE* f = std::fopen(sock_path().c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EndpointHandle ep;
  EXPECT_EQ(ep_Create(kClass, &ep), KST_E_FAIL);
  EXPECT_TRUE(std::filesystem::is_regular_file(sock_path()));
}

TEST_F(EndpointSocketTest, ASilentOrHalfRequestDoesNotStopTheEndpoint) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  // A requester that connects and says nothing, or half a header, must not stop the service.
  {
    EXPECT_TRUE(ep_Exists(kClass));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "\x01\x00", 2, MSG_NOSIGNAL), 2);
    ::close(fd);
  }
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 5000), SYNC_WAIT_OBJECT_0);
}

TEST_F(EndpointSocketTest, CloseFromAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // let "nobody" reach the socket
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    KstStatus s = ep_RequestClose(kClass);
    ::_exit(s == KST_E_ACCESS_DENIED ? 0 : s == KST_E_NOT_FOUND ? 11 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);  // root (the owner here) is heard
}

using PchanSocketTest = RuntimeDirTest;

TEST_F(PchanSocketTest, AListenerLeavesTheFileOfOneThatTookTheNameOver) {
  auto old = std::make_unique<PChanListener>();
  ASSERT_EQ(pchan_Listen("taken", old.get()), KST_OK);
  std::string path = old->path;
  // Another process's listener now owns the name (its file replaced ours).
  ASSERT_EQ(unlink(path.c_str()), 0);
  PChanListener current;
  ASSERT_EQ(pchan_Listen("taken", &current), KST_OK);
  old.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  PChanConn c;
  EXPECT_EQ(pchan_Connect("taken", &c), KST_OK);
}

}  // namespace
