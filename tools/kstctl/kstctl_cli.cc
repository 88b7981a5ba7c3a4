// The commands. The agent is running when its window endpoint "KSTSVCMainWndClass" exists; the
// rest of its status comes from the file it publishes in the runtime directory; requests go
// over qvgshr32 as the tray program sends them.
#include "tools/kstctl/kstctl_cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/build_info.h"
#include "common/cli.h"
#include "common/text.h"
#include "libs/comn/profile.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tools/kstctl/kstctl_deploy.h"
#include "tools/kstctl/kstctl_json.h"
#include "tools/kstctl/kstctl_tasks.h"

namespace {

constexpr const char* kWindowClass = "KSTSVCMainWndClass";
constexpr uint32_t kPluginWaitMs = 5000;
constexpr uint32_t kStopWaitMs = 10000;
constexpr uint32_t kCheckinWaitS = 120;

// The agent runs when its window endpoint accepts. Looking never makes the runtime directory:
// without it there is no endpoint.
bool AgentRunning() {
  std::string dir;
  return prt_FindRuntimeDir(&dir) == KST_OK && ep_Exists(kWindowClass);
}

// Formats seconds since 1970 in the machine's local zone; a time that localtime or strftime cannot
// render comes back as the bare number. The result of localtime is shared static storage, so it is
// formatted before anything else can overwrite it.
std::string LocalTime(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm* tm = std::localtime(&tt);
  char buf[64];
  if (!tm || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm)) return std::to_string(t);
  return buf;
}

int NotRunning(std::ostream& err) {
  err << "kstctl: the agent is not running\n";
  return KSTCTL_NOT_RUNNING;
}

// Why the channel failed this thread's last request or connection, in the user's words: a
// refusal for too many connections is not a missing permission.
int ChannelFailed(uint32_t number, std::ostream& err) {
  // The reason belongs to the thread's last channel call, so callers must come here straight after
  // the failure, before another request replaces it.
  switch (gshr_LastFailure()) {
    case GSHR_FAIL_TOO_MANY:
      err << "kstctl: the agent's channel refused the connection (too many connections from "
             "this account)\n";
      break;
    case GSHR_FAIL_NO_SERVICE:
      err << "kstctl: the agent's channel did not accept the connection\n";
      break;
    case GSHR_FAIL_NO_ANSWER:
      err << "kstctl: the agent did not answer in time\n";
      break;
    default:
      // The hint covers requests 5 (reload-comm), 9 (stop), 11 (load-plugin) and 12
      // (unload-plugin); another restricted request needs its number added here. Log passes 0
      // because it comes here just for too many connections, where the number is not used.
      err << "kstctl: the agent did not take the request"
          << (number == 5 || number == 9 || number == 11 || number == 12
                  ? " (it takes this one only from root or the agent's own account)\n"
                  : "\n");
  }
  return KSTCTL_ERROR;
}

// One request over the channel.
int Send(uint32_t number, const std::string& data, const char* what, std::ostream& out,
         std::ostream& err) {
  // KSTCTL_OK from here says that the request went through, not that the agent has carried it out;
  // Plugin waits for an event after this call to learn the outcome. The size is passed along, so
  // data may contain null bytes.
  if (!AgentRunning()) return NotRunning(err);
  if (!SendMessageToAgentService(number, data.data(), uint32_t(data.size())))
    return ChannelFailed(number, err);
  out << what << "\n";
  return KSTCTL_OK;
}

// The result of the last contact as the status file gives it; 3 when it failed.
int ContactHealth(std::map<std::string, std::string>& st) {
  // operator[] adds a missing key with an empty value, which strtol reads as 0, so a status
  // without "failures", or no status at all, counts as healthy. That insertion is also why the map
  // cannot be const.
  return strtol(st["failures"].c_str(), nullptr, 10) > 0 ? KSTCTL_FAILING : KSTCTL_OK;
}

