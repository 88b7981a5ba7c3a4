/*
 * Checks the machine facts in two ways: the parsers get fixture texts with known answers, and the
 * getters run on the real machine. The time zone and language tests sit in between, since they
 * steer a getter through environment variables that ScopedEnv sets and puts back. Those variables
 * belong to the whole process, so a guard has to live exactly as long as the calls it should
 * affect. Several tests pass one out-struct to call after call, which also shows that values of an
 * earlier parse don't survive into the next.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/text.h"

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // A null value means the variable is to be unset. The old value is copied before Set runs,
  // because the pointer getenv returned may no longer be good once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(name, value);
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed variable doesn't leak into
  // later tests.
  ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }
 private:
  static void Set(const char* name, const char* value) {
#if defined(_WIN32)
    // _putenv_s removes the variable when given an empty string, so null and "" have the same
    // effect here.
    _putenv_s(name, value ? value : "");
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
  }
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; the callers pass string literals.
  const char* name_;
  // No value means the variable was not set before, which is different from set but empty: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

// The two processors differ in "cpu MHz", so the test can tell whose speed was taken. "model" and
// "model name" start alike, so a key has to be matched whole.
constexpr char kCpuInfoX86[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 79\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "stepping\t: 1\n"
    "microcode\t: 0xb000040\n"
    "cpu MHz\t\t: 2399.6\n"
    "flags\t\t: fpu vme de pse\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 79\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "stepping\t: 1\n"
    "cpu MHz\t\t: 1200.0\n";

// No vendor, family, model name or speed, and the last blocks consist of the "processor" line
// alone: the count can rest on nothing else.
constexpr char kCpuInfoArm[] =
    "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\n"
    "processor\t: 1\nBogoMIPS\t: 50.00\n\n"
    "processor\t: 2\n\nprocessor\t: 3\n";

TEST(MachineParse, CpuInfo) {
  MachineCpuInfo c;
  ASSERT_EQ(machine_ParseCpuInfo(kCpuInfoX86, &c), KST_OK);
  EXPECT_EQ(c.szModel, L"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(c.nCount, 2u);
  // 2399.6 gives 2400; cutting off the fraction would give 2399, and taking the last processor
  // 1200.
  EXPECT_EQ(c.nMHz, 2400u);  // the first processor's, rounded
  EXPECT_EQ(machine_CpuIdText(c), L"GenuineIntel Family 6 Model 79 Stepping 1");

  // c still holds the first fixture's values, so the zero speed and empty model below also prove
  // that the parser clears the struct.
  ASSERT_EQ(machine_ParseCpuInfo(kCpuInfoArm, &c), KST_OK);
  EXPECT_EQ(c.nCount, 4u);
  EXPECT_EQ(c.nMHz, 0u);
  EXPECT_TRUE(c.szModel.empty());
  EXPECT_EQ(machine_CpuIdText(c), L"");  // no vendor, no family: nothing to report

  // A failed parse clears too: nCount was 4 from the call before.
  EXPECT_EQ(machine_ParseCpuInfo("", &c), MACHINE_E_NOT_AVAILABLE);
  EXPECT_EQ(c.nCount, 0u);
}

TEST(MachineParse, MemInfo) {
  MachineMemory m;
  ASSERT_EQ(machine_ParseMemInfo("MemTotal:       16314948 kB\nMemFree:         1000000 kB\n"
                                 "MemAvailable:   12000000 kB\nBuffers:  100 kB\n", &m), KST_OK);
  // The file's kB are units of 1024 bytes. The product, 16706506752, doesn't fit in 32 bits, hence
  // the ull.
  EXPECT_EQ(m.nTotal, 16314948ull * 1024);
  EXPECT_EQ(m.nFree, 12000000ull * 1024);
  // Old kernels lack MemAvailable.
  ASSERT_EQ(machine_ParseMemInfo("MemTotal: 2048 kB\nMemFree: 512 kB\n", &m), KST_OK);
  EXPECT_EQ(m.nFree, 512u * 1024);
  EXPECT_EQ(machine_ParseMemInfo("MemFree: 512 kB\n", &m), MACHINE_E_NOT_AVAILABLE);
}

// The optional fields before the lone "-" vary in number (none for /mnt/ram, two for /data), so
// the file system type must be found from the "-" and not by position. The two btrfs lines have
// different device numbers, 0:35 and 0:36, but one source: only the device path shows they are the
// same drive. "\\040" is the kernel's octal escape for a space in a mount point.
constexpr char kMountInfo[] =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "23 28 0:22 / /sys rw,nosuid shared:2 - sysfs sysfs rw\n"
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "30 28 0:26 / /run rw,nosuid shared:5 - tmpfs tmpfs rw,size=1632k\n"
    "31 28 8:1 / /boot/efi rw,relatime shared:6 - vfat /dev/sda1 rw,fmask=0077\n"
    "40 28 7:0 / /snap/core/1 ro,nodev,relatime shared:20 - squashfs /dev/loop0 ro\n"
    "41 28 11:0 / /media/cdrom ro,relatime shared:21 - iso9660 /dev/sr0 ro\n"
    "42 28 0:35 / /home rw,relatime shared:22 - btrfs /dev/nvme0n1p1 rw,subvol=/home\n"
    "43 28 0:36 / /var/lib/x rw,relatime shared:23 - btrfs /dev/nvme0n1p1 rw,subvol=/x\n"
    "44 28 8:2 /srv /mnt/bind rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "45 28 0:40 / /net rw,relatime shared:24 - nfs4 server:/export rw\n"
    "46 28 8:17 / /mnt/usb\\040stick rw,relatime shared:25 - vfat /dev/sdb1 rw\n"
    "47 28 253:0 / /data rw,relatime master:3 opt:4 - xfs /dev/mapper/vg-data rw\n"
    "48 28 1:0 / /mnt/ram rw - ext2 /dev/ram0 rw\n"
    "49 28 0:50 / /mnt/ntfs rw - fuseblk /dev/sdc1 rw\n"
    "50 28 0:51 / /mnt/ssh rw - fuse.sshfs me@host:/ rw\n"
    "garbage line\n";

TEST(MachineParse, MountInfoLettersFixedDrivesInMountOrder) {
  auto d = machine_ParseMountInfo(kMountInfo);
  struct Want { wchar_t letter; const char* mount; const char* dev; const char* fs; };
  const Want want[] = {
      {L'C', "/", "/dev/sda2", "ext4"},       {L'D', "/boot/efi", "/dev/sda1", "vfat"},
      {L'E', "/home", "/dev/nvme0n1p1", "btrfs"}, {L'F', "/mnt/usb stick", "/dev/sdb1", "vfat"},
      {L'G', "/data", "/dev/mapper/vg-data", "xfs"}, {L'H', "/mnt/ntfs", "/dev/sdc1", "fuseblk"},
  };
  // Must be an ASSERT: the loop runs to d.size() and would read past the end of want if more
  // drives came back.
  ASSERT_EQ(d.size(), std::size(want));
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].cLetter, want[i].letter) << i;
    EXPECT_EQ(d[i].szMountPoint, want[i].mount) << i;
    EXPECT_EQ(d[i].szDevice, want[i].dev) << i;
    EXPECT_EQ(d[i].szFsType, want[i].fs) << i;
  }
  EXPECT_EQ(d[0].nMajor, 8u);
  EXPECT_EQ(d[0].nMinor, 2u);

  // A removable disk leaves no gap in the letters.
  auto fixed = machine_ParseMountInfo(kMountInfo, [](uint32_t ma, uint32_t mi) { return ma == 8 && mi == 17; });
  // Without 8:17 the USB stick is gone, and /data moves up from G to F.
  ASSERT_EQ(fixed.size(), 5u);
  EXPECT_EQ(fixed[3].szMountPoint, "/data");
  EXPECT_EQ(fixed[3].cLetter, L'F');
}

TEST(MachineParse, MountInfoStopsAtZ) {
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += std::to_string(i) + " 1 8:" + std::to_string(i) + " / /m" + std::to_string(i) +
            " rw - ext4 /dev/sd" + std::to_string(i) + " rw\n";
  auto d = machine_ParseMountInfo(text);
  // C to Z are 24 letters, so the last six of the 30 devices are dropped.
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(d.back().cLetter, L'Z');
}

TEST(MachineParse, OsReleaseAndKernelVersion) {
  MachineOsInfo os;
  machine_ParseOsRelease("# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", &os);
  EXPECT_EQ(os.szName, L"Debian GNU/Linux");
  EXPECT_EQ(os.szVersionId, L"12");
  EXPECT_EQ(os.szPrettyName, L"Debian GNU/Linux 12 (bookworm)");
  // Single quotes keep the double quotes inside them as they are; within double quotes, \" becomes
  // a plain quote.
  machine_ParseOsRelease("NAME='Arch \"Linux\"'\nVERSION_ID=\"1\\\"2\"\n", &os);
  EXPECT_EQ(os.szName, L"Arch \"Linux\"");
  EXPECT_EQ(os.szVersionId, L"1\"2");
  EXPECT_EQ(os.szPrettyName, L"");
  machine_ParseOsRelease("NAME=Alpine\n", &os);
  EXPECT_EQ(os.szName, L"Alpine");

  struct Case { const char* release; uint32_t major, minor, build; };
  const Case cases[] = {{"6.1.0-18-amd64", 6, 1, 0}, {"5.15.133.1-microsoft-standard", 5, 15, 133},
                        {"4.19", 4, 19, 0},          {"6.8.0rc1", 6, 8, 0},
                        {"", 0, 0, 0},               {"x.1", 0, 0, 0}};
  for (const Case& c : cases) {
    machine_ParseKernelRelease(c.release, &os);
    EXPECT_EQ(os.nMajor, c.major) << c.release;
    EXPECT_EQ(os.nMinor, c.minor) << c.release;
    EXPECT_EQ(os.nBuild, c.build) << c.release;
  }
}

TEST(MachineParse, LocaleToLanguageId) {
  struct Case { const char* locale; uint16_t id; };
  // An identifier is the sublanguage times 0x400 plus the primary language: de_AT is 3 * 0x400 +
  // 0x07 = 0x0C07. Charset and modifier don't matter, nor does letter case or "-" in place of "_".
  const Case cases[] = {
      {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"de_DE.UTF-8", 0x0407},
      {"de_AT", 0x0C07},       {"de_CH.utf8", 0x0807},  {"fr_FR@euro", 0x040C},
      {"fr_CA.UTF-8", 0x0C0C}, {"es_ES.UTF-8", 0x040A}, {"es_MX", 0x080A},
      {"it_IT.UTF-8", 0x0410}, {"ja_JP.eucJP", 0x0411}, {"ko_KR.UTF-8", 0x0412},
      {"zh_CN.GB18030", 0x0804}, {"zh_TW.Big5", 0x0404}, {"nl_NL", 0x0413},
      {"pt_BR.UTF-8", 0x0416}, {"pt_PT", 0x0816},       {"ru_RU.KOI8-R", 0x0419},
      {"pl_PL", 0x0415},       {"sv_SE", 0x041D},       {"da_DK", 0x0406},
      {"fi_FI", 0x040B},       {"nb_NO", 0x0414},       {"cs_CZ", 0x0405},
      {"tr_TR", 0x041F},       {"el_GR", 0x0408},       {"he_IL", 0x040D},
      {"en-US", 0x0409},       {"DE_de", 0x0407},       {"de", 0x0407},
      {"de_BE.UTF-8", 0x0407},  // country outside the table: the language's default
      {"C", 0},                {"POSIX", 0},            {"C.UTF-8", 0},
      {"xx_YY", 0},            {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(machine_LangIdFromLocale(c.locale), c.id) << c.locale;
}

TEST(MachineParse, ZoneWorkgroupAndConsoleUser) {
  EXPECT_EQ(machine_ZoneFromLink("/usr/share/zoneinfo/Europe/Berlin"), L"Europe/Berlin");
  EXPECT_EQ(machine_ZoneFromLink("../usr/share/zoneinfo/posix/America/New_York"), L"America/New_York");
  EXPECT_EQ(machine_ZoneFromLink("/etc/alternatives/localtime"), L"");

  // The workgroup of [homes] must not be taken; section and key match in any letter case, and the
  // blanks around the value go.
  EXPECT_EQ(machine_ParseSmbWorkgroup("[homes]\nworkgroup = NOT\n[Global]\n ; x\n  Workgroup =  OFFICE \n"),
            L"OFFICE");
  EXPECT_EQ(machine_ParseSmbWorkgroup("[printers]\nworkgroup = P\n"), L"");

  using L = MachineLogin;
  // The graphical session wins although the tty login comes first in the list.
  EXPECT_EQ(machine_PickConsoleUser({{"remote", "pts/0", "10.0.0.5"}, {"tty", "tty2", ""},
                                     {"desk", "pts/1", ":0"}}), "desk");
  EXPECT_EQ(machine_PickConsoleUser({{"remote", "pts/0", "10.0.0.5"}, {"anna", "tty1", ""}}), "anna");
  EXPECT_EQ(machine_PickConsoleUser({{"x", ":1", ":1"}}), "x");
  EXPECT_EQ(machine_PickConsoleUser({{"remote", "pts/0", "10.0.0.5"}}), "");
  EXPECT_EQ(machine_PickConsoleUser(std::vector<L>{}), "");
}

TEST(MachineTimeZone, BiasesFollowWindowsSigns) {
  struct Case { const char* tz; int32_t bias, dstBias; bool dst; const wchar_t* stdName; const wchar_t* dstName; };
  // POSIX TZ offsets count hours west of Greenwich, the same sign as the Windows bias: EST5 gives
  // 5 * 60 = 300, and -5:30 gives -330. Daylight time is one hour ahead unless the text says
  // otherwise, hence -60.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, true, L"CET", L"CEST"},
      {"EST5EDT,M3.2.0,M11.1.0", 300, -60, true, L"EST", L"EDT"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, true, L"AEST", L"AEDT"},  // southern summer
      {"UTC0", 0, 0, false, L"UTC", L""},
      {"<+0530>-5:30", -330, 0, false, L"+0530", L""},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    MachineTimeZone z;
    ASSERT_EQ(machine_GetTimeZone(&z), KST_OK) << c.tz;
    EXPECT_EQ(z.szName, text_Utf8ToWide(c.tz));
    EXPECT_EQ(z.nBias, c.bias) << c.tz;
    EXPECT_EQ(z.nStandardBias, 0) << c.tz;
    EXPECT_EQ(z.nDaylightBias, c.dstBias) << c.tz;
    EXPECT_EQ(z.bDaylight, c.dst) << c.tz;
    EXPECT_EQ(z.szStandardName, c.stdName) << c.tz;
    EXPECT_EQ(z.szDaylightName, c.dstName) << c.tz;
  }
}

TEST(MachineLanguage, LocaleVariablesInPosixOrder) {
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  // Unset for the test, because a value from the surrounding environment would win over
  // LC_MESSAGES.
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv msg("LC_MESSAGES", "ja_JP.UTF-8");
  uint16_t id = 0;
  ASSERT_EQ(machine_GetUserLangId(&id), KST_OK);
  EXPECT_EQ(id, 0x0411);
  {
    ScopedEnv all2("LC_ALL", "de_DE.UTF-8");
    ASSERT_EQ(machine_GetUserLangId(&id), KST_OK);
    EXPECT_EQ(id, 0x0407);
  }
  {
    ScopedEnv all2("LC_ALL", "C");
    // "C" in LC_ALL settles the search: the getter doesn't go on to the Japanese LC_MESSAGES, and
    // it sets id back to 0 from the German value.
    EXPECT_EQ(machine_GetUserLangId(&id), MACHINE_E_NOT_AVAILABLE);
    EXPECT_EQ(id, 0);
  }
}

// The getters wire the system files to the parsers; only shapes are checked, not values.
TEST(MachineGetters, ReadThisMachine) {
  MachineMemory m;
  ASSERT_EQ(machine_GetMemory(&m), KST_OK);
  EXPECT_GT(m.nTotal, 0u);
  EXPECT_LE(m.nFree, m.nTotal);
  MachineOsInfo os;
  ASSERT_EQ(machine_GetOsInfo(&os), KST_OK);
  EXPECT_FALSE(os.szKernelRelease.empty());
  EXPECT_GT(os.nMajor, 0u);
#if defined(_WIN32)
  EXPECT_EQ(os.szName, L"Windows");
  EXPECT_STREQ(machine_PlatformName(), L"Windows");
  // The system drive is a fixed drive of its own letter, with its sizes.
  std::vector<MachineDrive> drives;
  ASSERT_EQ(machine_GetFixedDrives(&drives), KST_OK);
  EXPECT_EQ(drives[0].cLetter, L'C');
  EXPECT_EQ(drives[0].szMountPoint, "C:/");
  EXPECT_GT(drives[0].nTotal, 0u);
  EXPECT_LE(drives[0].nFree, drives[0].nTotal);
#else
  EXPECT_TRUE(os.szServicePack.empty());
  EXPECT_STREQ(machine_PlatformName(), L"Linux");
#endif
  MachineCpuInfo c;
  ASSERT_EQ(machine_GetCpu(&c), KST_OK);
  EXPECT_GE(c.nCount, 1u);
  std::wstring name;
  ASSERT_EQ(machine_GetComputerName(&name), KST_OK);
  EXPECT_EQ(name.find(L'.'), std::wstring::npos);
  // Succeeds with nobody at the console too, since the getter then falls back to the user of this
  // process.
  ASSERT_EQ(machine_GetUserName(&name), KST_OK);
  EXPECT_FALSE(name.empty());
}

}  // namespace
