// POSIX backend of the getters of platform/machine.h: reads /proc, /sys, /etc and utmp and
// hands the text to the parsers of machine_parse.cc.
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/text.h"
#include "platform/machine.h"
#include "platform/posix/syscall_table.h"

namespace {

// The whole of a small system file; empty when it cannot be read. (Kept here rather than
// taken from the file concern so that each concern's library links on its own.)
std::string read_text(const char* path) {
  std::string s;
  // The handle closes the descriptor on each way out of the function, including the error path.
  PHandle owner(::open(path, O_RDONLY | O_CLOEXEC));
  if (!owner.valid()) return s;
  const int fd = psys_Fd(owner);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arriving before data was read is no failure, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An error part-way drops what was already collected, so no parser sees a truncated text; n
      // == 0 is the normal end of file and keeps it.
      if (n < 0) s.clear();
      break;
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Stores the value and derives the status from it, so MACHINE_E_NOT_AVAILABLE goes with an empty
// string. The old content of *out is overwritten in both cases.
KstStatus give(std::wstring* out, std::wstring v) {
  *out = std::move(v);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

std::string host_name() {
  char buf[256] = {};
  // POSIX leaves open whether a truncated name is terminated; the zeroed buffer and the size less
  // one guarantee the final null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

const wchar_t* machine_PlatformName() { return L"Linux"; }

KstStatus machine_GetComputerName(std::wstring* out) {
  std::string h = host_name();
  // "web1.example.org" gives "web1"; without a dot, find returns npos and substr keeps the whole
  // name.
  return give(out, text_Utf8ToWide(h.substr(0, h.find('.'))));
}

namespace {

// Copies the login records under the lock and chooses among them after it is released. Callers
// treat an empty result as nobody logged in.
std::string console_user() {
  std::vector<MachineLogin> logins;
  {
    // The utmpx calls share one static cursor per process.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    ::setutxent();
    while (struct utmpx* u = ::getutxent()) {
      if (u->ut_type != USER_PROCESS) continue;
      // These utmpx fields have a fixed width and carry no terminator when full, so strnlen bounds
      // each copy by the field size.
      logins.push_back({std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)),
                        std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line)),
                        std::string(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host))});
    }
    ::endutxent();
  }
  return machine_PickConsoleUser(logins);
}

}  // namespace

KstStatus machine_GetConsoleUid(uint32_t* out) {
  std::string user = console_user();
  // Unlike machine_GetUserName, this does not fall back to the account of the process.
  if (user.empty()) return KST_E_NOT_FOUND;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 with a null res when the name is unknown, so both must be tested. An
  // entry too long for buf also ends as KST_E_NOT_FOUND.
  if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return KST_E_NOT_FOUND;
  *out = static_cast<uint32_t>(res->pw_uid);
  return KST_OK;
}

KstStatus machine_GetUserName(std::wstring* out) {
  std::string user = console_user();
  if (user.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // With no console user, the account of the effective uid stands in. pw_name points into buf,
    // so it is copied before buf goes out of scope.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) user = res->pw_name;
  }
  return give(out, text_Utf8ToWide(user));
}

KstStatus machine_GetDomainName(std::wstring* out) {
  std::string fqdn = host_name();
  // The resolver is asked only when the host name has no domain part of its own, which spares a
  // possibly slow lookup.
  if (fqdn.find('.') == std::string::npos && !fqdn.empty()) {
    // The canonical name from the resolver (hosts file first, as configured).
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(fqdn.c_str(), nullptr, &hints, &res) == 0 && res) {
      // ai_canonname belongs to the result list, so it must be copied before freeaddrinfo.
      if (res->ai_canonname) fqdn = res->ai_canonname;
      ::freeaddrinfo(res);
    }
  }
  size_t dot = fqdn.find('.');
  // Everything after the first dot counts: "pc.lab.example.org" gives "lab.example.org".
  std::string domain = dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
  // These are placeholders for an unset domain, so they are reported as not available.
  if (domain == "localdomain" || domain == "(none)") domain.clear();
  return give(out, text_Utf8ToWide(domain));
}

KstStatus machine_GetWorkgroupName(std::wstring* out) {
  return give(out, machine_ParseSmbWorkgroup(read_text("/etc/samba/smb.conf")));
}

KstStatus machine_GetCpu(MachineCpuInfo* out) {
  KstStatus s = machine_ParseCpuInfo(read_text("/proc/cpuinfo"), out);
  // When the parser fails, the count of online processors is enough for success; if that is
  // missing too, the parser's own status is returned.
  if (kst_failed(s)) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return s;
    out->nCount = static_cast<uint32_t>(n);
  }
  // The nominal maximum, not the momentary clock that "cpu MHz" shows.
  std::string khz = read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  // The file is in kHz, and adding 500 rounds to the nearest MHz: 2399600 becomes 2400. A result
  // not above zero leaves nMHz as it was.
  if (int32_t k = text_ToInt(text_Utf8ToWide(khz)); k > 0) out->nMHz = static_cast<uint32_t>((k + 500) / 1000);
  return KST_OK;
}

