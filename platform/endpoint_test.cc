#include "platform/endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kClass = "KSTSVCMainWndClass";

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kst_ep_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_ = dir_ + "/run";
    ::setenv("KST_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KST_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string sock_path() const { return run_ + "/" + kClass + ".sock"; }
  std::string dir_, run_;
};

TEST_F(EndpointTest, CreateExistsCloseDestroy) {
  EXPECT_FALSE(ep_Exists(kClass));
  EXPECT_EQ(ep_RequestClose(kClass), KST_E_NOT_FOUND);
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  EXPECT_TRUE(ep_Exists(kClass));
  EXPECT_FALSE(ep_Exists("KSTAgent32Class"));
  EndpointHandle second;
  EXPECT_EQ(ep_Create(kClass, &second), KST_E_EXISTS);
  EXPECT_FALSE(second);

  SyncHandle stop;
  ASSERT_EQ(sync_CreateEvent(true, false, &stop), KST_OK);
  SyncObject* objs[] = {stop.get(), ep_CloseEvent(ep.get())};
  EXPECT_EQ(sync_WaitAny(objs, 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
  EXPECT_EQ(sync_WaitAny(objs, 5000), SYNC_WAIT_OBJECT_0 + 1);

  ep.reset();
  EXPECT_FALSE(std::filesystem::exists(sock_path()));
  EXPECT_FALSE(ep_Exists(kClass));
  EXPECT_EQ(ep_RequestClose(kClass), KST_E_NOT_FOUND);
}

TEST_F(EndpointTest, StaleSocketIsReplaced) {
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
}

TEST_F(EndpointTest, ANonSocketFileIsNotReplaced) {
  std::filesystem::create_directories(run_);
  { FILE* f = std::fopen(sock_path().c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EndpointHandle ep;
  EXPECT_EQ(ep_Create(kClass, &ep), KST_E_FAIL);
  EXPECT_TRUE(std::filesystem::is_regular_file(sock_path()));
}

TEST_F(EndpointTest, UnknownAndMalformedRequestsChangeNothing) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  uint8_t answer = 0xFF;
  EXPECT_EQ(ep_SendRequest(kClass, 7, "data", &answer), KST_OK);
  EXPECT_EQ(answer, EP_ANSWER_UNKNOWN);
  EXPECT_EQ(ep_SendRequest(kClass, EP_REQUEST_CLOSE, "x", &answer), KST_OK);  // close takes no payload
  EXPECT_EQ(answer, EP_ANSWER_UNKNOWN);
  EXPECT_EQ(ep_SendRequest(kClass, 1, std::string(EP_MAX_PAYLOAD + 1, 'a'), &answer),
            KST_E_INVALID_ARG);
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

TEST_F(EndpointTest, CloseFromAnotherAccountIsRefused) {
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

TEST_F(EndpointTest, BadClassNamesAreRefused) {
  EndpointHandle ep;
  for (const std::string& name : {std::string(""), std::string("../x"), std::string(150, 'c')}) {
    EXPECT_EQ(ep_Create(name, &ep), KST_E_INVALID_ARG) << name;
    EXPECT_FALSE(ep_Exists(name));
  }
}

}  // namespace
