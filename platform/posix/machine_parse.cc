// Parsers of the system files behind platform/machine.h; pure text work, no system calls,
// so every backend and the tests can share them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "common/text.h"
#include "platform/machine.h"

namespace {

// Calls f(key, value) for each "key : value" (cpuinfo) or "key: value" (meminfo) line.
template <class F>
void each_colon_line(std::string_view text, F f) {
  // Each round cuts one line off the front, and a last line without a newline still counts. Lines
  // with no colon, such as the blank ones between processors, are skipped; the split is at the
  // first colon, so a value may hold more of them. The callback gets views into the text, not
  // copies.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    f(text_Trim(line.substr(0, colon)), text_Trim(line.substr(colon + 1)));
  }
}

// Stops at the first character that is not a digit, so "16384 kB" gives 16384. Text with no
// leading digit gives 0, the same as a real zero, so callers that must tell them apart test the
// first character themselves.
uint64_t to_u64(std::string_view s) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  return v;
}

// Undoes the octal escapes (\040 for space) of mountinfo fields.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded: \040 is 0 * 64 + 4 * 8 + 0 = 32,
    // a space. Anything else is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A run of spaces counts as one separator, so no field is empty. The fields are views into the
// line and live only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// A shell-quoted os-release value: "..." with backslash escapes, '...' literal, or bare.
std::string unquote(std::string_view v) {
  v = text_Trim(v);
  std::string out;
  if (!v.empty() && v[0] == '\'') {
    size_t end = v.find('\'', 1);
    // Without a closing quote the rest of the value is taken.
    return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // Quoted and bare values share the loop, but only a quoted one ends at an unescaped double
  // quote, with whatever follows dropped. A backslash gives way to the character after it; as the
  // very last character it is kept.
  bool dq = !v.empty() && v[0] == '"';
  for (size_t i = dq ? 1 : 0; i < v.size(); ++i) {
    char c = v[i];
    if (dq && c == '"') break;
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out += c;
  }
  return out;
}

struct LangEntry { const char* locale; uint16_t id; };
// Full locales first; the bare language gives its primary country's identifier.
constexpr LangEntry kLangs[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_IN", 0x4009}, {"en", 0x0409},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de", 0x0407},
    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"fr", 0x040C},
    // Spain reports the traditional-sort identifier, as the systems of the agent's era did.
    {"es_ES", 0x040A}, {"es_MX", 0x080A}, {"es_AR", 0x2C0A}, {"es_CO", 0x240A}, {"es_CL", 0x340A},
    {"es", 0x040A},
    {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"it", 0x0410},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"pt", 0x0816},
    {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"nl", 0x0413},
    {"ja_JP", 0x0411}, {"ja", 0x0411}, {"ko_KR", 0x0412}, {"ko", 0x0412},
    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh", 0x0804},
    {"ru_RU", 0x0419}, {"ru", 0x0419}, {"pl_PL", 0x0415}, {"pl", 0x0415},
    {"cs_CZ", 0x0405}, {"cs", 0x0405}, {"sk_SK", 0x041B}, {"sk", 0x041B},
    {"hu_HU", 0x040E}, {"hu", 0x040E}, {"ro_RO", 0x0418}, {"ro", 0x0418},
    {"sv_SE", 0x041D}, {"sv_FI", 0x081D}, {"sv", 0x041D}, {"da_DK", 0x0406}, {"da", 0x0406},
    {"nb_NO", 0x0414}, {"nb", 0x0414}, {"nn_NO", 0x0814}, {"no_NO", 0x0414}, {"fi_FI", 0x040B},
    {"fi", 0x040B}, {"el_GR", 0x0408}, {"el", 0x0408}, {"tr_TR", 0x041F}, {"tr", 0x041F},
    {"he_IL", 0x040D}, {"he", 0x040D}, {"ar_SA", 0x0401}, {"ar_EG", 0x0C01}, {"ar", 0x0401},
    {"th_TH", 0x041E}, {"th", 0x041E}, {"uk_UA", 0x0422}, {"uk", 0x0422},
    {"bg_BG", 0x0402}, {"bg", 0x0402}, {"hr_HR", 0x041A}, {"hr", 0x041A},
    {"sl_SI", 0x0424}, {"sl", 0x0424}, {"et_EE", 0x0425}, {"et", 0x0425},
    {"lv_LV", 0x0426}, {"lv", 0x0426}, {"lt_LT", 0x0427}, {"lt", 0x0427},
    {"ca_ES", 0x0403}, {"ca", 0x0403}, {"id_ID", 0x0421}, {"id", 0x0421},
    {"vi_VN", 0x042A}, {"vi", 0x042A}, {"hi_IN", 0x0439}, {"hi", 0x0439},
};

