/*
 * Turns the installer's arguments into a SetupOptions or rejects the line as a whole.
 * setup_ParseCommandLine looks each argument up in kOptions and sends its value through the check
 * for that option, such as the wide conversion, the password decryption or the path test of
 * setup_IsUsableTarget. Install paths also pass setup_ExpandPathVariables, which asks a
 * SetupRegReader for folder names, so a test can supply its own. Results gather in a local object
 * and reach the caller only on success.
 */
#include "tools/kstsetup/setup_cli.h"

#include <cstring>
#include <string_view>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/sign/sign.h"
#include "platform/registry.h"
#include "tools/kstsetup/setup_platform.h"

namespace {

// Compared with >=, so an expanded path of 519 characters is used and one of 520 is not. The count
// is taken after double slashes are joined.
constexpr size_t kMaxExpanded = 520;
constexpr size_t kMaxValue = 260;

// Text that comes back unchanged through the wide form: anything else is a failed conversion.
bool ToWide(const std::string& s, std::wstring* out) {
  std::wstring w = text_Utf8ToWide(s);
  // Comparing the text after the round trip finds input the conversion could not represent. The
  // length is that of the wide form, at most 259 units.
  if (text_WideToUtf8(w) != s || w.size() >= kMaxValue) return false;
  *out = w;
  return true;
}

// The option names, longest first where one begins with another, so that "installpath=" is
// never taken for "install".
enum class Opt { InstallPath, Install, Remove, User, Domain, Password, Module, ShowUi, ServerKey, SiteInfo };
struct OptName {
  const char* szName;
  Opt opt;
};
// A name that ends in "=" matches only with it, so "/user" alone is skipped as unknown. "install"
// and "remove" match as bare beginnings, which is why "/installation-please" still selects an
// installation.
constexpr OptName kOptions[] = {
    {"installpath=", Opt::InstallPath}, {"install", Opt::Install},  {"remove", Opt::Remove},
    {"user=", Opt::User},               {"domain=", Opt::Domain},   {"password=", Opt::Password},
    {"module=", Opt::Module},           {"showui=", Opt::ShowUi},   {"serverkey=", Opt::ServerKey},
    {"siteinfo=", Opt::SiteInfo},
};

// Only the text is lowered, and only A to Z, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Decodes the text form into a fixed buffer, decrypts it in place and converts the result to wide
// text. The outcome is kept in ok instead of returning early, so the clean-up at the end also runs
// after a failed step.
bool DecodePassword(const std::string& value, std::wstring* out) {
  if (value.size() >= kMaxValue) return false;
  uint8_t buf[QRVSIGN_PASSWORD_BYTES] = {};
  size_t len = 0;
  bool ok = qrvmcomn_DecodeString(value.c_str(), kMaxValue, buf, sizeof buf, &len) == KST_OK &&
            qrvsign_Decrypt(buf, sizeof buf) == KST_OK;
  if (ok) {
    // strnlen stops at the buffer's end, so a password that fills it without a closing zero is
    // still read within bounds.
    std::string text(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), sizeof buf));
    ok = ToWide(text, out);
    std::fill(text.begin(), text.end(), '\0');
  }
  // Writing through a volatile pointer keeps the compiler from dropping the clearing of a buffer
  // that is never read again.
  volatile uint8_t* p = buf;
  for (size_t i = 0; i < sizeof buf; ++i) p[i] = 0;
  return ok;
}

// A file named on the command line: absolute and plain, as a target is.
bool UsableFile(const std::string& path) { return setup_IsUsableTarget(path); }

}  // namespace

