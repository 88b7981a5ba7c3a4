// The status a notification stands for: what the Windows service manager is told.
#include "platform/service.h"

#include <gtest/gtest.h>

namespace {

// Start-pending and stopped expect no accepted controls, running and stop-pending expect stop (1).
// In the last case 1500999 microseconds become 1500 milliseconds, rounded down.
TEST(PsvcParseNotify, ReadsTheStateItsWaitAndItsCheckpoint) {
  struct Case {
    const char* text;
    uint32_t state, accepted, exit, checkpoint, wait;
  };
  const Case cases[] = {
      {"EXTEND_TIMEOUT_USEC=20000000\nSTATUS=start-pending state=2 checkpoint=1 wait=20000 exit=0",
       2, 0, 0, 1, 20000},
      {"READY=1\nSTATUS=running", 4, 1, 0, 0, 0},
      {"READY=1\nSTATUS=running; contacts 3", 4, 1, 0, 0, 0},
      {"STOPPING=1\nEXTEND_TIMEOUT_USEC=7000000\nSTATUS=stop-pending state=3 checkpoint=2 wait=7000 exit=0",
       3, 1, 0, 2, 7000},
      {"STATUS=stopped state=1 checkpoint=0 wait=0 exit=1063", 1, 0, 1063, 0, 0},
      // Only the wait: the hint comes from the extended time-out.
      {"STOPPING=1\nEXTEND_TIMEOUT_USEC=1500999", 3, 1, 0, 0, 1500},
  };
  for (const Case& c : cases) {
    PSvcStatus s;
    ASSERT_EQ(psvc_ParseNotify(c.text, &s), KST_OK) << c.text;
    EXPECT_EQ(s.nState, c.state) << c.text;
    EXPECT_EQ(s.nControlsAccepted, c.accepted) << c.text;
    EXPECT_EQ(s.nWin32ExitCode, c.exit) << c.text;
    EXPECT_EQ(s.nCheckPoint, c.checkpoint) << c.text;
    EXPECT_EQ(s.nWaitHint, c.wait) << c.text;
  }
}

// A STATUS word alone names no state, not even "running". A state number must be in range and end
// cleanly, so 0, 9 and "2x" fail, and READY counts only with the value 1.
TEST(PsvcParseNotify, RefusesTextsThatNameNoState) {
  for (const char* text : {"", "STATUS=running", "WATCHDOG=1", "STATUS=x state=0", "STATUS=x state=9",
                           "STATUS=x state=2x", "READY=0"}) {
    PSvcStatus s;
    // Preset to a valid state, so that the zero below proves the parser cleared the report rather
    // than left it alone.
    s.nState = 4;
    EXPECT_EQ(psvc_ParseNotify(text, &s), KST_E_INVALID_ARG) << text;
    EXPECT_EQ(s.nState, 0u) << text;
  }
  EXPECT_EQ(psvc_ParseNotify("READY=1", nullptr), KST_E_INVALID_ARG);
}

}  // namespace