// Takes the name without its "/dev/" and matches by prefix, so "sr" covers sr0 and sr1. "ram" does
// not cover zram0, hence the separate entry.
bool is_skipped_device(std::string_view dev) {
  // Loop images, RAM disks, optical and floppy drives, network block devices.
  for (std::string_view p : {"loop", "ram", "zram", "sr", "scd", "fd", "nbd"})
    if (dev.starts_with(p)) return true;
  return false;
}

// Listed names must match whole, which is why nfs and nfs4 both appear.
bool is_skipped_fs(std::string_view fs) {
  for (std::string_view f : {"iso9660", "udf", "squashfs", "cramfs", "romfs", "erofs", "nfs", "nfs4",
                             "cifs", "smb3", "tmpfs", "devtmpfs", "ramfs", "overlay"})
    if (fs == f) return true;
  return fs.starts_with("fuse.");  // fuse.sshfs and the like; "fuseblk" is a local disk
}

}  // namespace

KstStatus machine_ParseCpuInfo(std::string_view text, MachineCpuInfo* out) {
  *out = MachineCpuInfo{};
  double mhz = 0;
  bool first = true;
  each_colon_line(text, [&](std::string_view k, std::string_view v) {
    if (k == "processor") {
      // Tested before the count goes up, so it is true for the first processor's block and false
      // from the second on. Lines ahead of any "processor" line are accepted too, since the flag
      // starts out true.
      first = out->nCount == 0;
      ++out->nCount;
      return;
    }
    if (!first) return;  // the first processor describes them all
    std::string val(v);
    // "Processor" only fills an empty model, while "model name" replaces whatever is there, so the
    // latter wins in either order.
    if (k == "model name" || (k == "Processor" && out->szModel.empty())) out->szModel = text_Utf8ToWide(v);
    else if (k == "vendor_id") out->szVendor = text_Utf8ToWide(v);
    else if (k == "cpu family") out->nFamily = static_cast<int32_t>(to_u64(v));
    else if (k == "model" && !v.empty() && isdigit(static_cast<unsigned char>(v[0]))) out->nModel = static_cast<int32_t>(to_u64(v));
    else if (k == "stepping" && !v.empty() && isdigit(static_cast<unsigned char>(v[0]))) out->nStepping = static_cast<int32_t>(to_u64(v));
    else if (k == "cpu MHz") mhz = std::strtod(val.c_str(), nullptr);
  });
  if (out->nCount == 0) return MACHINE_E_NOT_AVAILABLE;
  // Rounds to the nearest: 2399.998 becomes 2400. With no "cpu MHz" line the sum is 0.5 and the
  // result 0.
  out->nMHz = static_cast<uint32_t>(mhz + 0.5);
  return KST_OK;
}

std::wstring machine_CpuIdText(const MachineCpuInfo& c) {
  // Zero is a valid family, model or stepping; a negative number marks one that is not known, and
  // then there is no text at all rather than a partial one.
  if (c.szVendor.empty() || c.nFamily < 0 || c.nModel < 0 || c.nStepping < 0) return {};
  return c.szVendor + L" Family " + std::to_wstring(c.nFamily) + L" Model " + std::to_wstring(c.nModel) +
         L" Stepping " + std::to_wstring(c.nStepping);
}

