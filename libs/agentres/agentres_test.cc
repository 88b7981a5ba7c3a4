#include "libs/agentres/agentres.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>

#include "common/text.h"
#include "libs/comn/misc.h"

namespace {

// What each number's text takes, as its callers pass it: "s" a wide text, "d" an integer.
// Written from the callers' side, independent of the table in the library.
const std::map<uint32_t, std::string>& Expected() {
  static const std::map<uint32_t, std::string> m = {
      // service entry and control
      {0x45, "s"}, {0x48, "s"}, {0x49, "s"}, {0x4B, "s"}, {0x46, "s"}, {0x47, "s"}, {0x4A, "s"},
      {0x4C, "s"}, {0x4D, "s"}, {0x58, "ss"},
      // start-up, threads, shut-down
      {1, ""}, {3, ""}, {7, "s"}, {8, "s"}, {9, "s"}, {0x0A, "s"}, {0x0B, ""}, {0x41, ""},
      {0x42, ""}, {0x43, ""}, {0x44, ""},
      // configuration and identity
      {2, "d"}, {4, ""}, {5, ""}, {0x5A, ""}, {0x5C, ""}, {0x81, ""}, {0x89, ""}, {0x55, ""},
      // keys and pipe set-up
      {0x1F, ""}, {0x20, ""}, {0x21, ""}, {0x22, ""}, {0x56, ""}, {0x57, ""},
      // packages
      {0x0E, "s"}, {0x0F, ""}, {0x10, ""}, {0x11, ""}, {0x15, "s"}, {0x16, "s"}, {0x17, "s"},
      {0x5E, ""}, {0x5F, "d"}, {0x7F, "s"}, {0x80, "s"}, {0x88, ""},
      // timing and retries; times are one text
      {0x0D, ""}, {0x18, ""}, {0x19, ""}, {0x1A, ""}, {0x1B, ""}, {0x1C, ""}, {0x1D, "s"},
      {0x1E, "s"}, {0x76, "s"},
      // plugins, policy, properties
      {0x23, ""}, {0x24, "s"}, {0x25, "s"}, {0x26, "s"}, {0x40, "s"}, {0x28, "s"}, {0x27, ""},
      // scheduler
      {0x29, "s"}, {0x2A, ""}, {0x2B, ""}, {0x2D, "s"}, {0x2E, "s"}, {0x2F, "s"}, {0x30, "s"},
      // events, deployment, removal
      {6, ""}, {0x0C, "s"}, {0x12, "s"}, {0x13, "s"}, {0x14, "s"}, {0x3E, "s"}, {0x59, "s"},
      {0x73, "ss"}, {0x74, "ss"}, {0x75, "ss"}, {0x77, "ss"}, {0x8A, ""},
      // reboot offer, installer, tray program
      {138, ""}, {108, ""}, {114, ""}, {123, ""}, {135, ""}, {109, ""}, {110, ""}, {111, "sss"},
      {112, ""}, {125, ""}, {126, ""}, {96, ""}, {107, ""}, {67, ""}, {120, ""}, {121, ""},
      {122, ""}, {124, ""}, {104, ""}, {105, ""}, {106, ""},
      // the tray program's windows, menu and dialogs
      {1100, ""}, {1101, ""}, {1102, ""}, {1103, ""}, {1104, ""}, {1105, ""}, {1106, ""},
      {1107, ""}, {1108, ""}, {1109, ""}, {1110, ""}, {1111, ""}, {1112, ""}, {1113, ""},
      {1114, ""}, {1115, ""}, {1116, ""}, {1117, ""}, {1118, ""}, {1119, ""}, {1120, ""},
      {1121, ""}, {1122, ""}, {1123, ""}, {1124, ""}, {1125, ""}, {1126, ""}, {1127, ""},
      {1128, ""}, {1129, ""}, {1130, ""}, {1131, ""}, {1132, ""},
  };
  return m;
}

// The conversions of a swprintf format as a signature, or "?" plus the offending text when it
// holds anything but %%, %ls and %d (with flags and width).
std::string Signature(const std::wstring& f) {
  std::string sig;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != L'%') continue;
    size_t j = i + 1;
    if (j < f.size() && f[j] == L'%') {
      i = j;
      continue;
    }
    while (j < f.size() && std::wcschr(L"-+ #0123456789", f[j])) ++j;
    std::wstring conv = f.substr(j, 2);
    if (conv == L"ls") {
      sig += 's';
      i = j + 1;
    } else if (!conv.empty() && conv[0] == L'd') {
      sig += 'd';
      i = j;
    } else {
      return "?" + text_WideToUtf8(f.substr(i, 4));
    }
  }
  return sig;
}

