// kstreg's commands over platform/registry.h. Every failure prints one line naming the key.
#include "tools/kstreg/kstreg_cli.h"

#include <iostream>
#include <iterator>
#include <sstream>

#include "common/build_info.h"
#include "common/cli.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "tools/kstreg/kstreg_format.h"

namespace {

// One command's help. The same entries also decide which command names exist, through find_verb.
struct VerbHelp {
  const char* szName;
  const char* szUsage;  // the verb's line of the usage
  const char* szMore;   // what only the verb's own --help says, or ""
};

// The names must match the comparisons at the end of kstreg_Run. Import is the fallthrough there,
// so a name added only here would run as an import.
const VerbHelp kVerbs[] = {
    {"get", "get KEY [NAME]                          all values as NAME=TYPE:VALUE, or one value alone\n",
     "Reads only: a missing registry file is reported, never created.\n"},
    {"set", "set KEY NAME --type sz|dword|qword|binary VALUE\n",
     "VALUE may begin with \"-\" (as in -5); after KEY and NAME only --type and --registry\n"
     "are options there, and \"--\" ends the options anywhere (set K N --type sz -- --type).\n"},
    {"delete", "delete KEY [NAME] [--tree]              a value, an empty key, or a key with its subtree\n", ""},
    {"list", "list KEY                                subkeys, one per line\n",
     "Reads only: a missing registry file is reported, never created.\n"},
    {"export", "export KEY                              KEY and its subtree as text that import reads\n",
     "Reads only: a missing registry file is reported, never created.\n"},
    {"import", "import [FILE|-]                         keys and values from an export (default: stdin)\n",
     "import reads the whole file first: a file that does not parse changes nothing. A write that\n"
     "fails later stops the import and is not undone (each value is written on its own); the\n"
     "message says how many values were written before it.\n"},
};

const char kCommon[] =
    "KEY is like SOFTWARE\\Quorvane\\Kestrane\\Agent; a leading HKEY_LOCAL_MACHINE\\ or HKLM\\ is\n"
    "accepted. The registry file is --registry FILE, else $KST_REGISTRY, else the machine's.\n"
    "Exit status: 0 success, 1 key or value not found (or no registry file), 2 usage or other errors.\n";

std::string usage_text() {
  std::string s = "usage: kstreg [--registry FILE] COMMAND ...   (kstreg COMMAND --help for one command)\n";
  for (const auto& v : kVerbs) s += std::string("  ") + v.szUsage;
  s += "  --version                               the version and source revision of this build\n";
  for (const auto& v : kVerbs) s += v.szMore;
  return s + kCommon;
}

// Exact match, case included; null for a name that isn't a command.
const VerbHelp* find_verb(const std::string& name) {
  for (const auto& v : kVerbs) {
    if (name == v.szName) return &v;
  }
  return nullptr;
}

// The command line taken apart: pos[0] is the command and the rest its operands. When parse_args
// fails, the fields hold what came before the bad argument, which kstreg_Run still uses to find
// the command. hasType is kept apart from type, as --type may be given with an empty text.
struct Args {
  std::vector<std::string> pos;
  std::string type;
  std::string registry;
  bool hasType = false;
  bool tree = false;
  bool help = false;
  bool version = false;
};

// set's VALUE slot (after "set KEY NAME"): a value such as "-5" is data, not an option.
bool is_set_value_slot(const Args& a) { return a.pos.size() == 3 && a.pos[0] == "set"; }

// The options that still count as options in set's VALUE slot, in both the "--opt value" and the
// "--opt=value" form.
bool takes_argument(const std::string& s) {
  return s == "--type" || s.rfind("--type=", 0) == 0 || s == "--registry" ||
         s.rfind("--registry=", 0) == 0;
}

bool parse_args(const std::vector<std::string>& a, Args* out, std::string* why) {
  bool optionsDone = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& s = a[i];
    // In "set K N -5 --type dword" three positions are filled when "-5" comes up, so it becomes
    // the value; the slot is then used up and --type is read as an option again. Words such as
    // --help and --tree are data in this slot too. To store "--type" itself, "--" must come first.
    bool valueSlot = is_set_value_slot(*out) && s != "--" && !takes_argument(s);
    // A lone "-" is an operand, since import uses it for standard input.
    if (optionsDone || valueSlot || s.size() < 2 || s[0] != '-' || s == "-") {
      out->pos.push_back(s);
      continue;
    }
    // Gets an option's value from either form. It may be called only when s is the option itself
    // or begins with it and "=", because the second form is cut by length without a check. For the
    // first form it moves i forward, so the loop doesn't see the value again.
    auto take = [&](const char* opt, std::string* dst) {
      std::string o = opt;
      if (s == o) {
        if (i + 1 >= a.size()) {
          *why = o + " needs a value";
          return false;
        }
        *dst = a[++i];
        return true;
      }
      *dst = s.substr(o.size() + 1);  // --opt=value
      return true;
    };
    if (s == "--") optionsDone = true;
    else if (cli_IsHelp(s)) out->help = true;
    else if (cli_IsVersion(s)) out->version = true;
    else if (s == "--tree") out->tree = true;
    else if (s == "--type" || s.rfind("--type=", 0) == 0) {
      if (!take("--type", &out->type)) return false;
      out->hasType = true;
    } else if (s == "--registry" || s.rfind("--registry=", 0) == 0) {
      if (!take("--registry", &out->registry)) return false;
      // Catches both "--registry=" and an empty next argument. Otherwise kstreg_Run would take the
      // empty name for "not given" and quietly use the default registry.
      if (out->registry.empty()) {
        *why = "--registry needs a file";
        return false;
      }
    } else {
      *why = "unknown option " + s;
      return false;
    }
  }
  return true;
}