KstStatus machine_ParseMemInfo(std::string_view text, MachineMemory* out) {
  *out = MachineMemory{};
  bool total = false, avail = false;
  uint64_t memFree = 0;
  each_colon_line(text, [&](std::string_view k, std::string_view v) {
    // "16384 kB" becomes 16384 * 1024 = 16777216 bytes; a value without the unit is taken as
    // bytes.
    uint64_t bytes = to_u64(v) * (v.ends_with("kB") ? 1024 : 1);
    if (k == "MemTotal") { out->nTotal = bytes; total = true; }
    else if (k == "MemAvailable") { out->nFree = bytes; avail = true; }
    else if (k == "MemFree") memFree = bytes;
  });
  if (!total) return MACHINE_E_NOT_AVAILABLE;
  // Decided after the whole text is read, so the order of the lines does not matter: MemFree
  // stands in only when MemAvailable never appeared.
  if (!avail) out->nFree = memFree;
  return KST_OK;
}

std::vector<MachineDrive> machine_ParseMountInfo(
    std::string_view text, const std::function<bool(uint32_t, uint32_t)>& isRemovable) {
  std::vector<MachineDrive> drives;
  std::set<std::string> devices;
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  // Letters start at C, so 24 drives reach Z and there is none left for another.
  while (!text.empty() && drives.size() < 24) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> f = split_spaces(line);
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields before the "-" varies, so what follows is found relative to
    // it. In "36 35 8:1 / /home rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, f[2] is the
    // device number, f[4] the mount point, dash[1] the file system and dash[2] the device. This
    // check is what makes those indexes valid.
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 3 || dash - f.begin() < 6) continue;
    MachineDrive d;
    std::string_view mm = f[2];
    size_t colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    d.nMajor = static_cast<uint32_t>(to_u64(mm.substr(0, colon)));
    d.nMinor = static_cast<uint32_t>(to_u64(mm.substr(colon + 1)));
    d.szMountPoint = unescape_octal(f[4]);
    d.szFsType = std::string(dash[1]);
    d.szDevice = unescape_octal(dash[2]);
    if (!d.szDevice.starts_with("/dev/") || is_skipped_device(std::string_view(d.szDevice).substr(5)) ||
        is_skipped_fs(d.szFsType))
      continue;
    // One device mounted in several places gives one drive, at the mount point listed first. Name
    // and number are both compared, because either can repeat while the other differs.
    if (devices.count(d.szDevice) || numbers.count({d.nMajor, d.nMinor})) continue;
    // The callback may be empty, and then nothing counts as removable. It is asked only about
    // lines that passed the other filters.
    if (isRemovable && isRemovable(d.nMajor, d.nMinor)) continue;
    devices.insert(d.szDevice);
    numbers.insert({d.nMajor, d.nMinor});
    // Taken from the size before the push: the first drive gets C, the second D. Skipped lines use
    // up no letter.
    d.cLetter = static_cast<wchar_t>(L'C' + drives.size());
    drives.push_back(std::move(d));
  }
  return drives;
}

// Touches only the three text fields; machine_ParseKernelRelease sets only the numbers, so the two
// can fill one MachineOsInfo in either order. If a key is repeated, its last value stays.
void machine_ParseOsRelease(std::string_view text, MachineOsInfo* out) {
  out->szName.clear();
  out->szVersionId.clear();
  out->szPrettyName.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text_Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    std::wstring v = text_Utf8ToWide(unquote(line.substr(eq + 1)));
    if (k == "NAME") out->szName = v;
    else if (k == "VERSION_ID") out->szVersionId = v;
    else if (k == "PRETTY_NAME") out->szPrettyName = v;
  }
}