std::string JsonString(const std::string& v) {
  std::string o = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

// Numbers stay numbers, so a script compares them without converting.
bool IsNumber(const std::string& v) {
  // Nineteen characters hold the largest int64_t, 9223372036854775807; anything longer is printed
  // as a string. A lone "-", an empty value and "1.5" are strings too, while "-1" stays a number.
  if (v.empty() || v.size() > 19) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

int StatusJson(std::ostream& out) {
  // The status file is read only when the endpoint exists, so a file left behind by a stopped
  // agent adds nothing and the object is just {"running": false}.
  bool bRunning = AgentRunning();
  auto st = bRunning ? kstctl_ReadStatus() : std::map<std::string, std::string>();
  out << "{\"running\": " << (bRunning ? "true" : "false");
  for (const auto& [k, v] : st) out << ", " << JsonString(k) << ": " << (IsNumber(v) ? v : JsonString(v));
  out << "}\n";
  if (!bRunning) return KSTCTL_NOT_RUNNING;
  return ContactHealth(st);
}

void PrintLastContact(std::map<std::string, std::string>& st, std::ostream& out) {
  // A missing count means that the status says nothing about contacts, so no line is printed; "0"
  // is an answer of its own and gets one.
  if (st["contacts"].empty()) return;
  if (st["contacts"] == "0") {
    out << "Last contact: none since the agent started\n";
    return;
  }
  out << "Last contact: " << LocalTime(strtoll(st["lastcontact"].c_str(), nullptr, 10)) << " "
      << (st["failures"] == "0" ? "ok"
                                : "failed (" + st["lastresult"] + " " + st["lastresulttext"] +
                                      "); failed contacts in a row: " + st["failures"])
      << "\n";
}

int Status(std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) {
    out << "Agent: not running\n";
    return KSTCTL_NOT_RUNNING;
  }
  auto st = kstctl_ReadStatus();
  out << "Agent: running";
  if (!st.empty()) out << " (" << st["mode"] << ", pid " << st["pid"] << ")";
  out << "\n";
  // The endpoint alone decides whether the agent runs, so a missing or empty status file still
  // gives 0, with the notice on the error stream.
  if (st.empty()) {
    err << "kstctl: the agent has not published its status\n";
    return KSTCTL_OK;
  }
  out << "Directory: " << st["installdir"] << "\n";
  out << "GUID: " << st["guid"] << "\n";
  out << "Software ID: " << st["softwareid"] << "\n";
  int64_t comm = strtoll(st["comminterval"].c_str(), nullptr, 10);
  out << "Communication interval: " << st["comminterval"] << " s"
      << (comm <= 0 ? " (no periodic contact)" : "") << "\n";
  out << "Policy interval: " << st["policyinterval"] << " s\n";
  PrintLastContact(st, out);
  int64_t next = strtoll(st["nextcomm"].c_str(), nullptr, 10);
  if (next > 0) {
    // With periodic contact on, a time already past shows as "in 0 s": next 1000 at time 1010
    // gives -10, printed as 0. With it off, the countdown appears only for a time still ahead.
    int64_t in = next - int64_t(std::time(nullptr));
    out << "Next contact: " << LocalTime(next);
    if (comm > 0 || in > 0) out << " (in " << (in > 0 ? in : 0) << " s)";
    out << "\n";
  }
  // Three cases: "1" prints the retry state, any other value prints that no retry is pending, and
  // a missing key leaves the line out.
  if (st["retryarmed"] == "1") {
    int64_t retry = strtoll(st["nextretry"].c_str(), nullptr, 10);
    out << "Retrying: the last contact failed; retries so far: " << st["retrycount"];
    if (retry > 0) out << ", next attempt " << LocalTime(retry);
    out << "\n";
  } else if (!st["retryarmed"].empty()) {
    out << "Retrying: no (the last contact succeeded or none was made yet)\n";
  }
  return ContactHealth(st);
}

// Asks for a contact and waits until the agent publishes a contact it had not published before
// (its count of contacts grows), then reports that contact's result.
int CheckinWait(uint32_t timeoutS, std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) return NotRunning(err);
  auto before = kstctl_ReadStatus();
  if (before["contacts"].empty()) {
    err << "kstctl: the agent does not publish its contacts\n";
    return KSTCTL_ERROR;
  }
  // The count must be taken before the request goes out; read afterwards, it could already include
  // the requested contact, and the loop would wait for one more. With 4 seen here, a published 5
  // ends the wait.
  long long seen = strtoll(before["contacts"].c_str(), nullptr, 10);
  if (!SendMessageToAgentService(7, "", 0)) return ChannelFailed(7, err);
  out << "Check-in requested; waiting for its result.\n";
  // Without the flush, a reader behind a pipe might not see this line until the wait is over.
  out.flush();
  // The time is counted in sleeps of 50 ms, not by a clock, so the file reads come on top of it;
  // the default of 120 s makes 2400 rounds. The 64-bit product keeps a large timeoutS from
  // wrapping.
  for (uint64_t waited = 0; waited < uint64_t(timeoutS) * 1000; waited += 50) {
    pthr_SleepMs(50);
    auto st = kstctl_ReadStatus();
    // An empty status alone does not end the wait, as the file may be unreadable for a moment; its
    // contacts then read as 0 and the loop goes round again. Only together with a missing endpoint
    // does it mean that the agent has stopped.
    if (st.empty() && !AgentRunning()) {
      err << "kstctl: the agent stopped before the contact ended\n";
      return KSTCTL_NOT_RUNNING;
    }
    if (strtoll(st["contacts"].c_str(), nullptr, 10) <= seen) continue;
    if (st["failures"] == "0") {
      out << "The contact succeeded (" << st["lastresult"] << ").\n";
      return KSTCTL_OK;
    }
    out << "The contact failed: " << st["lastresult"] << " " << st["lastresulttext"] << ".\n";
    return KSTCTL_FAILING;
  }
  out << "No result within " << timeoutS << " s.\n";
  return KSTCTL_FAILING;
}