// The length test comes first, so a text shorter than the prefix is simply no match.
bool starts_no_case(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && text_EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// KEY as given on the command line, relative to HKEY_LOCAL_MACHINE.
std::wstring key_path(const std::string& key) {
  std::wstring w = text_Utf8ToWide(key);
  for (std::wstring_view root : {L"HKEY_LOCAL_MACHINE", L"HKLM"}) {
    if (text_EqualNoCase(w, root)) return L"";
    // The root must be followed by a backslash to be cut off: "HKLM\SOFTWARE" gives "SOFTWARE",
    // while a key called "HKLMX" stays whole. The root alone gives the empty path, which the
    // commands treat as the root key.
    if (starts_no_case(w, root) && w.size() > root.size() && w[root.size()] == L'\\')
      return w.substr(root.size() + 1);
  }
  return w;
}

// The full name for messages, whichever form of the root the user typed; an empty path shows the
// root alone.
std::string display(std::wstring_view path) {
  return "HKEY_LOCAL_MACHINE" + (path.empty() ? std::string() : "\\" + text_WideToUtf8(path));
}

// What each command needs besides its arguments. The streams are references to those of
// kstreg_Run's caller, so a Ctx must not outlive that call.
struct Ctx {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::string verb;  // the command, once known: wrong arguments point at its --help
};

// Prints the failure line and returns the exit code, so commands can end with "return
// report(...)". A detail replaces the text derived from the status, but the exit code still
// follows the status: not found gives 1, everything else 2. Call it before any other registry
// call, as it reads the last error text.
int report(Ctx& c, std::string_view what, KstStatus st, const std::string& detail = {}) {
  std::string why;
  // A missing registry file also arrives as "not found" and is told apart only by how the error
  // text begins. The line then names the registry and not the key, since the key was never looked
  // for.
  if (detail.empty() && st == KST_E_NOT_FOUND && reg_LastErrorText().rfind("no registry at ", 0) == 0) {
    c.err << "kstreg: " << reg_LastErrorText() << "\n";
    return KSTREG_EXIT_NOT_FOUND;
  }
  if (!detail.empty()) why = detail;
  else if (st == KST_E_NOT_FOUND) why = "not found";
  else if (st == KST_E_BUSY) why = "registry is locked by another process (" + reg_LastErrorText() + ")";
  else if (st == KST_E_CORRUPT) why = "registry file cannot be read (" + reg_LastErrorText() + ")";
  else if (st == KST_E_INVALID_ARG) why = "invalid name or value (" + reg_LastErrorText() + ")";
  else if (st == KST_E_ACCESS_DENIED) why = "access denied (" + reg_LastErrorText() + ")";
  else why = "failed (" + reg_LastErrorText() + ")";
  c.err << "kstreg: " << what << ": " << why << "\n";
  return st == KST_E_NOT_FOUND ? KSTREG_EXIT_NOT_FOUND : KSTREG_EXIT_ERROR;
}

// For wrong arguments. With c.verb empty the message concerns the whole program, else that
// command.
int usage(Ctx& c, const std::string& why) {
  c.err << cli_WrongArgument("kstreg", c.verb, why);
  return KSTREG_EXIT_ERROR;
}

// Turns the registry's values into the form the formatter takes, moving names and data. On failure
// *out is left as it was.
KstStatus read_values(const RegKey& k, std::vector<KstregValue>* out) {
  std::vector<RegValue> values;
  KstStatus r = reg_ReadValues(&k, &values);
  if (kst_failed(r)) return r;
  out->clear();
  for (auto& v : values) out->push_back({std::move(v.szName), v.nType, std::move(v.data)});
  return KST_OK;
}

int cmd_get(Ctx& c, const Args& a) {
  if (a.pos.size() < 2 || a.pos.size() > 3) return usage(c, "get takes KEY [NAME]");
  std::wstring path = key_path(a.pos[1]);
  RegKey k;
  if (KstStatus r = reg_OpenKey(REG_HKLM, path, &k); kst_failed(r)) return report(c, display(path), r);
  // Without NAME each value is a line with name and type; with NAME only the value itself is
  // printed, which suits scripts.
  if (a.pos.size() == 2) {
    std::vector<KstregValue> values;
    if (KstStatus r = read_values(k, &values); kst_failed(r)) return report(c, display(path), r);
    for (const auto& v : values) c.out << kstreg_FormatValueLine(v) << "\n";
    return KSTREG_EXIT_OK;
  }
  KstregValue v;
  v.szName = text_Utf8ToWide(a.pos[2]);
  // The first query passes no buffer and only learns the size; the data is fetched in the loop
  // with a buffer of that size.
  uint32_t size = 0;
  KstStatus r = reg_QueryValue(&k, v.szName, &v.nType, nullptr, &size);
  for (int tries = 0; kst_succeeded(r) && tries < 4; ++tries) {
    v.data.assign(size, '\0');
    r = reg_QueryValue(&k, v.szName, &v.nType, v.data.data(), &size);
    if (r != KST_E_MORE_DATA) break;  // grown by another writer meanwhile: ask again
    r = KST_OK;
  }
  if (kst_failed(r)) return report(c, display(path) + " value \"" + a.pos[2] + "\"", r);
  // The value may have become shorter between the two queries, so the buffer is cut to the size
  // last returned.
  v.data.resize(size);
  c.out << kstreg_FormatValuePlain(v) << "\n";
  return KSTREG_EXIT_OK;
}

int cmd_set(Ctx& c, const Args& a) {
  if (a.pos.size() != 4 || !a.hasType) return usage(c, "set takes KEY NAME --type TYPE VALUE");
  if (a.type != "sz" && a.type != "dword" && a.type != "qword" && a.type != "binary")
    return usage(c, "--type is one of sz, dword, qword, binary");
  std::wstring path = key_path(a.pos[1]);
  uint32_t type = 0;
  std::string data, why;
  // Parsed before the key is created, so a value that doesn't fit its type leaves no new key
  // behind.
  if (!kstreg_ParseTypedValue(a.type, a.pos[3], &type, &data, &why)) return usage(c, why);
  RegKey k;
  if (KstStatus r = reg_CreateKey(REG_HKLM, path, &k); kst_failed(r)) return report(c, display(path), r);
  KstStatus r = reg_SetValue(&k, text_Utf8ToWide(a.pos[2]), type, data.data(), static_cast<uint32_t>(data.size()));
  if (kst_failed(r)) return report(c, display(path) + " value \"" + a.pos[2] + "\"", r);
  return KSTREG_EXIT_OK;
}

int cmd_delete(Ctx& c, const Args& a) {
  if (a.pos.size() < 2 || a.pos.size() > 3) return usage(c, "delete takes KEY [NAME] [--tree]");
  // Refused rather than ignored: "delete KEY NAME --tree" leaves open whether the value or the
  // whole key is meant.
  if (a.pos.size() == 3 && a.tree) return usage(c, "--tree deletes a key, not a value");
  std::wstring path = key_path(a.pos[1]);
  if (a.pos.size() == 3) {
    RegKey k;
    if (KstStatus r = reg_OpenKey(REG_HKLM, path, &k); kst_failed(r)) return report(c, display(path), r);
    KstStatus r = reg_DeleteValue(&k, text_Utf8ToWide(a.pos[2]));
    if (kst_failed(r)) return report(c, display(path) + " value \"" + a.pos[2] + "\"", r);
    return KSTREG_EXIT_OK;
  }
  // Stops "delete HKLM", with or without --tree, before any registry call.
  if (path.empty()) return report(c, display(path), KST_E_INVALID_ARG, "the root key cannot be deleted");
  KstStatus r = a.tree ? reg_DeleteTree(REG_HKLM, path) : reg_DeleteKey(REG_HKLM, path);
  // Without --tree, access denied is taken to mean that the key still has subkeys, and the message
  // names the way out. With --tree the status keeps its usual wording.
  if (r == KST_E_ACCESS_DENIED && !a.tree)
    return report(c, display(path), r, "has subkeys; use --tree to delete it with them");
  return kst_failed(r) ? report(c, display(path), r) : KSTREG_EXIT_OK;
}

int cmd_list(Ctx& c, const Args& a) {
  if (a.pos.size() != 2) return usage(c, "list takes KEY");
  std::wstring path = key_path(a.pos[1]);
  RegKey k;
  if (KstStatus r = reg_OpenKey(REG_HKLM, path, &k); kst_failed(r)) return report(c, display(path), r);
  // All names are read before the first is printed, so a failed read prints no partial list.
  std::vector<std::wstring> names;
  if (KstStatus r = reg_ReadSubKeyNames(&k, &names); kst_failed(r)) return report(c, display(path), r);
  for (const auto& name : names) c.out << text_WideToUtf8(name) << "\n";
  return KSTREG_EXIT_OK;
}

// One key and its subtree, each key's values and subkeys read in one pass (a subkey deleted
// meanwhile fails the export with its name).
KstStatus export_key(Ctx& c, const RegKey& k, const std::wstring& path, std::wstring* failedAt) {
  std::vector<KstregValue> values;
  std::vector<std::wstring> names;
  // Values and names are both read before the key's line is written, so a key that fails adds
  // nothing to the output. Keys exported earlier have been written by then.
  KstStatus r = read_values(k, &values);
  if (kst_succeeded(r)) r = reg_ReadSubKeyNames(&k, &names);
  if (kst_failed(r)) {
    *failedAt = path;
    return r;
  }
  c.out << kstreg_FormatKeyLine(path) << "\n";
  for (const auto& v : values) c.out << kstreg_FormatValueLine(v) << "\n";
  for (const auto& name : names) {
    // Below the root the path is empty, and joining would put a backslash in front of the first
    // name.
    std::wstring childPath = path.empty() ? name : path + L"\\" + name;
    RegKey child;
    // The child is opened relative to its parent's handle; childPath serves only for the output
    // and messages. If the open fails the path is noted here, and if the recursion fails the
    // deeper call has already noted its own, which must not be overwritten.
    r = reg_OpenKey(&k, name, &child);
    if (kst_succeeded(r)) r = export_key(c, child, childPath, failedAt);
    else *failedAt = childPath;
    if (kst_failed(r)) return r;
  }
  return KST_OK;
}

int cmd_export(Ctx& c, const Args& a) {
  if (a.pos.size() != 2) return usage(c, "export takes KEY");
  std::wstring path = key_path(a.pos[1]);
  RegKey k;
  if (KstStatus r = reg_OpenKey(REG_HKLM, path, &k); kst_failed(r)) return report(c, display(path), r);
  // Written only once the key is open, so an unknown key gives no output at all.
  c.out << "; kstreg export 1\n";
  std::wstring failedAt;
  KstStatus r = export_key(c, k, path, &failedAt);
  return kst_failed(r) ? report(c, display(failedAt), r) : KSTREG_EXIT_OK;
}

int cmd_import(Ctx& c, const Args& a) {
  if (a.pos.size() > 2) return usage(c, "import takes [FILE|-]");
  std::string text;
  // No operand means the same as "-", which also serves as the source's name in messages.
  std::string source = a.pos.size() == 2 ? a.pos[1] : "-";
  if (source == "-") {
    text.assign(std::istreambuf_iterator<char>(c.in), std::istreambuf_iterator<char>());
  } else {
    if (kst_failed(pfile_ReadAll(source, &text)))
      return report(c, source, KST_E_FAIL, "cannot open the file");
  }
  std::vector<KstregKeyBlock> blocks;
  std::string why;
  if (!kstreg_ParseExport(text, &blocks, &why)) return report(c, source, KST_E_INVALID_ARG, why);
  // Everything parsed before anything is written, so a bad file changes nothing. The registry
  // has no transaction across calls: a write that fails later leaves the earlier ones, and the
  // message says how far the import got.
  size_t nWritten = 0;
  // Reports the failed write first and then how far the import got, keeping report's exit code.
  // Only values are counted: with two values written and the third failing it says "2 values
  // were", though keys may have been created as well.
  auto partial = [&](const std::string& what, KstStatus r) {
    int code = report(c, what, r);
    c.err << "kstreg: import stopped there; " << nWritten
          << (nWritten == 1 ? " value was" : " values were")
          << " written before it and stay written\n";
    return code;
  };
  for (const auto& b : blocks) {
    // The key is created before its values are looked at, so a block without values still brings
    // an empty key back.
    RegKey k;
    if (KstStatus r = reg_CreateKey(REG_HKLM, b.szPath, &k); kst_failed(r)) return partial(display(b.szPath), r);
    for (const auto& v : b.values) {
      KstStatus r = reg_SetValue(&k, v.szName, v.nType, v.data.data(), static_cast<uint32_t>(v.data.size()));
      if (kst_failed(r))
        return partial(display(b.szPath) + " value \"" + text_WideToUtf8(v.szName) + "\"", r);
      // Counted only after the write succeeded, so the failing value is not in the total.
      ++nWritten;
    }
  }
  return KSTREG_EXIT_OK;
}

}  // namespace