void machine_ParseKernelRelease(std::string_view release, MachineOsInfo* out) {
  uint32_t* parts[3] = {&out->nMajor, &out->nMinor, &out->nBuild};
  for (uint32_t* p : parts) *p = 0;
  size_t i = 0;
  // Reads up to three numbers joined by dots and stops at the first thing that does not fit,
  // leaving the rest 0. "5.15.0-91" gives 5, 15 and 0; "6.1-rc3" gives 6 and 1 with build 0.
  for (int n = 0; n < 3; ++n) {
    if (i >= release.size() || !isdigit(static_cast<unsigned char>(release[i]))) break;
    size_t j = i;
    while (j < release.size() && isdigit(static_cast<unsigned char>(release[j]))) ++j;
    *parts[n] = static_cast<uint32_t>(to_u64(release.substr(i, j - i)));
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
}

uint16_t machine_LangIdFromLocale(std::string_view locale) {
  // Drops the codeset and modifier: "de_CH.UTF-8" and "de_CH@euro" both leave "de_CH".
  size_t cut = locale.find_first_of(".@");
  std::string_view base = locale.substr(0, cut);
  std::string key(base);
  std::replace(key.begin(), key.end(), '-', '_');  // "en-US" written the BCP 47 way
  // The first pass looks up the full name, the second the bare language. "en_SG" is not in the
  // table, so it is cut to "en" and gives 0x0409; "C" has no underscore, so the search ends after
  // one pass with 0.
  for (int pass = 0; pass < 2; ++pass) {
    for (const LangEntry& e : kLangs) {
      std::string_view name = e.locale;
      // The sizes must be compared first, as std::equal reads as many characters from key as name
      // has.
      if (name.size() == key.size() &&
          std::equal(name.begin(), name.end(), key.begin(),
                     [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); }))
        return e.id;
    }
    // A country outside the table still names its language.
    size_t us = key.find('_');
    if (us == std::string::npos) break;
    key.resize(us);
  }
  return 0;
}

std::wstring machine_ZoneFromLink(std::string_view target) {
  constexpr std::string_view kDir = "zoneinfo/";
  // The last match counts, so directories above it do not matter:
  // "/usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin". A target outside such a
  // directory gives an empty name.
  size_t pos = target.rfind(kDir);
  if (pos == std::string_view::npos) return {};
  std::string_view zone = target.substr(pos + kDir.size());
  for (std::string_view sub : {"posix/", "right/"})  // variant trees of the same zones
    if (zone.starts_with(sub)) zone.remove_prefix(sub.size());
  return text_Utf8ToWide(zone);
}

std::wstring machine_ParseSmbWorkgroup(std::string_view text) {
  bool global = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text_Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Each header switches the flag, so a workgroup key in another section, or before any
      // header, is passed over. The first one found under [global] is returned.
      global = text_EqualNoCaseUtf8(line, "[global]");
      continue;
    }
    size_t eq = line.find('=');
    if (global && eq != std::string_view::npos && text_EqualNoCaseUtf8(text_Trim(line.substr(0, eq)), "workgroup"))
      return text_Utf8ToWide(text_Trim(line.substr(eq + 1)));
  }
  return {};
}

std::string machine_PickConsoleUser(const std::vector<MachineLogin>& logins) {
  // All logins are searched for a display such as ":0", in the line or the host, before any text
  // console is considered. With one user on tty1 listed first and another on ":0", the second is
  // picked.
  for (const MachineLogin& l : logins)
    if (!l.szUser.empty() && (l.szLine.starts_with(":") || l.szHost.starts_with(":"))) return l.szUser;
  // An empty host is required here, so a login that names a remote host is not taken for the
  // console; lines such as "pts/0" match neither form.
  for (const MachineLogin& l : logins)
    if (!l.szUser.empty() && l.szHost.empty() && (l.szLine.starts_with("tty") || l.szLine == "console"))
      return l.szUser;
  return {};
}
