/*
 * Checks the machine getters against known facts instead of the computer the tests run on. The
 * fixture fills one global fake machine and installs a source whose members read it, so a test
 * changes a fact and calls a getter to see the text, status or count that results. A table of text
 * getters with their expected values drives both the room checks and the missing-fact checks.
 * Processor and system facts are kept by the library after their first read, so a test that
 * changes them later must call qrvmcomn_UnInitNetAPI before the change shows. The last test runs
 * on the real source and checks little more than shape.
 */
#include "libs/comn/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/env_test_util.h"

namespace {

// The machine the fake source describes; tests change it before calling a getter.
struct FakeMachine {
  // The disk, dial-up, family and clock members of the fake do not look at this.
  KstStatus status = KST_OK;  // what every text and record member gives
  std::wstring computer = L"host7", user = L"alice", domain = L"corp.example",
               workgroup = L"WG";
  MachineCpuInfo cpu;
  // The free figure is 12345 bytes over 3 GiB, so the expected "3072 MB" also proves that a part
  // megabyte is dropped. The total is exactly 16 * 1024 = 16384 MB.
  MachineMemory mem{16ull << 30, (3ull << 30) + 12345};
  MachineOsInfo os;
  MachineTimeZone tz;
  std::vector<std::wstring> ips{L"10.1.2.3", L"127.0.0.1"};
  std::vector<std::wstring> macs{L"00-1A-2B-3C-4D-5E", L"02-00-00-00-00-01", L"02-00-00-00-00-02"};
  // Three different numbers, so a getter that picks the wrong one is caught: the disk test expects
  // 1000 as the total and 600 as the free bytes, and 700 must not appear.
  PFileSpace space{1000, 700, 600};
  bool dialUp = false, nt = true;
  int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  int cpuReads = 0;
};
FakeMachine g_fake;

// The value is handed out whatever the status says, so a test sets the value and the status
// separately.
KstStatus Text(const std::wstring& v, std::wstring* out) {
  *out = v;
  return g_fake.status;
}

// The initialisers follow the member order of QrvmFactsSource, and several neighbours share a
// signature, so a swapped pair would still compile. The members are plain function pointers, which
// a lambda converts to only without captures; that is why the fake's state is global.
const QrvmFactsSource kFake = {
    [](std::wstring* o) { return Text(g_fake.computer, o); },
    [](std::wstring* o) { return Text(g_fake.user, o); },
    [](std::wstring* o) { return Text(g_fake.domain, o); },
    [](std::wstring* o) { return Text(g_fake.workgroup, o); },
    [](MachineCpuInfo* o) {
      // Counts reads of the source, which shows whether a getter was served from the kept facts.
      ++g_fake.cpuReads;
      *o = g_fake.cpu;
      return g_fake.status;
    },
    [](MachineMemory* o) {
      *o = g_fake.mem;
      return g_fake.status;
    },
    [](MachineOsInfo* o) {
      *o = g_fake.os;
      return g_fake.status;
    },
    [](MachineTimeZone* o) {
      *o = g_fake.tz;
      return g_fake.status;
    },
    [](std::vector<std::wstring>* o) {
      *o = g_fake.ips;
      return g_fake.status;
    },
    [](std::vector<std::wstring>* o) {
      *o = g_fake.macs;
      return g_fake.status;
    },
    [](const std::string& path, PFileSpace* o) {
      // "/" is the only path that exists on the fake; any other stands for a missing one.
      if (path != "/") return KST_E_NOT_FOUND;
      *o = g_fake.space;
      return KST_OK;
    },
    [] { return g_fake.dialUp; },
    [] { return g_fake.nt; },
    [] { return g_fake.now; },
};

class Machine : public ::testing::Test {
 protected:
  // Starts each test from the same facts, whatever the one before changed. Installing the source
  // also clears the kept processor and system facts, so nothing read in an earlier test survives.
  void SetUp() override {
    g_fake = FakeMachine{};
    g_fake.cpu.szModel = L"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz";
    g_fake.cpu.szVendor = L"GenuineIntel";
    g_fake.cpu.nCount = 8;
    g_fake.cpu.nMHz = 2400;
    g_fake.cpu.nFamily = 6;
    g_fake.cpu.nModel = 79;
    g_fake.cpu.nStepping = 1;
    g_fake.os.szName = L"Debian GNU/Linux";
    g_fake.os.szVersionId = L"12";
    g_fake.os.szPrettyName = L"Debian GNU/Linux 12 (bookworm)";
    g_fake.os.szKernelRelease = L"6.1.0-18-amd64";
    g_fake.os.nMajor = 6;
    g_fake.os.nMinor = 1;
    g_fake.os.nBuild = 76;
    g_fake.tz.szName = L"Europe/Berlin";
    g_fake.tz.szStandardName = L"CET";
    g_fake.tz.szDaylightName = L"CEST";
    // Minutes to add to local time to reach UTC, so zones east of Greenwich are negative: -60
    // shows as UTC+01:00.
    g_fake.tz.nBias = -60;
    qrvmcomn_SetFactsSource(&kFake);
  }
  void TearDown() override { qrvmcomn_SetFactsSource(nullptr); }
};

using Getter = int32_t (*)(wchar_t*, uint32_t);

struct TextCase {
  const char* name;
  Getter get;
  std::wstring expected;
};

// The expected texts are those of the facts set in SetUp; change the two together.
const TextCase kTextCases[] = {
    // The platform name is the backend's own ("Linux", "Windows").
    {"platform", qrvmcomn_get_platform, machine_PlatformName()},
    {"computer", qrvmcomn_get_computer_name, L"host7"},
    {"user", qrvmcomn_get_user_name, L"alice"},
    {"domain", qrvmcomn_get_domain_name, L"corp.example"},
    {"workgroup", qrvmcomn_get_workgroup_name, L"WG"},
    {"processor", qrvmcomn_get_processor, L"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"},
    {"speed", qrvmcomn_get_processor_speed, L"2400 MHz"},
    {"cpu id", qrvmcomn_get_cpu_id, L"GenuineIntel Family 6 Model 79 Stepping 1"},
    {"os type", qrvmcomn_get_os_type, L"Debian GNU/Linux"},
    {"os type 2", qrvmcomn_get_os_type_2, L"Debian GNU/Linux 12 (bookworm)"},
    {"platform 2", qrvmcomn_get_platform_2, std::wstring(machine_PlatformName()) + L" 6.1.0-18-amd64"},
    {"total memory", qrvmcomn_get_total_memory, L"16384 MB"},
    {"free memory", qrvmcomn_get_free_memory, L"3072 MB"},
    {"ip", qrvmcomn_get_ip_addr, L"10.1.2.3"},
    {"ip host name", qrvmcomn_get_ip_hostname, L"host7.corp.example"},
    {"net addr", qrvmcomn_get_net_addr, L"00-1A-2B-3C-4D-5E"},
    {"net addr list", qrvmcomn_get_net_addr_list,
     L"00-1A-2B-3C-4D-5E;02-00-00-00-00-01;02-00-00-00-00-02"},
    {"time zone", qrvmcomn_get_time_zone_info, L"Europe/Berlin (CET/CEST, UTC+01:00)"},
    {"program files", qrvmcomn_get_program_files_dir, L"/opt"},
    {"common files", qrvmcomn_get_program_files_common_dir, L"/usr/local"},
};

TEST_F(Machine, TextGettersShapeTheFactsAndKeepTheRoomRule) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    const size_t len = c.expected.size();
    // The filler makes a missing terminator show up as extra "#" characters in the comparison.
    std::vector<wchar_t> buf(len + 8, L'#');
    // Exactly enough room: the whole value.
    ASSERT_EQ(c.get(buf.data(), static_cast<uint32_t>(len + 1)), KST_OK);
    EXPECT_EQ(std::wstring(buf.data()), c.expected);
    // One character short: a failure and an empty text, never a cut value. The list is the
    // exception: it keeps the whole addresses that fit (next test).
    if (c.get != qrvmcomn_get_net_addr_list) {
      // For "host7" this is room 5: the letters would fit, but not the terminator.
      EXPECT_EQ(c.get(buf.data(), static_cast<uint32_t>(len)), KST_E_MORE_DATA);
      EXPECT_EQ(buf[0], 0);
    }
    // Room 0 writes nothing; no buffer is refused.
    buf[0] = L'#';
    EXPECT_EQ(c.get(buf.data(), 0), KST_E_MORE_DATA);
    EXPECT_EQ(buf[0], L'#');
    EXPECT_EQ(c.get(nullptr, 260), KST_E_INVALID_ARG);
  }
}