int Stop(std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) return NotRunning(err);
  // Read before anything is stopped: the mode picks the way to stop, and the pid is needed
  // afterwards, when the file may be gone.
  auto st = kstctl_ReadStatus();
  // A service is stopped through the service manager, whose program KST_SYSTEMCTL replaces when it
  // is set and not empty. Any other mode, also a missing one, sends request 9 over the channel
  // instead.
  if (st["mode"] == "service") {
    const char* s = getenv("KST_SYSTEMCTL");
    std::wstring cmd;
    if (pproc_BuildCommandLine({text_Utf8ToWide(s && *s ? s : "systemctl"), L"stop",
                                L"qrvmagent32.service"},
                               &cmd) != KST_OK) {
      err << "kstctl: the service manager's program cannot be named\n";
      return KSTCTL_ERROR;
    }
    PProcess p;
    PStartOptions opt;
    uint32_t code = 1;
    // The command has to start, end within 60 seconds and return 0; each of these failing gives
    // the same message, and the wait for the agent's process below is not reached.
    if (pproc_Start(cmd, opt, &p) != KST_OK || pproc_Wait(p, 60000) != KST_OK ||
        pproc_GetExitCode(p, &code) != KST_OK || code != 0) {
      err << "kstctl: the service manager did not stop the agent\n";
      return KSTCTL_ERROR;
    }
  } else if (!SendMessageToAgentService(9, "", 0)) {
    return ChannelFailed(9, err);
  }
  // The window goes first; the process still releases its names after that, so "stopped"
  // waits for the process itself (a start right after must not meet the old one's exit).
  int pid = int(strtol(st["pid"].c_str(), nullptr, 10));
  bool bGone = false;
  if (pid > 0) {
    bGone = pproc_WaitForId(pid, kStopWaitMs) == KST_OK;
  } else {
    // A missing or non-numeric pid parses as 0, and then there is no process to wait for. The
    // endpoint is polled every 50 ms instead, for up to 10 seconds, which tells less: it can
    // vanish before the process has ended.
    for (uint32_t waited = 0; waited < kStopWaitMs && !bGone; waited += 50) {
      bGone = !AgentRunning();
      if (!bGone) pthr_SleepMs(50);
    }
  }
  if (bGone) {
    out << "The agent has stopped.\n";
    return KSTCTL_OK;
  }
  err << "kstctl: the agent is still running\n";
  return KSTCTL_ERROR;
}

// Flushed line by line so that a reader of "log --follow" through a pipe sees each line as it
// comes.
void PrintLine(const wchar_t* text, std::ostream& out) {
  out << text_WideToUtf8(text) << "\n";
  out.flush();
}

