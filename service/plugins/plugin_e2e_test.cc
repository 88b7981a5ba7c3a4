// The sample plugins with the agent program and kstserver on loopback: registered by
// scripts/register-samples.sh (kstreg only), loaded, probed and called by the running agent;
// their properties reach the server; kstctl plugins, unload-plugin and load-plugin on them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/agent_e2e_test_util.h"

namespace {

using namespace std::chrono_literals;

class PluginE2E : public AgentE2E {
 protected:
  PluginE2E() { extraPrograms_ = {"/tools/kstreg/kstreg" KST_TEST_EXE, "/plugins/kstsmplw" KST_TEST_DLL}; }

  // An agent without a GUID yet, or a failed query, gives empty text, which the poll in the test
  // takes as "not there yet" and tries again.
  std::string ServerProps() {
    const std::string guid = Guid();
    std::string props;
    if (guid.empty() || Run({Server(), "props", server_, guid}, &props) != 0) return "";
    return props;
  }
};

// The samples are registered before the agent starts, because the full load at start-up is what
// reads the registry.
TEST_F(PluginE2E, RegisteredSamplesReachTheServerAndAnswerLoadAndUnload) {
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh"}, &out), 0) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
  std::string props;
  // Waits for a property of both plugins, since the checks below look only once. props lives
  // outside the lambda so that a timeout can print the last answer.
  ASSERT_TRUE(e2e_WaitFor([&] {
    props = ServerProps();
    return Has(props, "Build=1300") && Has(props, "Build=2100");
  }, 30s)) << props;
  EXPECT_TRUE(Has(props, "[KstSmplW2100\\Status]")) << props;
  EXPECT_TRUE(Has(props, "DiskQuota=5000000000")) << props;
  EXPECT_TRUE(Has(props, "[KstSmplA1300\\Status]")) << props;
  EXPECT_TRUE(Has(props, "[KstSmplW2100\\General]")) << props;
  EXPECT_TRUE(Has(props, "PluginVersion=2.1.0.0")) << props;

  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0) << out;
  // The match stops before the duration, which differs from run to run.
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  loaded  last call ")) << out;
  EXPECT_TRUE(Has(out, "KstSmplA1300  Kestrane Sample (8-bit)  1.3.0  8-bit  loaded")) << out;
  ASSERT_EQ(Run({Kstctl(), "plugins", "--json"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "{\"softwareId\": \"KstSmplW2100\", \"productName\": \"Kestrane Sample (wide)\", "
                       "\"version\": \"2.1.0\", \"interface\": \"wide\", \"state\": \"loaded\", \"lastCallMs\": "))
      << out;

  ASSERT_EQ(Run({Kstctl(), "unload-plugin", "KstSmplW2100"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "unloaded the plugin of KstSmplW2100")) << out;
  // The first request took the record out of the list, so the second finds none and the tool must
  // fail.
  EXPECT_NE(Run({Kstctl(), "unload-plugin", "KstSmplW2100"}, &out), 0) << out;  // no longer there
  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0);
  // The row is still there after the unload: the health entry outlives the record and keeps its
  // name and version.
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  unloaded")) << out;
  ASSERT_EQ(Run({Kstctl(), "load-plugin", "KstSmplW2100"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "loaded the plugin of KstSmplW2100")) << out;
  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0);
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  loaded")) << out;
}

}  // namespace