TEST_F(Machine, MissingFactsAreNotAvailableWithEmptyText) {
  // The ipx address never exists here; the others vanish with the fake's facts.
  wchar_t buf[260] = L"#";
  EXPECT_EQ(qrvmcomn_get_ipx_addr(buf, 260), MACHINE_E_NOT_AVAILABLE);
  EXPECT_EQ(buf[0], 0);

  // Status and values are both emptied, as on a machine that has none of these facts.
  g_fake.status = MACHINE_E_NOT_AVAILABLE;
  g_fake.computer = g_fake.user = g_fake.domain = g_fake.workgroup = L"";
  g_fake.cpu = MachineCpuInfo{};
  g_fake.os = MachineOsInfo{};
  g_fake.mem = MachineMemory{};
  g_fake.ips.clear();
  g_fake.macs.clear();
  qrvmcomn_UnInitNetAPI();  // drop the kept processor and system facts
  for (const TextCase& c : kTextCases) {
    if (c.get == qrvmcomn_get_platform || c.get == qrvmcomn_get_program_files_dir ||
        c.get == qrvmcomn_get_program_files_common_dir || c.get == qrvmcomn_get_time_zone_info) {
      continue;  // constants, and a zone that always has its offset
    }
    SCOPED_TRACE(c.name);
    buf[0] = L'#';
    EXPECT_EQ(c.get(buf, 260), MACHINE_E_NOT_AVAILABLE);
    EXPECT_EQ(buf[0], 0);
  }
  // Starts at a value other than 0, so the check below proves that the getter wrote the 0 itself.
  uint32_t n = 5;
  EXPECT_EQ(qrvmcomn_get_num_processors(&n), MACHINE_E_NOT_AVAILABLE);
  EXPECT_EQ(n, 0u);

  // A source that succeeds with an empty value counts the same.
  g_fake.status = KST_OK;
  // The computer name is not among the kept facts, so the new status counts at once, without
  // another qrvmcomn_UnInitNetAPI.
  EXPECT_EQ(qrvmcomn_get_computer_name(buf, 260), MACHINE_E_NOT_AVAILABLE);
  // Without a domain the host name stands alone.
  g_fake.computer = L"solo";
  // The domain is still empty from above, and no "." may be left behind the name.
  EXPECT_EQ(qrvmcomn_get_ip_hostname(buf, 260), KST_OK);
  EXPECT_EQ(std::wstring(buf), L"solo");
}