int Log(bool bFollow, std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) return NotRunning(err);
  // The endpoint can exist while the channel gives no connection. Too many connections is reported
  // as an error (2); any other reason counts as the agent not running (1).
  if (!AgentUIIsConnected())
    return gshr_LastFailure() == GSHR_FAIL_TOO_MANY ? ChannelFailed(0, err) : NotRunning(err);
  // The backlog arrives at once; without --follow print what came within a short while.
  uint32_t idleMs = 0;
  for (;;) {
    if (AgentUIWaitMessage(200)) {
      idleMs = 0;
      uint32_t number = 0, size = 2000;
      wchar_t buf[2000];
      int more = 0;
      while (AgentUIGetMessage(&number, buf, &size, &more)) {
        // Messages with another number are taken off the channel but not printed; they still count
        // as activity, because idleMs was reset before the loop.
        if (number == 0) PrintLine(buf, out);
        // The call gets size by pointer and may change it, so the full length of buf is restored
        // before the next message.
        size = 2000;
        if (!more) break;
      }
      continue;
    }
    // Two silent waits of 200 ms in a row reach the 400 that ends a plain "log"; a message in
    // between starts the count again, so a backlog that keeps arriving is printed on. With
    // --follow, each silent wait checks the connection instead.
    idleMs += 200;
    if (!bFollow && idleMs >= 400) return KSTCTL_OK;
    if (bFollow && !AgentUIIsConnected()) {
      // The agent went away: its last lines are printed, so the follow ends.
      return KSTCTL_OK;
    }
  }
}

// One product as the agent publishes it ("kstsvc.plugins" in the runtime directory): Software
// ID, product name, version, interface, state, last call's duration (ms, -1: none) and result,
// overruns in a row; tab-separated, one product a line.
std::vector<std::vector<std::string>> ReadPluginStates(bool* found) {
  // *found tells a file that cannot be read from one without products: both give no rows, but only
  // the first leaves it false.
  std::vector<std::vector<std::string>> rows;
  std::string dir, text;
  *found = prt_FindRuntimeDir(&dir) == KST_OK && pfile_ReadAll(dir + "/kstsvc.plugins", &text) == KST_OK;
  size_t pos = 0;
  while (*found && pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    // The condition is a <= end so that a trailing tab yields an empty last field. The min stops
    // at the line's end, since a tab found beyond it belongs to a later line. "x\ty" gives x and
    // y; an empty line gives one empty field and is dropped below.
    for (size_t a = pos; a <= end;) {
      size_t b = std::min(text.find('\t', a), end);
      f.push_back(text.substr(a, b - a));
      a = b + 1;
    }
    pos = end + 1;
    // Plugins reads r[0] to r[7] without checking, so a shorter row must not get through. Fields
    // after the eighth are kept and ignored.
    if (f.size() >= 8) rows.push_back(std::move(f));
  }
  return rows;
}


int Plugins(bool bJson, std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) return NotRunning(err);
  bool found = false;
  const auto rows = ReadPluginStates(&found);
  // A missing file is an error (2), while an empty one is a valid answer: no products, exit code
  // 0.
  if (!found) {
    err << "kstctl: the agent has not published its plugin states\n";
    return KSTCTL_ERROR;
  }
  if (bJson) {
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // Text goes through kstctl_JsonText, but the duration, result and overruns are written as
      // they stand in the file, so the agent must publish numbers there. A duration of -1 means no
      // call yet and turns both lastCallMs and lastResult into null.
      out << (i ? ",\n " : "\n ") << "{\"softwareId\": " << kstctl_JsonText(r[0]) << ", \"productName\": "
          << kstctl_JsonText(r[1]) << ", \"version\": " << kstctl_JsonText(r[2]) << ", \"interface\": "
          << kstctl_JsonText(r[3]) << ", \"state\": " << kstctl_JsonText(r[4]) << ", \"lastCallMs\": "
          << (r[5] == "-1" ? "null" : r[5]) << ", \"lastResult\": " << (r[5] == "-1" ? "null" : r[6])
          << ", \"overruns\": " << r[7] << "}";
    }
    out << (rows.empty() ? "]\n" : "\n]\n");
    return KSTCTL_OK;
  }
  if (rows.empty()) out << "No product plugins are registered.\n";
  for (const auto& r : rows) {
    out << r[0] << "  " << r[1] << "  " << (r[2].empty() ? "-" : r[2]) << "  " << r[3] << "  " << r[4];
    if (r[5] != "-1") out << "  last call " << r[5] << " ms, result " << r[6];
    out << "\n";
  }
  return KSTCTL_OK;
}