TEST(AgentRes, EveryNumberHasATextWithTheExpectedArguments) {
  for (const auto& [id, sig] : Expected()) {
    const wchar_t* s = agentres_GetString(id);
    ASSERT_NE(s, nullptr) << id;
    std::wstring text(s);
    EXPECT_FALSE(text.empty()) << "no text for number " << id;
    EXPECT_LT(text.size(), 300u) << "text of " << id << " does not fit the 300-character buffer";
    EXPECT_EQ(Signature(text), sig) << "number 0x" << std::hex << id << ": " << text_WideToUtf8(text);
  }
}

TEST(AgentRes, FormatsTakeTheirArgumentsThroughSwprintf) {
  const wchar_t* a = L"ALPHA-\x00e9";  // a non-ASCII letter shows a wide argument kept whole
  const wchar_t* b = L"BETA";
  const wchar_t* c = L"GAMMA";
  for (const auto& [id, sig] : Expected()) {
    wchar_t line[2000];
    const wchar_t* f = agentres_GetString(id);
    int n = -1;
    if (sig == "") n = std::swprintf(line, 2000, L"%ls", f);
    if (sig == "d") n = std::swprintf(line, 2000, f, 4711);
    if (sig == "s") n = std::swprintf(line, 2000, f, a);
    if (sig == "ss") n = std::swprintf(line, 2000, f, a, b);
    if (sig == "sss") n = std::swprintf(line, 2000, f, a, b, c);
    ASSERT_GT(n, 0) << id;
    std::wstring out(line);
    if (sig == "d") {
      EXPECT_NE(out.find(L"4711"), std::wstring::npos) << id;
    }
    const wchar_t* args[] = {a, b, c};
    for (size_t k = 0; k < sig.size() && sig[k] == 's'; ++k) {
      EXPECT_NE(out.find(args[k]), std::wstring::npos) << id << " argument " << k;
    }
  }
}

TEST(AgentRes, UnknownNumbersGiveAnEmptyText) {
  for (uint32_t id : {0u, 0x2Cu, 0x5Bu, 0x8Bu, 97u, 1000u, 0xFFFFFFFFu}) {
    const wchar_t* s = agentres_GetString(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_STREQ(s, L"") << id;
  }
}

TEST(AgentRes, StringsWithFixedUses) {
  EXPECT_LE(std::wcslen(agentres_GetString(AGENTRES_STR_TRAY_TIP)), 63u);
  // 67 and 0x43 are one string: the tray's "stopped" status and the agent's last log line.
  EXPECT_STREQ(agentres_GetString(67), agentres_GetString(0x43));
  EXPECT_STREQ(agentres_GetString(138), agentres_GetString(0x8A));
  // The installer names the service with string 125; the service's display name is this text.
  EXPECT_STREQ(agentres_GetString(AGENTRES_STR_PRODUCT_NAME), L"QRV Management Agent Service");
  // The save filter is pairs of description and pattern, each piece ended by "|".
  std::wstring filter = agentres_GetString(AGENTRES_STR_SAVE_FILTER);
  size_t bars = 0;
  for (wchar_t ch : filter) bars += ch == L'|';
  EXPECT_EQ(bars % 2, 0u);
  EXPECT_EQ(filter.back(), L'|');
}

TEST(AgentRes, IconsArePngFiles) {
  for (uint32_t id : {AGENTRES_ICON_MAIN, AGENTRES_ICON_TRAY, AGENTRES_ICON_STEP}) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(agentres_GetIcon(id, &data, &size), 1) << id;
    ASSERT_NE(data, nullptr);
    ASSERT_GT(size, 33u);
    EXPECT_EQ(std::memcmp(data, "\x89PNG\r\n\x1a\n", 8), 0) << id;
    EXPECT_EQ(std::memcmp(data + 12, "IHDR", 4), 0) << id;
    uint32_t width = (data[16] << 24) | (data[17] << 16) | (data[18] << 8) | data[19];
    EXPECT_TRUE(width == 16 || width == 32) << id;
    EXPECT_EQ(std::memcmp(data + size - 8, "IEND", 4), 0) << id;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>("x");
  size_t size = 5;
  EXPECT_EQ(agentres_GetIcon(104, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(agentres_GetIcon(102, nullptr, nullptr), 1);
}

TEST(AgentRes, LibraryFileCarriesItsVersion) {
  const char* bin = std::getenv("KST_TEST_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "KST_TEST_BINARY_DIR not set (run through CTest)";
  std::wstring so = text_Utf8ToWide(std::string(bin) + "/libs/agentres/" AGENTRES_FILE_NAME);
  wchar_t v[260];
  ASSERT_EQ(qrvmcomn_GetFileResourceVersionStamp(so.c_str(), v, 260), KST_OK);
  EXPECT_STREQ(v, L"2.0.0.0");
}

}  // namespace
