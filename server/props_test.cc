/*
 * Checks how property reports are merged into a held copy, comparing the whole resulting text, and
 * how the version is read from such text.
 */
#include "server/props.h"

#include <gtest/gtest.h>

namespace {

TEST(SrvProps, ReportsKeepTheCopyCurrent) {
  const std::string held =
      "[PropsVersion]\r\nVersion=20260101000000\r\n\r\n[SystemInfo]\r\nCPU=x86\r\nRAM=4\r\n\r\n"
      "[PROD0001]\r\nVersion=1.0\r\n\r\n";
  // In the first case "ram" updates the held "RAM" and keeps its spelling. The wide text needs the
  // explicit length 16 because it contains NUL bytes; its E9 comes back as the UTF-8 pair C3 A9.
  const struct {
    const char* name;
    std::string report;
    bool bFull;
    std::string want;
  } cases[] = {
      {"incremental sets keys and adds sections",
       "[PropsVersion]\nVersion=20260102000000\n[SystemInfo]\nram=8\n[PROD0002]\nVersion=2\n", false,
       "[PropsVersion]\r\nVersion=20260102000000\r\n\r\n[SystemInfo]\r\nCPU=x86\r\nRAM=8\r\n\r\n"
       "[PROD0001]\r\nVersion=1.0\r\n\r\n[PROD0002]\r\nVersion=2\r\n\r\n"},
      {"marked sections are dropped, unmarked markers are not kept",
       "[prod0001]\n##Delete##=1\n[SystemInfo]\n##Delete##=0\nCPU=arm\n", false,
       "[PropsVersion]\r\nVersion=20260101000000\r\n\r\n[SystemInfo]\r\nCPU=arm\r\nRAM=4\r\n\r\n"},
      {"a full report replaces the copy", "[A]\nB=1\n", true, "[A]\r\nB=1\r\n\r\n"},
      {"wide text with a byte-order mark", std::string("\xFF\xFE[\0A\0]\0\n\0K\0=\0\xE9\0", 16), true,
       "[A]\r\nK=\xC3\xA9\r\n\r\n"},
  };
  // Each case starts from the same held text, not from the result before it.
  for (const auto& c : cases) EXPECT_EQ(srv_MergeProps(held, c.report, c.bFull), c.want) << c.name;
  EXPECT_EQ(srv_PropsVersion(held), "20260101000000");
  EXPECT_EQ(srv_PropsVersion("[Other]\nVersion=1\n"), "");
}

}  // namespace