// The merged policy file and the part list of the running agent's store.
int Policy(const std::string& softwareId, std::ostream& out, std::ostream& err) {
  if (!AgentRunning()) return NotRunning(err);
  auto st = kstctl_ReadStatus();
  if (st["installdir"].empty()) {
    err << "kstctl: the agent has not published its directory\n";
    return KSTCTL_ERROR;
  }
  const std::string dir = st["installdir"] + "/AgentDB/Policy";
  const std::wstring merged = text_Utf8ToWide(dir + "/Policy.ini"), list = text_Utf8ToWide(dir + "/PPath.ini");
  // Checked before reading so that holding no policy (1) stays apart from a file this account
  // cannot read (2). KSTCTL_NOT_FOUND has the same value as KSTCTL_NOT_RUNNING, so a script tells
  // those two apart by the message alone.
  if (!pfile_Exists(dir + "/Policy.ini")) {
    err << "kstctl: the agent holds no policy\n";
    return KSTCTL_NOT_FOUND;
  }
  std::vector<std::wstring> sections;
  if (qrvmcomn_ReadProfileSectionNames(merged.c_str(), &sections) < 0) {
    err << "kstctl: cannot read " << dir << "/Policy.ini (the agent's account or root can)\n";
    return KSTCTL_ERROR;
  }
  // Looks up a key in the [Policy] section of PPath.ini, not in the merged Policy.ini that
  // supplies the sections below; a negative result from the read shows as "-".
  auto value = [&](const wchar_t* key) {
    wchar_t buf[2048] = {};
    return qrvmcomn_GetProfileStringW(L"Policy", key, L"", buf, 2048, list.c_str()) < 0 ? std::string("-")
                                                                                          : text_WideToUtf8(buf);
  };
  out << "Policy version: " << value(L"PolicyVersion") << "\nParts in force: " << value(L"Path") << "\n";
  const std::wstring id = text_Utf8ToWide(softwareId);
  bool any = false;
  for (const std::wstring& s : sections) {
    // A section belongs to the ID when it equals it, ignoring case, or continues it after a
    // backslash: for "ABC", both "abc" and "ABC\Sub" match and "ABCD" does not. The size test must
    // come first, as it keeps s[id.size()] inside the string. An empty ID takes every section.
    if (!id.empty() && !text_EqualNoCase(s, id) &&
        !(s.size() > id.size() && s[id.size()] == L'\\' && text_EqualNoCase(s.substr(0, id.size()), id)))
      continue;
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    kst_ignore(KstStatus(qrvmcomn_ReadProfileSection(s.c_str(), merged.c_str(), &keys)), "an unreadable section shows empty");
    out << "\n[" << text_WideToUtf8(s) << "]\n";
    for (const auto& [k, v] : keys) out << text_WideToUtf8(k) << "=" << text_WideToUtf8(v) << "\n";
    any = true;
  }
  // Without an ID, a policy that has no sections is still a success; only a product asked for by
  // name can be missing.
  if (!any && !id.empty()) {
    err << "kstctl: the policy has nothing for " << softwareId << "\n";
    return KSTCTL_NOT_FOUND;
  }
  return KSTCTL_OK;
}

int Plugin(bool bLoad, const std::string& id, std::ostream& out, std::ostream& err) {
  if (id.empty() || id.size() > 259) {
    err << "kstctl: a Software ID of 1 to 259 characters is needed\n";
    return KSTCTL_ERROR;
  }
  if (!AgentRunning()) return NotRunning(err);
  SyncHandle ev;
  const char* name = bLoad ? "QRVAgentLoadPluginEvent" : "QRVAgentUnloadPluginEvent";
  // The event must exist before the request is sent, or the agent could answer before there is
  // anything to wait on.
  if (sync_CreateNamedEvent(name, false, false, &ev) != KST_OK) {
    err << "kstctl: the event " << name << " cannot be made\n";
    return KSTCTL_ERROR;
  }
  // The ID travels with its terminating null, which Send counts as part of the data: "P" goes out
  // as two bytes.
  std::string data = id + std::string(1, '\0');
  int r = Send(bLoad ? 11 : 12, data, bLoad ? "Load request sent." : "Unload request sent.", out, err);
  if (r != KSTCTL_OK) return r;
  // The event is what tells success from failure here; a timeout and a failed wait both end in the
  // message below and exit code 2.
  if (sync_Wait(ev.get(), kPluginWaitMs) == SYNC_WAIT_OBJECT_0) {
    out << "The agent " << (bLoad ? "loaded" : "unloaded") << " the plugin of " << id << ".\n";
    return KSTCTL_OK;
  }
  out << "No answer within " << kPluginWaitMs / 1000 << " s: the plugin of " << id << " was not "
      << (bLoad ? "loaded" : "found and unloaded") << ".\n";
  return KSTCTL_ERROR;
}

}  // namespace