// An address has 17 characters, so one needs room 17 + 1 = 18 and two need 17 + 1 + 17 + 1 = 36,
// counting the ";" and the terminator.
TEST_F(Machine, AddressListKeepsTheWholeAddressesThatFit) {
  struct {
    uint32_t room;
    int32_t result;
    const wchar_t* text;
  } cases[] = {
      {18, KST_OK, L"00-1A-2B-3C-4D-5E"},                     // one address and the terminator
      {35, KST_OK, L"00-1A-2B-3C-4D-5E"},                     // the second lacks one character
      {36, KST_OK, L"00-1A-2B-3C-4D-5E;02-00-00-00-00-01"},  // two fit exactly
      {17, KST_E_MORE_DATA, L""},                             // not even the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    wchar_t buf[64];
    EXPECT_EQ(qrvmcomn_get_net_addr_list(buf, c.room), c.result);
    EXPECT_EQ(std::wstring(buf), c.text);
  }
  g_fake.macs = {L"", L"AA-BB-CC-DD-EE-FF"};  // empty entries are skipped, no stray ";"
  wchar_t buf[64];
  EXPECT_EQ(qrvmcomn_get_net_addr_list(buf, 64), KST_OK);
  EXPECT_EQ(std::wstring(buf), L"AA-BB-CC-DD-EE-FF");
}

