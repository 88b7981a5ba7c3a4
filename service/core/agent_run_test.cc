// The end of a run: what a worker that outlived its join can reach stays usable.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "libs/gshr/qvgshr32.h"
#include "platform/thread.h"
#include "service/core/agent_run.h"
#include "service/core/agent_test_util.h"
#include "service/core/agentlog.h"

namespace {

// Sets up a loaded resource library, an open service channel and a connected UI side, the things a
// late worker needs for logging. TearDown releases them itself, because agent_EndRun leaves them
// in place when told a worker is still running.
class AgentEndRunTest : public AgentTempDir {
 protected:
  void SetUp() override {
    AgentTempDir::SetUp();
    ASSERT_EQ(agent_LoadResources(std::filesystem::path(KST_TEST_AGENTRES).parent_path().string()), KST_OK);
    ASSERT_EQ(gshr_ServiceOpen(), KST_OK);
    ASSERT_EQ(AgentUIIsConnected(), 1);
  }
  void TearDown() override {
    AgentUIDisconnect();
    gshr_ServiceClose();
    agent_FreeResources();
    agentlog_Reset();
    AgentTempDir::TearDown();
  }
  // Whether a line with `text` reaches the UI within a second.
  static bool UiGets(const std::wstring& text) {
    // 50 waits of up to 20 ms make the one-second limit.
    for (int i = 0; i < 50; ++i) {
      AgentUIWaitMessage(20);
      uint32_t number = 0, size = 2000;
      wchar_t buf[2000];
      int more = 0;
      while (AgentUIGetMessage(&number, buf, &size, &more)) {
        if (number == 0 && text == buf) return true;
        // The size is passed by address and may come back changed, so the full room is restored
        // before the next read.
        size = 2000;
      }
    }
    return false;
  }
};

TEST_F(AgentEndRunTest, AWorkerThatOutlivedItsJoinStillLogsThroughTheLibraryAndTheChannel) {
  std::atomic<bool> bGo{false};
  std::wstring late;
  std::thread worker([&] {
    while (!bGo) pthr_SleepMs(5);
    late = agentlog_GetText(0x41);
    agentlog_Info(late.c_str());
  });
  // The false argument skips the release of components and makes the final clean-up return early.
  agent_EndRun(true, false);
  EXPECT_TRUE(agent_WorkerOutlived());
  bGo = true;
  worker.join();
  ASSERT_FALSE(late.empty()) << "the resource library was released under the worker";
  EXPECT_TRUE(UiGets(late)) << "the channel was closed under the worker";
}

}  // namespace