// Runs one command: parse, answer help and version, check that the options suit the command, then
// dispatch. Nothing touches the registry before those checks are done. Exceptions end as one error
// line and the general error code, so callers always get an exit status.
int kstreg_Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Ctx c{in, out, err, {}};
  try {
    Args a;
    std::string why;
    // The result is held back: a --help seen before the bad argument still wins, and a command
    // already read lets the error name it.
    bool parsed = parse_args(args, &a, &why);
    // Only names from the table are kept, so an empty c.verb below means no command or an unknown
    // one.
    if (!a.pos.empty() && find_verb(a.pos[0])) c.verb = a.pos[0];
    if (a.help) {
      const VerbHelp* v = find_verb(c.verb);
      out << (v ? std::string("usage: kstreg [--registry FILE] ") + v->szUsage + v->szMore + kCommon
                : usage_text());
      return KSTREG_EXIT_OK;
    }
    // For "get K --bad" this gives "unknown option --bad for get".
    if (!parsed) return usage(c, c.verb.empty() ? why : why + " for " + c.verb);
    if (a.version && a.pos.empty()) {
      out << cli_VersionText("kstreg", build_Version(), build_Revision());
      return KSTREG_EXIT_OK;
    }
    if (a.pos.empty()) {
      err << usage_text();
      return KSTREG_EXIT_ERROR;
    }
    const std::string& cmd = a.pos[0];
    if (c.verb.empty()) return usage(c, "unknown command " + cmd);
    if (a.version) return usage(c, "--version takes no command");
    // Has to come before the dispatch, as the commands open keys without naming a registry file.
    if (!a.registry.empty()) reg_SetStorePath(a.registry);
    if (a.hasType && cmd != "set") return usage(c, "--type belongs to set");
    if (a.tree && cmd != "delete") return usage(c, "--tree belongs to delete");
    // Reads never create a registry: a missing file is reported as such. The mode ends with
    // the command, for callers that run several in one process.
    struct WriteModeAfter {
      // A destructor, so the mode also ends when a command returns early or throws.
      ~WriteModeAfter() { reg_SetReadOnly(false); }
    } restore;
    reg_SetReadOnly(cmd == "get" || cmd == "list" || cmd == "export");
    if (cmd == "get") return cmd_get(c, a);
    if (cmd == "set") return cmd_set(c, a);
    if (cmd == "delete") return cmd_delete(c, a);
    if (cmd == "list") return cmd_list(c, a);
    if (cmd == "export") return cmd_export(c, a);
    // The name was found in the table above and the other five are handled, so import is the only
    // one left.
    return cmd_import(c, a);
  } catch (const std::exception& e) {
    err << "kstreg: " << e.what() << "\n";
    return KSTREG_EXIT_ERROR;
  }
}