// Splits each line at its first "=", so "guid={AB=CD}" keeps {AB=CD} as the value. Lines without
// "=" are skipped, a repeated key keeps its last value, and the last line needs no newline. A file
// left by a stopped agent reads the same as a live one, so callers check AgentRunning first.
std::map<std::string, std::string> kstctl_ReadStatus() {
  std::map<std::string, std::string> st;
  std::string dir, text;
  if (prt_FindRuntimeDir(&dir) != KST_OK || pfile_ReadAll(dir + "/kstsvc.status", &text) != KST_OK)
    return st;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) st[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return st;
}

namespace {

// One verb of kstctl: its name, its arguments and options, and what runs it. A new verb is one
// entry of kVerbs; its --help, the check of its arguments and the usage line come from here.
struct KstctlOption {
  const char* szName;   // "--follow"
  const char* szValue;  // name of its value ("S"), or nullptr for a flag
  const char* szHelp;
};

// RunVerb fills this and checks it against the verb's entry before calling run. A verb may
// therefore index positional below its nPositional without a test, but has to ask Has before it
// calls options.at.
struct KstctlArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // given options; a flag maps to ""
  bool Has(const std::string& name) const { return options.count(name) != 0; }
};

struct KstctlVerb {
  const char* szName;
  const char* szArgs;  // positional arguments in the usage line ("ID"), "" for none
  const char* szSummary;
  std::vector<KstctlOption> options;
  size_t nPositional;  // at least this many
  // A plain function pointer: the lambdas in kVerbs convert to it as long as they capture nothing.
  int (*run)(const KstctlArgs& a, std::ostream& out, std::ostream& err);
  size_t nOptional = 0;  // and at most this many more
};

// The shared exit for command line mistakes. An empty verb, as kstctl_Run passes for an unknown
// command, makes the hint point to "kstctl --help" instead of one verb's help.
int Wrong(const std::string& verb, const std::string& problem, std::ostream& err) {
  err << cli_WrongArgument("kstctl", verb, problem);
  return KSTCTL_ERROR;
}

