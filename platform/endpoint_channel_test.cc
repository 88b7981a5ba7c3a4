#include "platform/endpoint_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

class PchanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pchan_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KST_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PchanTest, FramesTravelBothWaysWithThePeersAccount) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("chan", &l), KST_OK);
  PChanConn client, server;
  ASSERT_EQ(pchan_Connect("chan", &client), KST_OK);
  PChanPeer peer;
  ASSERT_EQ(pchan_Accept(l, 2000, &server, &peer), KST_OK);
  EXPECT_EQ(peer.nUid, pchan_CurrentUid());
  EXPECT_EQ(peer.nPid, getpid());

  std::string big(PCHAN_MAX_DATA, 'q');
  ASSERT_EQ(pchan_Send(client, 11, "SW", 2, 1000), KST_OK);
  ASSERT_EQ(pchan_Send(client, 5, big.data(), PCHAN_MAX_DATA, 1000), KST_OK);
  EXPECT_EQ(pchan_Send(client, 5, big.data(), PCHAN_MAX_DATA + 1, 1000), KST_E_INVALID_ARG);
  uint32_t n = 0;
  std::string d;
  ASSERT_EQ(pchan_Receive(server, 1000, &n, &d), KST_OK);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(d, "SW");
  ASSERT_EQ(pchan_Receive(server, 1000, &n, &d), KST_OK);
  EXPECT_EQ(d, big);
  EXPECT_EQ(pchan_Receive(server, 20, &n, &d), KST_E_TIMEOUT);
  ASSERT_EQ(pchan_Send(server, 0, nullptr, 0, 1000), KST_OK);
  ASSERT_EQ(pchan_Receive(client, 1000, &n, &d), KST_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(d.empty());
  client = PChanConn();
  EXPECT_EQ(pchan_Receive(server, 1000, &n, &d), KST_E_NOT_FOUND);
  // The name stays taken while the listener accepts.
  PChanListener second;
  EXPECT_EQ(pchan_Listen("chan", &second), KST_E_EXISTS);
}

TEST_F(PchanTest, AStaleSocketFileIsReplacedAndAClosedListenerRefuses) {
  {
    PChanListener l;
    ASSERT_EQ(pchan_Listen("stale", &l), KST_OK);
    l.h.reset();  // as if the process died: the file stays, nobody accepts
  }
  PChanListener l;
  ASSERT_EQ(pchan_Listen("stale", &l), KST_OK);
  l = PChanListener();
  PChanConn c;
  EXPECT_EQ(pchan_Connect("stale", &c), KST_E_NOT_FOUND);
  EXPECT_EQ(pchan_Listen("bad/name", &l), KST_E_INVALID_ARG);
}

TEST_F(PchanTest, AListenerLeavesTheFileOfOneThatTookTheNameOver) {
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

TEST_F(PchanTest, OversizeOrCutFramesAreCorrupt) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("bad", &l), KST_OK);
  struct Case {
    std::string bytes;
  } cases[] = {
      // magic, number 1, size 10001
      {std::string("\x31\x53\x43\x4B\x01\x00\x00\x00\x11\x27\x00\x00", 12)},
      // wrong magic
      {std::string("XXXX\x01\x00\x00\x00\x00\x00\x00\x00", 12)},
      // a header that promises 4 bytes, then the writer closes
      {std::string("\x31\x53\x43\x4B\x01\x00\x00\x00\x04\x00\x00\x00" "ab", 14)},
  };
  for (const auto& c : cases) {
    PChanConn client, server;
    ASSERT_EQ(pchan_Connect("bad", &client), KST_OK);
    ASSERT_EQ(pchan_Accept(l, 1000, &server, nullptr), KST_OK);
    ASSERT_EQ(send(static_cast<int>(client.h.get()), c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
    client = PChanConn();
    uint32_t n = 0;
    std::string d;
    EXPECT_EQ(pchan_Receive(server, 1000, &n, &d), KST_E_CORRUPT);
  }
}

TEST_F(PchanTest, ShutdownWakesASenderStuckOnAFullPeerAndAWaitingReader) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("shut", &l), KST_OK);
  PChanConn client, server;
  ASSERT_EQ(pchan_Connect("shut", &client), KST_OK);
  ASSERT_EQ(pchan_Accept(l, 2000, &server, nullptr), KST_OK);
  std::string big(PCHAN_MAX_DATA, 'f');
  while (pchan_Send(server, 1, big.data(), PCHAN_MAX_DATA, 0) == KST_OK) {
  }
  // The client never reads: without the shutdown both threads would wait out their minute.
  KstStatus sent = KST_OK, got = KST_OK;
  std::thread sender([&] { sent = pchan_Send(server, 2, big.data(), PCHAN_MAX_DATA, 60000); });
  std::thread reader([&] {
    uint32_t n = 0;
    std::string d;
    got = pchan_Receive(server, 60000, &n, &d);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pchan_Shutdown(server);
  sender.join();
  reader.join();
  EXPECT_NE(sent, KST_OK);
  EXPECT_NE(sent, KST_E_TIMEOUT);
  EXPECT_EQ(got, KST_E_NOT_FOUND);
  EXPECT_NE(pchan_Send(server, 3, "x", 1, 1000), KST_OK);
}

}  // namespace
