// Tests of platform/endpoint.h that hold on every backend.
#include "platform/endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoint_test_util.h"

namespace {

// Names the endpoint under test; the cases can share it because the fixture gives each test its
// own runtime directory.
constexpr const char* kClass = "KSTSVCMainWndClass";

using EndpointTest = RuntimeDirTest;

TEST_F(EndpointTest, CreateExistsCloseDestroy) {
  EXPECT_FALSE(ep_Exists(kClass));
  // With no endpoint to receive it, a close request has to fail rather than count as done.
  EXPECT_EQ(ep_RequestClose(kClass), KST_E_NOT_FOUND);
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  EXPECT_TRUE(ep_Exists(kClass));
  // Another class name is still free, so the check looks at the name and not at whether some
  // endpoint is there.
  EXPECT_FALSE(ep_Exists("KSTAgent32Class"));
  EndpointHandle second;
  EXPECT_EQ(ep_Create(kClass, &second), KST_E_EXISTS);
  // The refused second create leaves its handle empty, so its destruction cannot take down the
  // first endpoint.
  EXPECT_FALSE(second);

  SyncHandle stop;
  ASSERT_EQ(sync_CreateEvent(true, false, &stop), KST_OK);
  // The position in this array decides the wait result: stop is index 0 and the close event index
  // 1, hence SYNC_WAIT_OBJECT_0 + 1 below.
  SyncObject* objs[] = {stop.get(), ep_CloseEvent(ep.get())};
  EXPECT_EQ(sync_WaitAny(objs, 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
  EXPECT_EQ(sync_WaitAny(objs, 5000), SYNC_WAIT_OBJECT_0 + 1);

  ep.reset();
  EXPECT_FALSE(ep_Exists(kClass));
  EXPECT_EQ(ep_RequestClose(kClass), KST_E_NOT_FOUND);
}

TEST_F(EndpointTest, UnknownAndMalformedRequestsChangeNothing) {
  EndpointHandle ep;
  ASSERT_EQ(ep_Create(kClass, &ep), KST_OK);
  uint8_t answer = 0xFF;
  EXPECT_EQ(ep_SendRequest(kClass, 7, "data", &answer), KST_OK);
  EXPECT_EQ(answer, EP_ANSWER_UNKNOWN);
  EXPECT_EQ(ep_SendRequest(kClass, EP_REQUEST_CLOSE, "x", &answer), KST_OK);  // close takes no payload
  EXPECT_EQ(answer, EP_ANSWER_UNKNOWN);
  // One byte past the limit fails as a bad argument, whereas the unknown requests above are
  // delivered and answered.
  EXPECT_EQ(ep_SendRequest(kClass, 1, std::string(EP_MAX_PAYLOAD + 1, 'a'), &answer),
            KST_E_INVALID_ARG);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 0), SYNC_WAIT_TIMEOUT);
  EXPECT_EQ(ep_RequestClose(kClass), KST_OK);
  EXPECT_EQ(sync_Wait(ep_CloseEvent(ep.get()), 5000), SYNC_WAIT_OBJECT_0);
}

TEST_F(EndpointTest, BadClassNamesAreRefused) {
  EndpointHandle ep;
  std::vector<std::string> bad = {"", "../x"};
#if !defined(_WIN32)
  bad.push_back(std::string(150, 'c'));  // too long for a socket path; a window class takes it
#endif
  for (const std::string& name : bad) {
    EXPECT_EQ(ep_Create(name, &ep), KST_E_INVALID_ARG) << name;
    // A malformed name counts as absent here.
    EXPECT_FALSE(ep_Exists(name));
  }
}

}  // namespace