// The order here is the order in the general help. Option names and the number of arguments are
// checked before a lambda runs; the range of a value and options that depend on each other are the
// lambda's own to check.
const KstctlVerb kVerbs[] = {
    {"status", "", "whether the agent runs, its identity, intervals, last and next contact",
     {{"--json", nullptr, "the status file's keys and \"running\" as one JSON object"}}, 0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return a.Has("--json") ? StatusJson(out) : Status(out, err);
     }},
    {"checkin", "", "ask the agent to contact the server now",
     {{"--wait", nullptr, "wait for the contact's result (0 ok, 3 failed or no result in time)"},
      {"--timeout", "S", "with --wait: wait at most S seconds (default 120)"}},
     0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       if (!a.Has("--wait")) {
         if (a.Has("--timeout")) return Wrong("checkin", "--timeout needs --wait", err);
         return Send(7, "", "Check-in requested.", out, err);
       }
       long t = long(kCheckinWaitS);
       if (a.Has("--timeout")) {
         const std::string& v = a.options.at("--timeout");
         char* end = nullptr;
         t = strtol(v.c_str(), &end, 10);
         // *end catches trailing text such as "30s". The empty string needs its own test, because
         // strtol then leaves end at the terminator as if all had been read. A number too large
         // for long becomes LONG_MAX and fails the upper limit.
         if (v.empty() || *end || t <= 0 || t > 86400)
           return Wrong("checkin", "--timeout takes a number of seconds from 1 to 86400", err);
       }
       return CheckinWait(uint32_t(t), out, err);
     }},
    {"send-props", "", "ask the agent to send its full properties", {}, 0,
     [](const KstctlArgs&, std::ostream& out, std::ostream& err) {
       return Send(6, "", "Full properties requested.", out, err);
     }},
    {"enforce", "", "ask the agent to enforce its policies now", {}, 0,
     [](const KstctlArgs&, std::ostream& out, std::ostream& err) {
       return Send(8, "", "Policy enforcement requested.", out, err);
     }},
    {"reload-comm", "", "ask the agent to reload its communication settings (root)", {}, 0,
     [](const KstctlArgs&, std::ostream& out, std::ostream& err) {
       return Send(5, "", "Reload of the communication settings requested.", out, err);
     }},
    {"stop", "", "stop the agent (root or the agent's account)", {}, 0,
     [](const KstctlArgs&, std::ostream& out, std::ostream& err) { return Stop(out, err); }},
    {"log", "", "print the agent's recent log lines",
     {{"--follow", nullptr, "keep printing new lines until the agent stops"}}, 0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return Log(a.Has("--follow"), out, err);
     }},
    {"plugins", "", "the registered products: interface, state, last call",
     {{"--json", nullptr, "print the same as a JSON array"}}, 0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return Plugins(a.Has("--json"), out, err);
     }},
    {"tasks", "", "the agent's tasks: kind, state, last and next run",
     {{"--json", nullptr, "print the same as a JSON array"}}, 0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       if (!AgentRunning()) return NotRunning(err);
       return kstctl_Tasks(a.Has("--json"), out, err);
     }},
    {"deployments", "", "each product's deployment state: installed version, request, retries, reboot",
     {{"--json", nullptr, "print the same as a JSON array"},
      {"--dir", "DIR", "the agent directory to read (default: the running agent's)"}}, 0,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       // With --dir no running agent is needed; without it, the directory is the one the running
       // agent publishes, so the check comes between the two.
       if (a.Has("--dir")) return kstctl_Deployments(a.options.at("--dir"), a.Has("--json"), out, err);
       if (!AgentRunning()) return NotRunning(err);
       return kstctl_Deployments(kstctl_ReadStatus()["installdir"], a.Has("--json"), out, err);
     }},
    {"next-run", "FILE", "the next run times of a task file's schedule (offline)",
     {{"--now", "EPOCH", "count from this time (seconds since 1970) instead of now"},
      {"--count", "N", "how many run times to print (default 5, at most 1000)"}}, 1,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       int64_t now = static_cast<int64_t>(std::time(nullptr));
       long count = 5;
       if (a.Has("--now")) {
         const std::string& v = a.options.at("--now");
         char* end = nullptr;
         now = strtoll(v.c_str(), &end, 10);
         if (v.empty() || *end || now < 0) return Wrong("next-run", "--now takes seconds since 1970", err);
       }
       if (a.Has("--count")) {
         const std::string& v = a.options.at("--count");
         char* end = nullptr;
         count = strtol(v.c_str(), &end, 10);
         // The range is tested on the long, before the cast to int32_t, so a count such as
         // 5000000000 is refused instead of being cut down to a smaller number.
         if (v.empty() || *end || count < 1 || count > 1000)
           return Wrong("next-run", "--count takes a number from 1 to 1000", err);
       }
       return kstctl_NextRun(a.positional[0], now, static_cast<int32_t>(count), out, err);
     }},
    {"policy", "[SOFTWAREID]", "the merged policy the agent holds (one product's, or all), with its version",
     {}, 0, [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return Policy(a.positional.empty() ? std::string() : a.positional[0], out, err);
     }, 1},
    {"load-plugin", "ID", "ask the agent to load the plugin of product ID (root)", {}, 1,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return Plugin(true, a.positional[0], out, err);
     }},
    {"unload-plugin", "ID", "ask the agent to unload the plugin of product ID (root)", {}, 1,
     [](const KstctlArgs& a, std::ostream& out, std::ostream& err) {
       return Plugin(false, a.positional[0], out, err);
     }},
};

constexpr const char* kExitCodes =
    "exit codes: 0 success, 1 the agent is not running, 2 any other error, 3 the agent runs but\n"
    "its last contact failed (status) or the contact failed or gave no result (checkin --wait)\n";