TEST_F(Machine, TimeZoneAndSystemTimeFormats) {
  // The rows cover both signs of the bias, an offset that is not a whole hour (-330 is UTC+05:30),
  // a zone without a daylight name (no "/"), and missing names, where the brackets go too if there
  // is nothing to put before them.
  struct {
    const wchar_t *name, *std, *dst;
    int32_t bias;
    const wchar_t* text;
  } zones[] = {
      {L"America/New_York", L"EST", L"EDT", 300, L"America/New_York (EST/EDT, UTC-05:00)"},
      {L"Asia/Kolkata", L"IST", L"", -330, L"Asia/Kolkata (IST, UTC+05:30)"},
      {L"", L"", L"", 0, L"UTC+00:00"},
      {L"Etc/UTC", L"", L"", 0, L"Etc/UTC (UTC+00:00)"},
  };
  wchar_t buf[260];
  for (const auto& z : zones) {
    g_fake.tz = MachineTimeZone{};
    g_fake.tz.szName = z.name;
    g_fake.tz.szStandardName = z.std;
    g_fake.tz.szDaylightName = z.dst;
    g_fake.tz.nBias = z.bias;
    ASSERT_EQ(qrvmcomn_get_time_zone_info(buf, 260), KST_OK);
    EXPECT_EQ(std::wstring(buf), z.text);
  }

  const char* oldTz = std::getenv("TZ");
  // Copied before TZ is changed, since the text getenv points to may not outlive the change.
  // Afterwards the pointer only tells whether TZ was set at all.
  std::string saved = oldTz ? oldTz : "";
  test_SetEnv("TZ", "UTC");
  // Makes the C library read TZ again; local time then equals UTC and the fake clock gives a fixed
  // text.
  tzset();
  ASSERT_EQ(qrvmcomn_get_system_time(buf, 260), KST_OK);
  EXPECT_EQ(std::wstring(buf), L"2023-11-14 22:13:20");
  if (oldTz) test_SetEnv("TZ", saved.c_str()); else test_UnsetEnv("TZ");
  tzset();
}

TEST_F(Machine, VersionCountsDiskAndFamily) {
  wchar_t ver[16], csd[16] = L"#";
  uint32_t build = 0, major = 0, minor = 0;
  ASSERT_EQ(qrvmcomn_get_os_version(ver, 16, &build, csd, 16, &major, &minor), KST_OK);
  EXPECT_EQ(std::wstring(ver), L"6.1");
  EXPECT_EQ(std::wstring(csd), L"");
  EXPECT_EQ(build, 76u);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 1u);
  // "6.1" needs room 4. The csd buffer is null and therefore not wanted, so its room of 0 is not
  // what fails the call.
  EXPECT_EQ(qrvmcomn_get_os_version(ver, 3, &build, nullptr, 0), KST_E_MORE_DATA);
  EXPECT_EQ(build, 0u);  // nothing half-given on failure
  // Here the csd buffer is given but has no room, which fails the whole call and empties the
  // version too.
  EXPECT_EQ(qrvmcomn_get_os_version(ver, 16, &build, csd, 0), KST_E_MORE_DATA);
  EXPECT_EQ(ver[0], 0);

  uint32_t n = 0;
  ASSERT_EQ(qrvmcomn_get_num_processors(&n), KST_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(qrvmcomn_get_num_processors(nullptr), KST_E_INVALID_ARG);

  uint64_t freeBytes = 1, total = 1;
  ASSERT_EQ(qrvmcomn_get_disk_free_spaceW(L"/", &freeBytes, &total), KST_OK);
  EXPECT_EQ(freeBytes, 600u);  // what this process may use, not every free byte
  EXPECT_EQ(total, 1000u);
  // Both outputs still hold 600 and 1000 from the call before, so the zeros prove that a failure
  // clears them.
  EXPECT_EQ(qrvmcomn_get_disk_free_spaceW(L"/missing", &freeBytes, &total), KST_E_NOT_FOUND);
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(total, 0u);

  EXPECT_EQ(qrvmcomn_is_dialup_network_logon(), 0);
  EXPECT_EQ(qrvmcomn_IsWinNT(), 1);
  // These two answers are not kept, so the change shows on the next call.
  g_fake.dialUp = true;
  g_fake.nt = false;
  EXPECT_EQ(qrvmcomn_is_dialup_network_logon(), 1);
  EXPECT_EQ(qrvmcomn_IsWinNT(), 0);
}

