// Tests of platform/endpoint_channel.h that hold on every backend.
#include "platform/endpoint_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/endpoint_test_util.h"
#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/socket.h>
#endif

namespace {

using PchanTest = RuntimeDirTest;

// Bytes written on a connection as they stand, past the framing.
bool raw_write(PChanConn& c, const std::string& bytes) {
#if defined(_WIN32)
  HANDLE h = reinterpret_cast<HANDLE>(c.h.get());
  // Manual-reset, because a wait would consume an auto-reset event and a later GetOverlappedResult
  // could then hang.
  PHandle event(reinterpret_cast<intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(event.get());
  DWORD n = 0;
  // An overlapped write either finishes at once or reports ERROR_IO_PENDING, which is no failure:
  // the second half then waits for the end.
  BOOL ok = ::WriteFile(h, bytes.data(), DWORD(bytes.size()), nullptr, &ov) ||
            (::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(h, &ov, &n, TRUE));
  // WriteFile was given no place for the count, so it is fetched here for both outcomes.
  if (ok) ::GetOverlappedResult(h, &ov, &n, TRUE);
  return ok && n == bytes.size();
#else
  // A short write counts as a failure, as does -1, since a cut test frame would check something
  // else.
  return send(static_cast<int>(c.h.get()), bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
#endif
}

TEST_F(PchanTest, FramesTravelBothWaysWithThePeersAccount) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("chan", &l), KST_OK);
  PChanConn client, server;
  // The connection succeeds before anyone accepts it, which lets one thread play both ends.
  ASSERT_EQ(pchan_Connect("chan", &client), KST_OK);
  PChanPeer peer;
  ASSERT_EQ(pchan_Accept(l, 2000, &server, &peer), KST_OK);
  EXPECT_EQ(peer.nUid, pchan_CurrentUid());
  EXPECT_EQ(peer.nPid, pproc_CurrentId());

  std::string big(PCHAN_MAX_DATA, 'q');
  // Both frames are sent before either is read, so the receiver must split them by their size
  // fields, and the system has to buffer them meanwhile.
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
  // Also shows that the refused frame of 10001 bytes put nothing on the wire: after the two good
  // frames the stream is empty.
  EXPECT_EQ(pchan_Receive(server, 20, &n, &d), KST_E_TIMEOUT);
  // A null pointer is valid with size 0; the frame still arrives, with its number and no data.
  ASSERT_EQ(pchan_Send(server, 0, nullptr, 0, 1000), KST_OK);
  ASSERT_EQ(pchan_Receive(client, 1000, &n, &d), KST_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(d.empty());
  // Dropping the client between two frames is an orderly close, so the server gets KST_E_NOT_FOUND
  // and not KST_E_CORRUPT.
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
  // The listener is empty by now, so the refusal can come only from the slash in the name.
  EXPECT_EQ(pchan_Listen("bad/name", &l), KST_E_INVALID_ARG);
}

TEST_F(PchanTest, OversizeOrCutFramesAreCorrupt) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("bad", &l), KST_OK);
  // The lengths are given because the bytes contain zeros, at which a plain literal would end. The
  // size field is little-endian: 11 27 00 00 is 0x2711, or 10001, one over the limit. "ab" stands
  // in its own literal because a hex escape would take both letters as further digits.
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
    // Each case gets its own connection, since a bad frame leaves no known place where the next
    // one starts.
    PChanConn client, server;
    ASSERT_EQ(pchan_Connect("bad", &client), KST_OK);
    ASSERT_EQ(pchan_Accept(l, 1000, &server, nullptr), KST_OK);
    ASSERT_TRUE(raw_write(client, c.bytes));
    // Bytes already written still arrive after the close. In the last case it is the close that
    // cuts the frame; without it the receiver would go on waiting for the two missing bytes.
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
  // With a time-out of 0 the loop ends at the first send that cannot go out at once, which leaves
  // the buffers full. The last frame may be cut, which does no harm as the client never reads.
  while (pchan_Send(server, 1, big.data(), PCHAN_MAX_DATA, 0) == KST_OK) {
  }
  // The client never reads: without the shutdown both threads would wait out their minute.
  KstStatus sent = KST_OK, got = KST_OK;
  // One sender and one reader is the most a connection allows at a time.
  std::thread sender([&] { sent = pchan_Send(server, 2, big.data(), PCHAN_MAX_DATA, 60000); });
  std::thread reader([&] {
    uint32_t n = 0;
    std::string d;
    got = pchan_Receive(server, 60000, &n, &d);
  });
  // Gives both threads time to start waiting. If one is late, its call fails on the connection
  // already shut down, so the checks hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pchan_Shutdown(server);
  // The threads write sent and got through references, so both must be joined before the values
  // are read.
  sender.join();
  reader.join();
  EXPECT_NE(sent, KST_OK);
  // A time-out here would mean that the minute ran out and the shutdown woke nobody.
  EXPECT_NE(sent, KST_E_TIMEOUT);
  EXPECT_EQ(got, KST_E_NOT_FOUND);
  EXPECT_NE(pchan_Send(server, 3, "x", 1, 1000), KST_OK);
}

// The test above shuts down the accepted end; this one does the same to the connecting end.
TEST_F(PchanTest, ShutdownOfTheClientEndWakesItsReaderAndFailsLaterCalls) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("shutc", &l), KST_OK);
  PChanConn client, server;
  ASSERT_EQ(pchan_Connect("shutc", &client), KST_OK);
  ASSERT_EQ(pchan_Accept(l, 2000, &server, nullptr), KST_OK);
  KstStatus got = KST_OK;
  std::thread reader([&] {
    uint32_t n = 0;
    std::string d;
    got = pchan_Receive(client, 60000, &n, &d);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pchan_Shutdown(client);
  reader.join();
  EXPECT_EQ(got, KST_E_NOT_FOUND);
  // A frame sent after it (where the system still takes one) is not read, and nothing more
  // goes out.
  kst_ignore(pchan_Send(server, 1, "x", 1, 1000), "a shut-down end may refuse it at once");
  uint32_t n = 0;
  std::string d;
  EXPECT_NE(pchan_Receive(client, 100, &n, &d), KST_OK);
  EXPECT_NE(pchan_Send(client, 2, "y", 1, 1000), KST_OK);
}

TEST_F(PchanTest, AcceptIsWokenAndTimesOut) {
  PChanListener l;
  ASSERT_EQ(pchan_Listen("wake", &l), KST_OK);
  PChanConn c;
  EXPECT_EQ(pchan_Accept(l, 30, &c, nullptr), KST_E_TIMEOUT);
  pchan_WakeAccept(l);  // a wake before the wait ends the next wait at once
  // Without a time limit a lost wake would hang the test. A wake returns the same status as a real
  // time-out, so a caller that must tell them apart needs a flag of its own.
  EXPECT_EQ(pchan_Accept(l, PCHAN_INFINITE, &c, nullptr), KST_E_TIMEOUT);
  // The instance that timed out still takes the next client.
  PChanConn client;
  ASSERT_EQ(pchan_Connect("wake", &client), KST_OK);
  ASSERT_EQ(pchan_Accept(l, 2000, &c, nullptr), KST_OK);
  // A connection without a frame is not readable yet.
  EXPECT_FALSE(pchan_Readable(c));
  ASSERT_EQ(pchan_Send(client, 1, "x", 1, 1000), KST_OK);
  // pchan_Readable does not wait and the frame may take a moment to arrive, so this polls for
  // about a second at most (100 times 10 ms).
  for (int i = 0; i < 100 && !pchan_Readable(c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pchan_Readable(c));
}

}  // namespace