bool setup_ExpandPathVariables(const std::string& value, const SetupRegReader& reg, std::string* out) {
  if (value.find('<') == std::string::npos) {
    *out = value;
    return true;
  }
  std::string result;
  bool bName = false;
  size_t start = 0;
  // Runs one step past the end so that the text after the last bracket is added too.
  // "<PROGRAM_FILES_DIR>/KSTAgent" splits into an empty text, the name and "/KSTAgent"; with the
  // registry value "/srv/programs" this gives "/srv/programs/KSTAgent".
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '<' && value[i] != '>') continue;
    std::string piece = value.substr(start, i - start);
    start = i + 1;
    if (!bName) {
      result += piece;
    } else if (piece == "PROGRAM_FILES_DIR" || piece == "PROGRAM_FILES_COMMON_DIR") {
      std::wstring v = reg(piece == "PROGRAM_FILES_DIR" ? L"ProgramFilesDir" : L"CommonFilesDir");
      // Where the machine names no folder, the places this platform keeps them.
      result += v.empty() ? setup_PathVariableDefault(piece) : setup_NormalPath(text_WideToUtf8(v));
    } else if (piece == "SYSTEM_DRIVE") {
      result += setup_PathVariableDefault(piece);
    } else {
      return false;
    }
    // Each bracket switches between plain text and a variable name.
    bName = !bName;
  }
  // A drive written before a path ("<SYSTEM_DRIVE>/opt") must not give "//opt".
  std::string joined;
  for (char c : result)
    if (!(c == '/' && !joined.empty() && joined.back() == '/')) joined += c;
  *out = joined.size() >= kMaxExpanded ? value : joined;
  return true;
}

bool setup_ParseCommandLine(const std::vector<std::string>& args, const SetupRegReader& reg,
                            SetupOptions* out) {
  SetupOptions o;
  bool bAny = false;
  for (size_t a = 1; a < args.size(); ++a) {
    const std::string& arg = args[a];
    // Also needed by the next line: substr(1) on an empty view would throw.
    if (arg.empty()) continue;
    // The first character is dropped whatever it is, so "/install" and "-install" are the same
    // option.
    std::string_view word = std::string_view(arg).substr(1);
    const OptName* hit = nullptr;
    for (const OptName& n : kOptions)
      if (StartsWithNoCase(word, n.szName)) {
        hit = &n;
        break;
      }
    if (!hit) continue;  // other arguments are skipped
    bAny = true;
    // Cuts at the first "=", so later ones stay in the value: "/installpath=drive=/opt/B" gives
    // "drive=/opt/B", which the install path case cuts once more to "/opt/B".
    size_t eq = arg.find('=');
    std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    switch (hit->opt) {
      // When both modes are given, the later argument wins.
      case Opt::Install: o.mode = SetupMode::Install; break;
      case Opt::Remove: o.mode = SetupMode::Remove; break;
      case Opt::InstallPath: {
        std::string expanded;
        if (!setup_ExpandPathVariables(setup_NormalPath(value), reg, &expanded)) return false;
        // A value that still holds "=" is taken after it, without a trailing separator.
        if (size_t e = expanded.find('='); e != std::string::npos) expanded = expanded.substr(e + 1);
        while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
        // Tested last, because expansion can bring in registry text and the cuts above change the
        // path. "/" keeps its only slash in the loop above and is refused here.
        if (!setup_IsUsableTarget(expanded)) return false;
        o.bInstallPath = true;
        o.szInstallPath = expanded;
        break;
      }
      case Opt::User: if (!ToWide(value, &o.szUser)) return false; break;
      case Opt::Domain: if (!ToWide(value, &o.szDomain)) return false; break;
      case Opt::Password: if (!DecodePassword(value, &o.szPassword)) return false; break;
      case Opt::Module: {
        std::wstring w;
        if (!ToWide(value, &w) || value.find('"') != std::string::npos) return false;
        o.szModule = value;
        break;
      }
      case Opt::ShowUi: {
        char* end = nullptr;
        unsigned long v = strtoul(value.c_str(), &end, 10);
        // Text without leading digits gives 0, so "/showui=" sets 0 and not the default of 1.
        o.nShowUi = static_cast<uint32_t>(v);  // decimal, as far as it goes
        break;
      }
      case Opt::ServerKey: value = setup_NormalPath(value); if (!UsableFile(value)) return false; o.szServerKey = value; break;
      case Opt::SiteInfo: value = setup_NormalPath(value); if (!UsableFile(value)) return false; o.szSiteInfo = value; break;
    }
  }
  // A line with only unknown words is rejected, but one known option is enough:
  // "/installpath=/opt/Kst/" alone passes with the mode None.
  if (!bAny) return false;
  *out = std::move(o);
  return true;
}

SetupRegReader setup_MachineRegReader() {
  return [](const std::wstring& name) {
    RegKey k;
    std::wstring v;
    // A failure here returns an empty string, which makes setup_ExpandPathVariables fall back to
    // the platform's default folder.
    if (reg_OpenKey(REG_HKLM, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", &k) != KST_OK ||
        reg_GetString(&k, name, &v, 520) != KST_OK)
      return std::wstring();
    return v;
  };
}