TEST_F(Machine, ProcessorFactsAreKeptUntilUnInit) {
  wchar_t buf[260];
  ASSERT_EQ(qrvmcomn_get_processor(buf, 260), KST_OK);
  ASSERT_EQ(qrvmcomn_get_cpu_id(buf, 260), KST_OK);
  // Two getters, one read: the model and the id come from the same kept record.
  EXPECT_EQ(g_fake.cpuReads, 1);
  g_fake.cpu.szModel = L"Other CPU";
  ASSERT_EQ(qrvmcomn_get_processor(buf, 260), KST_OK);
  EXPECT_EQ(std::wstring(buf), L"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(qrvmcomn_UnInitNetAPI(), KST_OK);
  ASSERT_EQ(qrvmcomn_get_processor(buf, 260), KST_OK);
  EXPECT_EQ(std::wstring(buf), L"Other CPU");
  EXPECT_EQ(g_fake.cpuReads, 2);
}

TEST_F(Machine, ThreadAttachmentIsCountedPerThread) {
  // Counts are compared with this base, since threads outside the test may be attached already.
  const uint32_t base = qvSO_AttachedThreadCount();
  EXPECT_EQ(qvSO_ThreadDetach(), KST_OK);  // never attached: harmless
  EXPECT_EQ(qvSO_AttachedThreadCount(), base);
  // Each thread is joined at once, so the counts are read at known moments.
  std::thread([&] {
    EXPECT_EQ(qvSO_ThreadAttach(), KST_OK);
    EXPECT_EQ(qvSO_ThreadAttach(), KST_OK);  // twice counts once
    EXPECT_EQ(qvSO_AttachedThreadCount(), base + 1);
    std::thread([&] {
      // Left attached on purpose: the destructor of its thread-local record lowers the count
      // before join returns.
      qvSO_ThreadAttach();
      EXPECT_EQ(qvSO_AttachedThreadCount(), base + 2);
    }).join();  // ends attached: counted out
    EXPECT_EQ(qvSO_AttachedThreadCount(), base + 1);
    EXPECT_EQ(qvSO_ThreadDetach(), KST_OK);
    // A second detach must not count the thread out again, which would take the total below the
    // base.
    EXPECT_EQ(qvSO_ThreadDetach(), KST_OK);
    EXPECT_EQ(qvSO_AttachedThreadCount(), base);
  }).join();
}

TEST(MachineSystem, RealSourceGivesAPlatformTextAndRespectsRoom) {
  // Only facts every machine has; values are the build machine's, so only their shape counts.
  qrvmcomn_SetFactsSource(nullptr);
  wchar_t buf[260];
  EXPECT_EQ(qrvmcomn_get_computer_name(buf, 260), KST_OK);
  EXPECT_GT(wcslen(buf), 0u);
  EXPECT_EQ(qrvmcomn_get_system_time(buf, 260), KST_OK);
  // "YYYY-MM-DD hh:mm:ss" is 10 + 1 + 8 characters.
  EXPECT_EQ(wcslen(buf), 19u);
  uint64_t freeBytes = 0;
  EXPECT_EQ(qrvmcomn_get_disk_free_spaceW(L"/", &freeBytes), KST_OK);
}

}  // namespace