KstStatus machine_GetMemory(MachineMemory* out) {
  return machine_ParseMemInfo(read_text("/proc/meminfo"), out);
}

KstStatus machine_GetOsInfo(MachineOsInfo* out) {
  *out = MachineOsInfo{};
  std::string rel = read_text("/etc/os-release");
  if (rel.empty()) rel = read_text("/usr/lib/os-release");
  // The parser's outcome is not checked here: an empty szName is filled from uname below.
  machine_ParseOsRelease(rel, out);
  struct utsname u;
  if (::uname(&u) != 0) return MACHINE_E_NOT_AVAILABLE;
  if (out->szName.empty()) out->szName = text_Utf8ToWide(u.sysname);
  out->szKernelRelease = text_Utf8ToWide(u.release);
  machine_ParseKernelRelease(u.release, out);
  return KST_OK;
}

KstStatus machine_GetTimeZone(MachineTimeZone* out) {
  *out = MachineTimeZone{};
  const char* tz = std::getenv("TZ");
  if (tz && *tz) {
    // POSIX allows a leading colon before the zone, so ":Europe/Berlin" yields "Europe/Berlin".
    out->szName = text_Utf8ToWide(tz[0] == ':' ? tz + 1 : tz);
  } else {
    std::string t = read_text("/etc/timezone");
    // Only the first line is used; without a newline, npos keeps the whole text.
    out->szName = text_Utf8ToWide(text_Trim(std::string_view(t).substr(0, t.find('\n'))));
    if (out->szName.empty()) {
      char buf[512];
      // readlink does not terminate its result, so the byte count n sets the length of the view.
      ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
      if (n > 0) out->szName = machine_ZoneFromLink(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::tzset();
  // Sample mid-winter and mid-summer of this year: one of them is standard time on either
  // hemisphere, the other daylight time where the zone has it.
  time_t now = ::time(nullptr);
  struct tm cur;
  if (!::localtime_r(&now, &cur)) return MACHINE_E_NOT_AVAILABLE;
  bool haveStd = false;
  for (int mon : {0, 6}) {
    struct tm probe = {};
    probe.tm_year = cur.tm_year;
    probe.tm_mon = mon;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    // -1 lets mktime work out whether daylight time applies on that date; 0 would assert standard
    // time.
    probe.tm_isdst = -1;
    time_t t = ::mktime(&probe);
    struct tm lt;
    if (t == static_cast<time_t>(-1) || !::localtime_r(&t, &lt)) continue;
    // tm_gmtoff counts seconds east of UTC, the bias minutes west of it: 3600 for UTC+1 becomes
    // -60.
    int32_t bias = static_cast<int32_t>(-lt.tm_gmtoff / 60);
    std::wstring abbr = lt.tm_zone ? text_Utf8ToWide(lt.tm_zone) : std::wstring();
    if (lt.tm_isdst > 0) {
      out->bDaylight = true;
      out->szDaylightName = abbr;
      out->nDaylightBias = bias;  // made relative below
    } else if (!haveStd) {
      // In a zone without daylight time both samples arrive here, and the January one is kept.
      haveStd = true;
      out->nBias = bias;
      out->szStandardName = abbr;
    }
  }
  if (!haveStd) return MACHINE_E_NOT_AVAILABLE;
  // Done after the loop because south of the equator the daylight sample comes first, before nBias
  // is known. For New York, 240 - 300 gives -60.
  out->nDaylightBias = out->bDaylight ? out->nDaylightBias - out->nBias : 0;
  return KST_OK;
}

KstStatus machine_GetUserLangId(uint16_t* out) {
  *out = 0;
  // The usual locale precedence: the first variable that is set and not empty decides, even if its
  // value maps to no language id.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      *out = machine_LangIdFromLocale(v);
      break;
    }
  }
  return *out ? KST_OK : MACHINE_E_NOT_AVAILABLE;
}

KstStatus machine_GetFixedDrives(std::vector<MachineDrive>* out) {
  auto removable = [](uint32_t major, uint32_t minor) {
    // The flag sits on the whole disk: for a partition look one level up.
    std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    std::string flag = read_text((base + "/removable").c_str());
    // The entry under /sys/dev/block is a symbolic link, resolved before "..", so for partition
    // 8:1 this reaches the directory of the disk that holds it.
    if (flag.empty()) flag = read_text((base + "/../removable").c_str());
    // A flag that cannot be read in either place counts as not removable.
    return !flag.empty() && flag[0] == '1';
  };
  *out = machine_ParseMountInfo(read_text("/proc/self/mountinfo"), removable);
  for (MachineDrive& d : *out) {
    struct statvfs sv;
    // A mount point that cannot be queried stays in the list; only its sizes are not filled in
    // here.
    if (::statvfs(d.szMountPoint.c_str(), &sv) == 0) {
      // f_blocks and f_bfree are counted in units of f_frsize; f_bsize serves only where that is
      // zero.
      uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
      d.nTotal = static_cast<uint64_t>(sv.f_blocks) * unit;
      // f_bfree includes blocks reserved for privileged users, so an ordinary user may be able to
      // write less.
      d.nFree = static_cast<uint64_t>(sv.f_bfree) * unit;
    }
  }
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}