// Options come first, each in brackets with the name of its value, then the arguments: checkin
// gives "checkin [--wait] [--timeout S]" and policy gives "policy [SOFTWAREID]".
std::string UsageLine(const KstctlVerb& v) {
  std::string s = v.szName;
  for (const auto& o : v.options) s += std::string(" [") + o.szName + (o.szValue ? std::string(" ") + o.szValue : "") + "]";
  if (*v.szArgs) s += std::string(" ") + v.szArgs;
  return s;
}

std::string Usage() {
  std::string s = "usage: kstctl COMMAND [OPTIONS]   (kstctl COMMAND --help for one command)\n";
  for (const auto& v : kVerbs) {
    std::string line = "  " + UsageLine(v);
    // Pads to column 24 and leaves at least one space after a longer line: 10 characters grow to
    // 24, and 30 grow to 31. The summary therefore does not run into the usage text.
    line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
    s += line + v.szSummary + "\n";
  }
  s += "  --version             the version and source revision of this build\n";
  return s + kExitCodes;
}

std::string VerbHelp(const KstctlVerb& v) {
  std::string s = "usage: kstctl " + UsageLine(v) + "\n" + v.szSummary + "\n";
  for (const auto& o : v.options) {
    std::string line = std::string("  ") + o.szName + (o.szValue ? std::string(" ") + o.szValue : "");
    line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
    s += line + o.szHelp + "\n";
  }
  return s + kExitCodes;
}


// The verb's arguments: --help anywhere before "--" answers the verb's help, whatever else was
// given; "--" ends the options.
int RunVerb(const KstctlVerb& v, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  // Starts at 1 because args[0] is the verb itself. This pass does not know which options take a
  // value, so "checkin --timeout --help" prints the help too.
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (cli_IsHelp(args[i])) {
      out << VerbHelp(v);
      return KSTCTL_OK;
    }
  }
  KstctlArgs a;
  bool optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is a positional argument, and after "--" everything is, so "load-plugin -- -x"
    // passes the ID "-x".
    if (optionsDone || s.size() < 2 || s[0] != '-') {
      a.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = s, value;
    size_t eq = s.find('=');
    if (eq != std::string::npos) name = s.substr(0, eq);
    const KstctlOption* opt = nullptr;
    for (const auto& o : v.options) {
      if (name == o.szName) opt = &o;
    }
    if (!opt) return Wrong(v.szName, "unknown option " + name + " for " + v.szName, err);
    // Both "--count=3" and "--count 3" are accepted. The second form takes the next argument
    // whatever it looks like: in "--timeout --wait", "--wait" becomes the value. The first form
    // splits at the first "=", so a value may contain more of them.
    if (opt->szValue) {
      if (eq != std::string::npos) value = s.substr(eq + 1);
      else if (i + 1 < args.size()) value = args[++i];
      else return Wrong(v.szName, name + " needs a value (" + opt->szValue + ")", err);
    } else if (eq != std::string::npos) {
      return Wrong(v.szName, name + " takes no value", err);
    }
    // An option given twice keeps its last value.
    a.options[name] = value;
  }
  // The first surplus argument sits at index nPositional + nOptional. For policy that is 0 + 1, so
  // "policy A B" names B.
  if (a.positional.size() > v.nPositional + v.nOptional)
    return Wrong(v.szName, "unexpected argument " + a.positional[v.nPositional + v.nOptional] + " for " + v.szName,
                 err);
  if (a.positional.size() < v.nPositional)
    return Wrong(v.szName, std::string(v.szName) + " needs " + v.szArgs, err);
  return v.run(a, out, err);
}

}  // namespace

int kstctl_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A call without a command is a mistake, so the usage goes to the error stream with 2; help that
  // was asked for goes to the output with 0.
  if (args.empty()) {
    err << Usage();
    return KSTCTL_ERROR;
  }
  const std::string& cmd = args[0];
  if (cli_IsHelp(cmd) || cmd == "help") {
    out << Usage();
    return KSTCTL_OK;
  }
  if (cli_IsVersion(cmd)) {
    out << cli_VersionText("kstctl", build_Version(), build_Revision());
    return KSTCTL_OK;
  }
  for (const auto& v : kVerbs) {
    if (cmd == v.szName) return RunVerb(v, args, out, err);
  }
  // An empty command is possible here: cmd[0] then reads the terminating null, which std::string
  // permits, and it is reported as an unknown command.
  return Wrong("", (cmd[0] == '-' ? "unknown option " : "unknown command ") + cmd, err);
}
