// kstserver's command line. Each verb checks its arguments, does its work and prints one
// clear line on failure to stderr.
#include "server/commands.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/build_info.h"
#include "common/cli.h"
#include "libs/spipe/site.h"
#include "libs/spipe/wire.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/service.h"
#include "server/agent_id.h"
#include "server/endpoint.h"
#include "server/events.h"
#include "server/keys.h"
#include "server/packages.h"
#include "server/sample_product.h"
#include "server/policy.h"
#include "server/props.h"
#include "server/tasks.h"
#include "server/store.h"
#include "platform/clock.h"
#include "platform/netaddr.h"

namespace {

// Exit codes a script can rely on: 0 for success, 1 for work that failed, and 2, returned by
// Usage, for a command line that was wrong. Helpers return the same numbers, so a caller can write
// "if (int rc = ...) return rc" and go on only at 0.
constexpr int kOk = 0, kFailed = 1;

const char* kIntro =
    "kstserver - reference management server for development and tests\n"
    "\n"
    "  kstserver --version | --help | VERB --help\n";

// Each verb's synopsis and what it does, for --help and VERB --help.
struct VerbHelp {
  const char* verb;
  // Not only shown to the user: Unexpected searches this text for an option in its bracketed form,
  // such as "[--port ", to tell an option that lacks its value from one the verb does not know.
  // Keep the "[--name VALUE]" spelling when editing a synopsis.
  const char* text;
};
// The order here is the order in --help. A new verb needs an entry here and a branch in srv_Main:
// without the entry it is refused as unknown before the dispatch is reached.
const VerbHelp kVerbs[] = {
    {"init",
     "  kstserver init DIR [--port N] [--token T] [--agent-id ID]\n"
     "      make a server folder: key pair, certificate, srpubkey.bin, SiteInfo.ini, store, and\n"
     "      a starting policy for all agents under the agents' own Software ID (KSTAGENT1000):\n"
     "      its intervals and bEnableAgentPing; and the sample product KstSmplW2100 in the package\n"
     "      store (its plugin from $KST_SAMPLE_PLUGIN, $KST_BUILD/plugins or the build tree)\n"},
    {"run",
     "  kstserver run DIR [--port N] [--address A] [--log FILE] [--threads N] [--per-peer N]\n"
     "                    [--connections N] [--header-time S] [--body-time S]\n"
     "                    [--fail-mode refuse|identity|drop|drop-kept]\n"
     "      serve HTTPS on 127.0.0.1 (or the IPv4 address A) until stopped (SIGTERM,\n"
     "      SIGINT); the log goes to standard output and, with --log, is appended to FILE as\n"
     "      well. N threads (4) serve all connections; at most --per-peer connections (64,\n"
     "      0: no limit) from one address and --connections in all (8192); a request's\n"
     "      headers must arrive within --header-time (20 s), its body within --body-time\n"
     "      (300 s) after them\n"},
    {"agents",
     "  kstserver agents DIR\n"
     "      list registered agents: first and last contact, computer name, platform, property\n"
     "      version, and how many queued packages were dropped because the agent refused them\n"},
    {"send",
     "  kstserver send DIR GUID TYPE [--info NAME=VALUE]... [--file NAME=PATH]...\n"
     "      queue a package for the agent's next exchange\n"},
    {"ping",
     "  kstserver ping DIR GUID [--within SECONDS]\n"
     "      wake the agent through its listener (AgentPingRandInterval, default 10)\n"},
    {"props",
     "  kstserver props DIR GUID\n"
     "      print the agent's current properties as the server holds them\n"},
    {"received",
     "  kstserver received DIR GUID\n"
     "      print how many packages of each type the agent sent, and when it sent the last\n"},
    {"events",
     "  kstserver events DIR [GUID] [--json]\n"
     "      list the events received (from all agents, or from GUID), oldest first: when the\n"
     "      server received it, the agent, the event's own time (UTC), ID, severity, the check of\n"
     "      its checksum (ok, bad, or none when it carries none) and its text\n"},
    {"policy",
     "  kstserver policy show DIR [GUID]\n"
     "      print the policy for all agents, or as the agent GUID receives it (its own part\n"
     "      laid over the common one), with its version\n"
     "  kstserver policy set DIR SOFTWAREID SECTION KEY VALUE [--agent GUID]\n"
     "      set one value of a product's policy (SECTION \".\" is the product's own section;\n"
     "      a product's first value also sets EnforcePolicy=1); each edit is a new part version\n"
     "  kstserver policy unset DIR SOFTWAREID SECTION KEY [--agent GUID]\n"
     "      remove one value; agents receive edits after the next publish\n"},
    {"task",
     "  kstserver task add DIR TASKFILE [--agent GUID]\n"
     "  kstserver task remove DIR TASKID [--agent GUID]\n"
     "  kstserver task list DIR\n"
     "      keep a task for all agents or for one (TASKFILE in the agent's task file format,\n"
     "      its [Task] TaskID 1 to 9 letters, digits, \"-\" or \"_\"); publish sends it\n"},
    {"package",
     "  kstserver package add DIR SOFTWAREID PKGDIR [--version V] [--language L]\n"
     "      store an install package (PKGDIR's Install.pkg and InstallFiles folder) under the\n"
     "      package path SOFTWAREID\\V\\L that a policy's InstallPackage names (V from Install.pkg's\n"
     "      Version or the Software ID, L from its Language or 0409); it replaces one there\n"
     "  kstserver package add DIR SOFTWAREID PKGDIR --path PATH\n"
     "      store PKGDIR's files as they are under PATH (a LegacyInstallPath or PluginInstallPath)\n"
     "  kstserver package list DIR\n"
     "      list the stored packages: path, files, bytes, type and command\n"},
    {"uninstall-agent",
     "  kstserver uninstall-agent DIR GUID\n"
     "      remove the agent: marks it, sets ForceUninstall for the agents' own Software ID in its\n"
     "      policy and publishes; its removal notice is then answered, and it runs its uninstall\n"
     "      command\n"},
    {"publish",
     "  kstserver publish DIR\n"
     "      mark DIR/repository as changed: each agent gets it once as a PropsResponse\n"},
};

// Gives a pointer into the static table, so it stays valid for the whole run. Null for an unknown
// verb, and also for the empty g_verb before a verb has been accepted.
const VerbHelp* FindVerb(const std::string& verb) {
  for (const auto& v : kVerbs)
    if (verb == v.verb) return &v;
  return nullptr;
}

// Empty until srv_Main has found the verb in kVerbs. A usage error raised before that therefore
// points at "kstserver --help", a later one at "kstserver VERB --help".
std::string g_verb;  // the verb being run, for its usage errors

int Fail(const std::string& msg) {
  std::fprintf(stderr, "kstserver: %s\n", msg.c_str());
  return kFailed;
}
// For a wrong command line, as against Fail for work that went wrong: the caller gets 2 instead of
// 1, and the text adds a second line pointing at the help.
int Usage(const std::string& msg) {
  std::fputs(cli_WrongArgument("kstserver", g_verb, msg).c_str(), stderr);
  return 2;
}

// An argument the verb does not take: named in the error.
int Unexpected(const std::string& arg) {
  // One of the verb's own options, left without its value (it was the last argument).
  const VerbHelp* v = FindVerb(g_verb);
  // The trailing blank in the search text matters. For run, "--port" matches "[--port N]" and is
  // reported as needing a value; for events, "--json" stands as "[--json]" with no blank after it,
  // so a flag is never said to lack one.
  if (v && arg.rfind("--", 0) == 0 && std::string(v->text).find("[" + arg + " ") != std::string::npos)
    return Usage(arg + " needs a value");
  // Anything starting with "-" is called an option, the rest an argument: "props DIR GUID extra"
  // gives "unexpected argument extra for props".
  return Usage((arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg + " for " + g_verb);
}

// The verb takes exactly `n` plain arguments (no options); `what` names them.
int CheckPlain(const std::vector<std::string>& args, size_t n, const char* what) {
  // Options are looked for before the count is judged, so a mistyped option is named even when the
  // number of arguments is wrong as well: "agents DIR --jsn" reports --jsn, not a surplus
  // argument.
  for (const auto& a : args)
    if (a.rfind("-", 0) == 0) return Unexpected(a);
  // With n = 2 and three arguments, args[2] is the first one too many and is the one named.
  if (args.size() > n) return Unexpected(args[n]);
  if (args.size() < n) return Usage(g_verb + " needs " + what);
  return kOk;
}

bool ParsePort(const std::string& s, uint16_t* out) {
  char* end = nullptr;
  // strtol stops at the first character that is no digit, so "80x" leaves end at "x" and is
  // refused below. A number too large for long comes back as LONG_MAX or LONG_MIN and fails the
  // range test.
  long v = std::strtol(s.c_str(), &end, 10);
  // The empty string needs its own test, because strtol then leaves end at the terminating zero
  // just as it does after a good number. Port 0 is refused, which lets Run use 0 to mean that no
  // port was given.
  if (s.empty() || *end != '\0' || v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Works as ParsePort does, but lets 0 through, since for one of Run's options 0 has a meaning; the
// caller refuses it for the others. On failure *out keeps its old value.
bool ParseCount(const std::string& s, unsigned* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 100000) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// A text fit to stand in a profile file and a header: printable ASCII, no blanks.
bool PlainToken(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  // Read as unsigned so that bytes from 0x80 up compare as large values and fail the upper bound;
  // as signed characters they would be negative. A line break in the token would otherwise start a
  // new line in the profile files that Init writes.
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == ';') return false;
  return true;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// server.ini: the settings init chose.
struct Settings {
  // Also the port Init writes when no --port is given.
  uint16_t nPort = 8443;
  std::string sToken;
};

// Fills a local Settings and copies it out only at the end, so the caller's settings are unchanged
// when the file cannot be read or its port is bad.
KstStatus LoadSettings(const std::string& dir, Settings* out) {
  std::string text;
  KstStatus st = pfile_ReadAll(dir + "/server.ini", &text);
  if (kst_failed(st)) return st;
  SpipeIni ini = spipe_ParseIni(text);
  Settings s;
  // A missing Port key falls back to 8443, but one that is present and out of range, such as
  // 70000, makes the whole file count as corrupt.
  if (!ParsePort(ini.Get("Server", "Port", "8443"), &s.nPort)) return KST_E_CORRUPT;
  s.sToken = ini.Get("Server", "EnrolmentToken");
  *out = s;
  return KST_OK;
}

// Init makes the store through this same call, so opening can create the database. The verbs that
// only need an existing store therefore test for kstserver.db first.
KstStatus OpenStore(const std::string& dir, std::unique_ptr<SrvStore>* out) {
  return SrvStore::Open(dir + "/kstserver.db", out);
}

// Works in two stages: all options are parsed and checked first, then the folder is filled. A
// usage error thus returns before anything is made on disk.
int Init(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("init needs a folder");
  // The folder must come first. Without this test "init --dir" would go on to make a folder called
  // "--dir".
  if (args[0].rfind("-", 0) == 0) return Unexpected(args[0]);
  std::string dir = args[0];
  Settings s;
  std::string agentId = SRV_DEFAULT_AGENT_SOFTWARE_ID;
  for (size_t i = 1; i < args.size(); ++i) {
    // The test for a following argument is part of the condition: with "--port" as the last
    // argument the branch is skipped, and the final else passes it to Unexpected, which says it
    // needs a value. The other options here and in Run work the same way.
    if (args[i] == "--port" && i + 1 < args.size()) {
      if (!ParsePort(args[++i], &s.nPort)) return Usage("--port wants 1..65535");
    } else if (args[i] == "--token" && i + 1 < args.size()) {
      s.sToken = args[++i];
      if (!PlainToken(s.sToken)) return Usage("--token wants 1..128 printable characters without blanks");
    } else if (args[i] == "--agent-id" && i + 1 < args.size()) {
      agentId = args[++i];
      // The Software ID becomes part of policy section names, so it is checked by the policy's own
      // rule; the section and key passed along are only there to complete the call.
      if (!srv_PolicyNameOk(agentId, ".", "EnforcePolicy")) return Usage("--agent-id wants a Software ID");
    } else {
      return Unexpected(args[i]);
    }
  }
  if (kst_failed(pfile_CreateDirs(dir))) return Fail("cannot make folder " + dir);
  // Comes before any other file is written, because it is what detects an existing server folder:
  // with KST_E_EXISTS the verb stops while the old SiteInfo.ini and server.ini are still
  // untouched.
  KstStatus st = srv_CreateKeys(dir);
  if (st == KST_E_EXISTS) return Fail(dir + " is already a server folder");
  if (kst_failed(st)) return Fail("cannot make the key pair and certificate");
  // The samples folder must exist before the sample task is written into it just below.
  for (const char* sub : {"repository", "packages", "agents", "spool", "samples"})
    if (kst_failed(pfile_CreateDirs(dir + "/" + sub))) return Fail(std::string("cannot make ") + sub);
  if (kst_failed(pfile_ReplaceAtomic(dir + "/samples/KstSmplW.tsk", srv_SampleTask())))
    return Fail("cannot write the sample task");
  // The site file is a chain of names: DefaultSite points at [Local], whose MasterSiteServer
  // points at [LocalServer], which holds the address and ports. Renaming a section means changing
  // the key that leads to it. Ping takes the agents' listener port from this file.
  std::string site =
      "[SiteInfo]\r\nDefaultSite=Local\r\nVersion=1\r\n\r\n[Local]\r\nMasterSiteServer=LocalServer\r\n\r\n"
      "[LocalServer]\r\nAddress=127.0.0.1\r\nHttpsPort=" + std::to_string(s.nPort) +
      "\r\nAgentHttpPort=8081\r\n";
  if (!s.sToken.empty()) site += "EnrolmentToken=" + s.sToken + "\r\n";
  // LoadSettings reads Port and EnrolmentToken back from this text when the server runs. The token
  // key is left out when no token was given, which reads back as an empty string.
  std::string settings = "[Server]\r\nPort=" + std::to_string(s.nPort) + "\r\nAgentSoftwareID=" + agentId + "\r\n";
  if (!s.sToken.empty()) settings += "EnrolmentToken=" + s.sToken + "\r\n";
  // Both files may hold the token: born 0600 under a reserved name.
  for (auto [name, text] : {std::pair<const char*, std::string*>{"SiteInfo.ini", &site},
                            {"server.ini", &settings}}) {
    // Each text is written in full under the temporary name and then moved over the final one. The
    // temporary name lies in the same folder, so the move does not cross file systems and a reader
    // does not meet a half-written file under the final name.
    std::string tmp;
    if (kst_failed(pfile_MakeTempName(dir, "ini", 0, &tmp)) || kst_failed(pfile_ReplaceAtomic(tmp, *text)) ||
        kst_failed(pfile_Move(tmp, dir + "/" + name, true)))
      return Fail(std::string("cannot write ") + name);
  }
  std::unique_ptr<SrvStore> store;
  if (kst_failed(OpenStore(dir, &store))) return Fail("cannot make the store");
  if (kst_failed(srv_PolicyInit(dir, agentId))) return Fail("cannot write the starting policy");
  // The sample product needs the built plugin; without it the folder is complete all the same.
  const std::string plugin = srv_FindSamplePlugin();
  // Filled by srv_AddSampleProduct with the reason for a failure, which is printed after the
  // general message.
  std::string why;
  if (plugin.empty())
    std::printf("sample product left out: no kstsmplw.so (set KST_SAMPLE_PLUGIN or KST_BUILD)\n");
  else if (kst_failed(srv_AddSampleProduct(dir, plugin, &why)))
    return Fail("cannot store the sample product: " + why);
  else
    std::printf("sample product %s stored as package %s\n", SRV_SAMPLE_SOFTWARE_ID, SRV_SAMPLE_PACKAGE_PATH);
  std::printf("server folder %s ready: port %u%s\n", dir.c_str(), s.nPort,
              s.sToken.empty() ? "" : ", enrolment token set");
  return kOk;
}

// Gathers the configuration, arranges for stop signals and descriptors, loads keys and store,
// starts the endpoint and then only waits. Options given here override the stored settings for
// this run; server.ini is not rewritten.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("run needs a folder");
  if (args[0].rfind("-", 0) == 0) return Unexpected(args[0]);
  SrvConfig config;
  config.sDir = args[0];
  config.nPort = 0;  // server.ini's unless --port
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      if (!ParsePort(args[++i], &config.nPort)) return Usage("--port wants 1..65535");
    } else if (args[i] == "--address" && i + 1 < args.size()) {
      config.sAddress = args[++i];
      SockAddrBuf probe;
      if (kst_failed(netaddr_MakeIPv4(config.sAddress.c_str(), 1, &probe)))
        return Usage("--address wants an IPv4 address");
    } else if (args[i] == "--log" && i + 1 < args.size()) {
      config.sLogPath = args[++i];
    } else if ((args[i] == "--threads" || args[i] == "--per-peer" || args[i] == "--header-time" ||
                args[i] == "--body-time" || args[i] == "--connections") && i + 1 < args.size()) {
      // Copied before ++i moves on to the value, because the name is still needed for the error
      // text and for choosing the field to set.
      const std::string name = args[i];
      unsigned v = 0;
      // Zero is accepted for --per-peer alone, where it means no limit. "--connections 0" is
      // parsed by ParseCount without complaint and refused here.
      if (!ParseCount(args[++i], &v) || (v == 0 && name != "--per-peer"))
        return Usage(name + (name == "--per-peer" ? " wants 0..100000 (0: no limit)" : " wants 1..100000"));
      if (name == "--threads") config.nThreads = v;
      else if (name == "--per-peer") config.nPerPeer = v;
      else if (name == "--header-time") config.nHeaderSeconds = v;
      else if (name == "--connections") config.nMaxConnections = v;
      else config.nBodySeconds = v;
    } else if (args[i] == "--fail-mode" && i + 1 < args.size()) {
      std::string m = args[++i];
      if (m == "refuse") config.eFailMode = SrvFailMode::kRefuse;
      else if (m == "identity") config.eFailMode = SrvFailMode::kIdentity;
      else if (m == "drop") config.eFailMode = SrvFailMode::kDrop;
      else if (m == "drop-kept") config.eFailMode = SrvFailMode::kDropKept;
      else return Usage("--fail-mode wants refuse, identity, drop or drop-kept");
    } else {
      return Unexpected(args[i]);
    }
  }
  Settings s;
  if (kst_failed(LoadSettings(config.sDir, &s))) return Fail(config.sDir + " is not a server folder (run init)");
  // ParsePort never yields 0, so 0 still here means that --port was not given.
  if (config.nPort == 0) config.nPort = s.nPort;
  config.sToken = s.sToken;
  config.limits = qvSPKG_LimitsFromSettings();
  // The main thread sleeps until a stop signal wakes it.
  std::mutex stopMu;
  // The signal callback refers to this condition variable, the mutex and the flag. The watch is
  // declared after all three and is therefore destroyed before them; keep that order.
  std::condition_variable stopCv;
  bool stop = false;
  PSvcSignalWatch watch;
  // Started before the slower steps below, so a stop request that arrives while the keys or the
  // store are being opened is kept in the flag and ends the wait at once.
  if (kst_failed(psvc_StartSignalWatch([&](uint32_t c) {
        if (c != PSVC_CONTROL_STOP) return;
        // The flag is changed under the mutex: a change made between the waiter's look at the flag
        // and its going to sleep would otherwise be missed, and the server would not wake.
        std::lock_guard<std::mutex> lock(stopMu);
        stop = true;
        stopCv.notify_all();
      }, &watch)))
    return Fail("cannot watch for stop signals");
  // Every connection holds a descriptor; the spare ones are for spool and package files.
  uint64_t files = 0;
  // With 8192 connections the limit asked for is 8448 descriptors. A limit that was raised, but
  // not far enough, is treated like a failure to raise it: the number of connections is cut
  // instead of the start being refused.
  if (kst_failed(pproc_RaiseOpenFileLimit(config.nMaxConnections + 256, &files)) || files < config.nMaxConnections + 256) {
    // With 1024 files allowed, 1024 - 256 = 768 connections remain. At 512 files or fewer the
    // subtraction would leave too little, or wrap round below 256 because the type is unsigned, so
    // 256 is used as the floor.
    config.nMaxConnections = files > 512 ? static_cast<unsigned>(files - 256) : 256;
    std::fprintf(stderr, "kstserver: at most %u connections (open file limit %llu)\n", config.nMaxConnections,
                 static_cast<unsigned long long>(files));
  }
  // The endpoint is handed plain pointers to the keys and the store. Both are owned by this
  // function and must outlive it, which is why srv_StopEndpoint is called before the function
  // returns.
  SrvKeys keys;
  if (kst_failed(srv_LoadKeys(config.sDir, &keys))) return Fail("cannot load the server keys");
  std::unique_ptr<SrvStore> store;
  if (kst_failed(OpenStore(config.sDir, &store))) return Fail("cannot open the store");
  SrvEndpoint* ep = nullptr;
  if (kst_failed(srv_StartEndpoint(config, &keys, store.get(), &ep)))
    return Fail("cannot serve on " + config.sAddress + ":" + std::to_string(config.nPort) + " (port in use?)");
  std::printf("listening on https://%s:%u\n", config.sAddress.c_str(), config.nPort);
  // Output to a pipe or a file is held back in a buffer; without the flush a script waiting for
  // this line would not see it while the server runs.
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(stopMu);
    // The predicate is tested before the first sleep and after each waking, so an early stop is
    // not lost and a spurious wake-up does not end the server.
    stopCv.wait(lock, [&] { return stop; });
  }
  srv_StopEndpoint(ep);
  std::printf("stopped\n");
  return kOk;
}

// Gives UTC with a trailing Z, so 0 becomes 1970-01-01T00:00:00Z. That is 20 characters and a
// terminating zero for a four-digit year, which the 32-byte buffer holds.
std::string FormatTime(int64_t t) {
  std::tm tmv{};
  pclock_ToUtc(t, &tmv);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  return b;
}

// Joins two sources for each agent: the store's row gives the times, address and dropped count,
// and the properties file in the agent's folder gives the rest.
int Agents(const std::vector<std::string>& args) {
  if (int rc = CheckPlain(args, 1, "a folder")) return rc;
  std::unique_ptr<SrvStore> store;
  std::vector<SrvAgent> list;
  // The file is tested before it is opened because opening can create a store: a mistyped folder
  // should give an error, not a new empty database. The tests run left to right, so the list is
  // read only from an open store.
  if (!pfile_Exists(args[0] + "/kstserver.db") || kst_failed(OpenStore(args[0], &store)) ||
      kst_failed(store->ListAgents(&list)))
    return Fail("cannot read the store of " + args[0]);
  for (const auto& a : list) {
    // What the agent reported of itself, from the server's copy of its properties.
    std::string props;
    kst_ignore(pfile_ReadAll(args[0] + "/agents/" + a.sGuid + "/" + SRV_PROPS_FILE, &props), "a missing file: no properties to list");
    auto value = [&](const char* section, const char* key) {
      // An empty value prints as "-", so each name=value pair on the line keeps a value and a
      // script can split the line on blanks more easily.
      std::string v = srv_PropsValue(props, section, key);
      return v.empty() ? std::string("-") : v;
    };
    std::printf("%s first=%s last=%s address=%s computer=%s platform=%s props=%s dropped=%lld\n",
                a.sGuid.c_str(), FormatTime(a.tFirst).c_str(), FormatTime(a.tLast).c_str(),
                a.sLastAddress.c_str(), value("SystemInfo", "ComputerName").c_str(),
                value("SystemInfo", "PlatformID").c_str(), value("PropsVersion", "Version").c_str(),
                static_cast<long long>(a.nDropped));
  }
  return kOk;
}

// GUID argument: registered agents only, in any case (agent->sGuid is the stored spelling).
int CheckAgent(const std::string& dir, const std::string& arg, SrvStore** storeOut,
               std::unique_ptr<SrvStore>* holder, SrvAgent* agent) {
  // The form is checked before the text is used for anything else. Callers build paths from the
  // agent's GUID, so a string like "../x" has to stop here, with exit code 2.
  if (!spw_IsGuid(arg)) return Usage("not an agent GUID: " + arg);
  const std::string guid = srv_FoldGuid(arg);
  if (!pfile_Exists(dir + "/kstserver.db") || kst_failed(OpenStore(dir, holder)))
    return Fail("cannot open the store of " + dir);
  // On success the row fills *agent. Callers go on with agent->sGuid and not with their own
  // argument, so that paths and store keys match whatever case the user typed.
  if (kst_failed((*holder)->GetAgent(guid, agent))) return Fail("agent " + guid + " is not registered");
  *storeOut = holder->get();
  return kOk;
}

// Builds the package in memory, checks the agent, writes the signed file to the agent's outbox and
// queues it last. Bad options and missing input files are therefore reported before anything is
// written.
int Send(const std::vector<std::string>& args) {
  // Looks at no more than the first three arguments, so an option in the place of the folder, GUID
  // or type is named itself instead of being taken for one of them.
  for (size_t i = 0; i < std::min<size_t>(args.size(), 3); ++i)
    if (args[i].rfind("-", 0) == 0) return Unexpected(args[i]);
  if (args.size() < 3) return Usage("send needs a folder, a GUID and a type");
  const std::string& dir = args[0];
  std::string guid = args[1], type = args[2];
  if (!PlainToken(type)) return Usage("bad package type: " + type);
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return Fail("out of memory");
  // Takes ownership at once, so each return below frees the package; raw stays in use for the
  // calls that want a plain pointer.
  SpkgPackagePtr pkg(raw);
  // The size passed includes the terminating zero, hence size() + 1. The items set from --info and
  // those in Ping follow the same rule.
  if (kst_failed(qvSPKG_SetInfoA(raw, "PackageType", type.c_str(), static_cast<uint32_t>(type.size() + 1))))
    return Fail("cannot set the package type");
  for (size_t i = 3; i < args.size(); ++i) {
    bool info = args[i] == "--info", file = args[i] == "--file";
    if (!info && !file) return Unexpected(args[i]);
    if (i + 1 >= args.size()) return Usage(args[i] + " wants NAME=VALUE");
    std::string pair = args[++i];
    // Splits at the first "=", so the value may contain more of them: "a=b=c" gives name "a" and
    // value "b=c". "a=" gives an empty value, while "=b" is refused for having no name.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return Usage(args[i - 1] + " wants NAME=VALUE");
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    KstStatus st = info ? qvSPKG_SetInfoA(raw, name.c_str(), value.c_str(), static_cast<uint32_t>(value.size() + 1))
                        : qvSPKG_AddFileA(raw, name.c_str(), value.c_str(), 0);
    if (st == KST_E_NOT_FOUND) return Fail("no such file: " + value);
    if (kst_failed(st)) return Fail("refused " + std::string(info ? "item " : "file name ") + name);
  }
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  SrvAgent agent;
  if (int rc = CheckAgent(dir, guid, &store, &holder, &agent)) return rc;
  SrvKeys keys;
  if (kst_failed(srv_LoadKeys(dir, &keys))) return Fail("cannot load the server keys");
  // From here on the stored spelling is used, for the outbox path as well as for the queue entry.
  guid = agent.sGuid;
  std::string outbox = dir + "/agents/" + guid + "/outbox";
  std::string path;
  if (kst_failed(pfile_CreateDirs(outbox)) || kst_failed(pfile_MakeTempName(outbox, "pkg", 0, &path)))
    return Fail("cannot make the outbox");
  // The package is signed with the server's private key as it is written. The temporary name made
  // above becomes the package's lasting name, and that path is what the queue records.
  if (kst_failed(qvSPKG_WriteToFile(raw, keys.priv.get(), path))) {
    kst_ignore(pfile_Delete(path), "clean-up of a failed write");
    return Fail("cannot write the package");
  }
  uint64_t id = 0;
  // Queued only once the file is complete, so a queue entry does not point at a package still
  // being written. If queueing fails the file is deleted, since no entry would lead to it.
  if (kst_failed(store->Enqueue(guid, type, path, Now(), &id))) {
    kst_ignore(pfile_Delete(path), "clean-up of a failed queueing");
    return Fail("cannot queue the package");
  }
  std::printf("queued %s as %llu for %s\n", type.c_str(), static_cast<unsigned long long>(id), guid.c_str());
  return kOk;
}

// Builds a signed AgentPing package in memory and posts it straight to the agent's listener over
// HTTP. Unlike Send it leaves nothing in the outbox or the queue, so an agent that cannot be
// reached is simply reported.
int Ping(const std::vector<std::string>& args) {
  for (size_t i = 0; i < std::min<size_t>(args.size(), 2); ++i)
    if (args[i].rfind("-", 0) == 0) return Unexpected(args[i]);
  if (args.size() < 2) return Usage("ping needs a folder and a GUID");
  const std::string& dir = args[0];
  std::string within = "10";
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--within" && i + 1 < args.size()) {
      within = args[++i];
      char* end = nullptr;
      long v = std::strtol(within.c_str(), &end, 10);
      // Zero is allowed; the upper bound of 86400 seconds is one day. The checked text itself, not
      // the number, is put into the package.
      if (within.empty() || *end != '\0' || v < 0 || v > 86400) return Usage("--within wants 0..86400 seconds");
    } else {
      return Unexpected(args[i]);
    }
  }
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  SrvAgent agent;
  if (int rc = CheckAgent(dir, args[1], &store, &holder, &agent)) return rc;
  std::string siteText;
  SpipeSite site;
  if (kst_failed(pfile_ReadAll(dir + "/SiteInfo.ini", &siteText)) || kst_failed(spipe_ParseSite(siteText, &site)))
    return Fail("cannot read SiteInfo.ini");
  // The address is the one the server saw; it only ever becomes a dotted-quad host.
  const std::string& addr = agent.sLastAddress;
  // The address goes into a URL, so only digits and dots may pass: a colon, slash or "@" could
  // change the host, port or path. An IPv6 address such as "::1" is refused too. The loop accepts
  // an empty string, which is why that has its own test after it.
  for (char c : addr)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return Fail("no usable agent address");
  if (addr.empty()) return Fail("no usable agent address");
  SrvKeys keys;
  if (kst_failed(srv_LoadKeys(dir, &keys))) return Fail("cannot load the server keys");
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return Fail("out of memory");
  SpkgPackagePtr pkg(raw);
  std::string issued = std::to_string(Now());
  uint8_t nb[16];
  // The random nonce and the time of issue make each ping's content differ, even when two are sent
  // to one agent within the same second.
  if (kst_failed(qrvsign_RandomBytes(nb, sizeof nb))) return Fail("no random bytes");
  std::string nonce = spw_Base64(nb, sizeof nb);
  auto set = [&](const char* n, const std::string& v) {
    return kst_succeeded(qvSPKG_SetInfoA(raw, n, v.c_str(), static_cast<uint32_t>(v.size() + 1)));
  };
  // The calls are joined with ||, so the first item that cannot be set ends the chain. All items
  // must be in place before the package is written and signed below.
  if (!set("PackageType", "AgentPing") || !set("AgentPingRandInterval", within) ||
      !set("PingIssued", issued) || !set("PingNonce", nonce) || !set("AgentGUID", agent.sGuid))
    return Fail("cannot build the ping");
  std::ostringstream body;
  if (kst_failed(qvSPKG_WriteToStream(raw, keys.priv.get(), body))) return Fail("cannot sign the ping");
  // Kept in a named string because libcurl does not copy the data given through
  // CURLOPT_POSTFIELDS: it must stay alive and unchanged until curl_easy_perform has returned.
  std::string data = body.str();
  std::string url = "http://" + addr + ":" + std::to_string(site.nAgentHttpPort) + "/ping";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  if (!e) return Fail("out of memory");
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Limits the handle to plain HTTP, so no other protocol libcurl was built with can be used for
  // this request.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.data());
  // The body is binary and may hold zero bytes. Without an explicit size libcurl would measure it
  // with strlen and cut it at the first one.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  // Swallows the reply, which libcurl would otherwise write to standard output. Returning s * n
  // reports all bytes as taken; another number would abort the transfer. The leading + turns the
  // lambda into a plain function pointer, which the variadic curl_easy_setopt needs.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode code = curl_easy_perform(e);
  long status = 0;
  // Must be read before the handle is cleaned up. The status stays 0 when no response came, but
  // that case is reported first, through the curl code.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The header list is used during the transfer and is not copied by libcurl, so it is freed only
  // after curl_easy_perform.
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  if (code != CURLE_OK) return Fail("cannot reach " + url + ": " + curl_easy_strerror(code));
  if (status != 200) return Fail("the agent refused the ping (HTTP " + std::to_string(status) + ")");
  std::printf("pinged %s at %s\n", args[1].c_str(), url.c_str());
  return kOk;
}

int Props(const std::vector<std::string>& args) {
  if (int rc = CheckPlain(args, 2, "a folder and a GUID")) return rc;
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  SrvAgent agent;
  if (int rc = CheckAgent(args[0], args[1], &store, &holder, &agent)) return rc;
  std::string text;
  if (kst_failed(pfile_ReadAll(args[0] + "/agents/" + agent.sGuid + "/" + SRV_PROPS_FILE, &text)))
    return Fail("no properties of " + args[1] + " yet");
  // Written by length, without a format or an added line break, so the output is byte for byte
  // what the server holds.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kOk;
}

int Received(const std::vector<std::string>& args) {
  if (int rc = CheckPlain(args, 2, "a folder and a GUID")) return rc;
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  SrvAgent agent;
  if (int rc = CheckAgent(args[0], args[1], &store, &holder, &agent)) return rc;
  std::vector<SrvStore::Count> counts;
  // Asks with the stored spelling of the GUID. An agent that has sent nothing gives no lines and
  // still exit code 0.
  if (kst_failed(store->ListReceivedCounts(agent.sGuid, &counts))) return Fail("cannot read the store of " + args[0]);
  for (const auto& c : counts)
    std::printf("%s count=%lld last=%s\n", c.sType.c_str(), static_cast<long long>(c.nCount), FormatTime(c.tLast).c_str());
  return kOk;
}

std::string JsonText(const std::string& s) {
  std::string o = "\"";
  // Unsigned, so that bytes from 0x80 up are not mistaken for control characters. They pass
  // through as they are, which keeps UTF-8 text intact.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// The text on one line: line breaks and other control characters shown as blanks.
std::string OneLine(std::string s) {
  // The cast keeps bytes of UTF-8 text, which may be negative as plain char, from being blanked. A
  // line break in an event would otherwise split its entry over two lines.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

// Takes its arguments by value because --json may stand anywhere and is cut out first; what is
// left is judged as plain arguments. Both output forms read the same list of events.
int Events(std::vector<std::string> args) {
  bool bJson = false;
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--json") {
      bJson = true;
      args.erase(args.begin() + i);
      // Leaves after one removal, since erasing shifts the rest. A second --json stays in the list
      // and is refused by CheckPlain as an unknown option.
      break;
    }
  // The count is already known to be 1 here, so this call only catches an option standing in place
  // of the folder. The other branch handles none, two or too many arguments.
  if (args.size() == 1) {
    if (int rc = CheckPlain(args, 1, "a folder")) return rc;
  } else if (int rc = CheckPlain(args, 2, "a folder and at most a GUID")) {
    return rc;
  }
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  // Stays empty when no GUID was given, which asks ListEvents for the events of all agents.
  std::string guid;
  if (args.size() == 2) {
    SrvAgent agent;
    if (int rc = CheckAgent(args[0], args[1], &store, &holder, &agent)) return rc;
    guid = agent.sGuid;
  } else {
    if (!pfile_Exists(args[0] + "/kstserver.db") || kst_failed(OpenStore(args[0], &holder)))
      return Fail("cannot read the store of " + args[0]);
    store = holder.get();
  }
  std::vector<SrvEvent> events;
  if (kst_failed(store->ListEvents(guid, &events))) return Fail("cannot read the store of " + args[0]);
  if (bJson) std::printf("[");
  for (size_t i = 0; i < events.size(); ++i) {
    const SrvEvent& e = events[i];
    const SrvEventFields f = srv_ReadEvent(e.data);
    if (bJson) {
      // Each value is written as a JSON string, the ID and severity included, so text that is not
      // a number cannot break the output. The comma goes before each item but the first, which
      // leaves none trailing.
      std::printf("%s\n {\"received\": %s, \"agent\": %s, \"name\": %s, \"time\": %s, \"id\": %s, "
                  "\"severity\": %s, \"crc\": %s, \"text\": %s, \"parameters\": %s}",
                  i ? "," : "", JsonText(FormatTime(e.tReceived)).c_str(), JsonText(e.sGuid).c_str(),
                  JsonText(e.sName).c_str(), JsonText(f.sTime).c_str(), JsonText(f.sEventId).c_str(),
                  JsonText(f.sSeverity).c_str(), JsonText(srv_EventCrcText(f.eCrc)).c_str(),
                  JsonText(f.sText).c_str(), JsonText(f.sParameters).c_str());
    } else {
      // The text comes last on the line because it may hold blanks. OneLine is needed only here,
      // as the JSON form escapes control characters.
      std::printf("%s %s time=%s id=%s severity=%s crc=%s text=%s\n", FormatTime(e.tReceived).c_str(),
                  e.sGuid.c_str(), f.sTime.c_str(), f.sEventId.c_str(), f.sSeverity.c_str(),
                  srv_EventCrcText(f.eCrc), OneLine(f.sText).c_str());
    }
  }
  // With no events the two pieces join to "[]"; otherwise the closing bracket gets a line of its
  // own.
  if (bJson) std::printf("%s]\n", events.empty() ? "" : "\n");
  return kOk;
}

// policy show|set|unset DIR ...: [--agent GUID] may stand anywhere after the sub-verb.
int Policy(std::vector<std::string> args) {
  if (args.empty()) return Usage("policy needs show, set or unset");
  const std::string sub = args[0];
  args.erase(args.begin());
  std::string agentArg;
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--agent") {
      if (i + 1 >= args.size()) return Usage("--agent needs a GUID");
      agentArg = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      break;
    }
  // Refuses only a double dash. A single one is let through so that a negative number such as -1
  // can be set as a value.
  for (const auto& a : args)
    if (a.rfind("--", 0) == 0) return Unexpected(a);
  // Opens the store only for the lookup and closes it again on return; the stored spelling of the
  // GUID is all that is handed back.
  auto agentOf = [&](const std::string& dir, const std::string& arg, std::string* guid) {
    SrvStore* store = nullptr;
    std::unique_ptr<SrvStore> holder;
    SrvAgent agent;
    if (int rc = CheckAgent(dir, arg, &store, &holder, &agent)) return rc;
    *guid = agent.sGuid;
    return kOk;
  };
  if (sub == "show") {
    // Here the GUID is a plain second argument, so --agent is refused instead of being silently
    // ignored.
    if (args.empty() || args.size() > 2 || !agentArg.empty()) return Usage("policy show needs a folder and at most a GUID");
    if (!pfile_IsDirectory(args[0] + "/" + SRV_REPOSITORY_DIR)) return Fail(args[0] + " is not a server folder");
    // Empty means the common policy for all agents, here and in the edits below.
    std::string guid;
    if (args.size() == 2)
      if (int rc = agentOf(args[0], args[1], &guid)) return rc;
    std::fputs(srv_PolicyShow(args[0], guid).c_str(), stdout);
    return kOk;
  }
  const bool set = sub == "set";
  if (!set && sub != "unset") return Usage("policy needs show, set or unset, not " + sub);
  // The folder counts as one of these: DIR, SOFTWAREID, SECTION and KEY make four, and set adds
  // VALUE.
  const size_t want = set ? 5 : 4;
  if (args.size() != want)
    return Usage(set ? "policy set needs DIR SOFTWAREID SECTION KEY VALUE" : "policy unset needs DIR SOFTWAREID SECTION KEY");
  const std::string& dir = args[0];
  if (!pfile_IsDirectory(dir + "/" + SRV_REPOSITORY_DIR)) return Fail(dir + " is not a server folder");
  // Names and value are checked before the agent is looked up and before the policy files are
  // touched, so a refused edit changes nothing.
  if (!srv_PolicyNameOk(args[1], args[2], args[3])) return Usage("unusable Software ID, section or key");
  if (set && !srv_PolicyValueOk(args[4])) return Usage("a value cannot hold a line break");
  std::string guid;
  if (!agentArg.empty())
    if (int rc = agentOf(dir, agentArg, &guid)) return rc;
  uint64_t version = 0;
  KstStatus st = set ? srv_PolicySet(dir, guid, args[1], args[2], args[3], args[4], &version)
                     : srv_PolicyUnset(dir, guid, args[1], args[2], args[3], &version);
  // The section name is composed by srv_PolicySection, so the messages show the section as the
  // policy names it and not the two separate arguments.
  const std::string where = "[" + srv_PolicySection(args[1], args[2]) + "] " + args[3];
  if (st == KST_E_NOT_FOUND) return Fail("the policy has no " + where);
  if (kst_failed(st)) return Fail("cannot write the policy");
  // The temporary string made from "for " + guid lives until the whole printf call is finished, so
  // its c_str() is still valid while it is printed.
  std::printf("%s %s %s, policy version %llu; publish to send it\n", set ? "set" : "removed", where.c_str(),
              guid.empty() ? "for all agents" : ("for " + guid).c_str(), static_cast<unsigned long long>(version));
  return kOk;
}

int TaskVerb(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("task needs add, remove or list");
  const std::string sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string guid;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--agent") {
      if (i + 1 >= rest.size()) return Usage("--agent needs a GUID");
      guid = rest[i + 1];
      rest.erase(rest.begin() + i, rest.begin() + i + 2);
      // Steps back so that the ++i of the loop lands on the argument that moved into this place.
      // At index 0 the unsigned i wraps to its largest value and the increment brings it back to
      // 0, which is well defined.
      --i;
    } else if (rest[i].rfind("-", 0) == 0) {
      return Unexpected(rest[i]);
    }
  }
  if (sub == "list") {
    if (rest.size() != 1 || !guid.empty()) return Usage("task list needs a folder");
    for (const SrvTaskRow& r : srv_TaskList(rest[0]))
      std::printf("%s  %s  %s  type %s\n", r.sScope.c_str(), r.sTaskId.c_str(), r.sName.c_str(), r.sType.c_str());
    return kOk;
  }
  if (rest.size() != 2) return Usage("task " + sub + " needs a folder and " + (sub == "add" ? "a task file" : "a task ID"));
  if (!pfile_IsDirectory(rest[0] + "/" + SRV_REPOSITORY_DIR)) return Fail(rest[0] + " is not a server folder");
  if (sub == "add") {
    std::string id, why;
    // Besides the status, the call hands back the task's ID for the success line and, on failure,
    // a reason that is printed after the file's name.
    if (kst_failed(srv_TaskAdd(rest[0], rest[1], guid, &id, &why))) return Fail(rest[1] + ": " + why);
    std::printf("task %s kept for %s; publish to send it\n", id.c_str(), guid.empty() ? "all agents" : guid.c_str());
    return kOk;
  }
  if (sub == "remove") {
    const KstStatus st = srv_TaskRemove(rest[0], rest[1], guid);
    if (st == KST_E_NOT_FOUND) return Fail("no task " + rest[1] + " for " + (guid.empty() ? "all agents" : guid));
    if (kst_failed(st)) return Fail("cannot remove task " + rest[1]);
    std::printf("task %s removed; publish to send the change\n", rest[1].c_str());
    return kOk;
  }
  return Usage("task needs add, remove or list");
}

// The options may stand before, between or after the three plain arguments: they are collected by
// name and the rest by position.
int PackageVerb(std::vector<std::string> args) {
  if (args.empty()) return Usage("package needs add or list");
  const std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "list") {
    if (int rc = CheckPlain(args, 1, "a folder")) return rc;
    if (!pfile_IsDirectory(args[0] + "/" + SRV_PACKAGES_DIR)) return Fail(args[0] + " is not a server folder");
    // Fields a package does not have print as "-", as Agents does, so that type= and command= are
    // never left bare.
    for (const SrvPackageRow& r : srv_PackageList(args[0]))
      std::printf("%s  files=%llu bytes=%llu type=%s command=%s\n", r.sPath.c_str(),
                  static_cast<unsigned long long>(r.nFiles), static_cast<unsigned long long>(r.nBytes),
                  r.sType.empty() ? "-" : r.sType.c_str(), r.sCommand.empty() ? "-" : r.sCommand.c_str());
    return kOk;
  }
  if (sub != "add") return Usage("package needs add or list, not " + sub);
  std::string version, language, path;
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--version" || args[i] == "--language" || args[i] == "--path") && i + 1 < args.size()) {
      (args[i] == "--version" ? version : args[i] == "--language" ? language : path) = args[i + 1];
      ++i;
    } else if (args[i].rfind("-", 0) == 0) {
      return Unexpected(args[i]);
    } else {
      plain.push_back(args[i]);
    }
  }
  if (plain.size() != 3) return Usage("package add needs DIR SOFTWAREID PKGDIR");
  // Tested before the folder is looked at, so a contradictory command line is a usage error with
  // exit code 2 even where the folder does not exist.
  if (!path.empty() && (!version.empty() || !language.empty()))
    return Usage("--path stands alone: the path names the version and language itself");
  const std::string& dir = plain[0];
  if (!pfile_IsDirectory(dir + "/" + SRV_PACKAGES_DIR)) return Fail(dir + " is not a server folder");
  if (!srv_PackageNameOk(plain[1])) return Usage("unusable Software ID " + plain[1]);
  std::string stored, why;
  // The presence of a path chooses between the two forms: without one the package path is made
  // from the Software ID, version and language; with one the files are stored under the path as
  // given. Both hand back the stored path and a reason.
  const KstStatus st = path.empty() ? srv_PackageAdd(dir, plain[1], plain[2], version, language, &stored, &why)
                                    : srv_PackageAddFiles(dir, plain[2], path, &stored, &why);
  // An unusable argument found only while storing still counts as a usage error (2); other
  // failures give 1.
  if (st == KST_E_INVALID_ARG) return Usage(why);
  if (kst_failed(st)) return Fail("cannot store the package: " + why);
  std::printf("package %s stored; a policy names it with %s=%s\n", stored.c_str(),
              path.empty() ? "InstallPackage" : "LegacyInstallPath or PluginInstallPath", stored.c_str());
  return kOk;
}

int UninstallAgent(const std::vector<std::string>& args) {
  if (int rc = CheckPlain(args, 2, "a folder and a GUID")) return rc;
  SrvStore* store = nullptr;
  std::unique_ptr<SrvStore> holder;
  SrvAgent agent;
  if (int rc = CheckAgent(args[0], args[1], &store, &holder, &agent)) return rc;
  uint64_t version = 0, published = 0;
  // The mark must come before the publish: it is the publish that makes agents fetch the changed
  // policy, so the other order would send out the repository without the removal.
  if (kst_failed(srv_MarkAgentUninstall(args[0], agent.sGuid, Now(), &version)))
    return Fail("cannot mark " + agent.sGuid + " for removal");
  if (kst_failed(srv_PublishRepository(args[0], &published))) return Fail("cannot publish the repository");
  std::printf("agent %s marked for removal (ForceUninstall of %s, policy version %llu, published as %llu); "
              "it goes after its next contact\n",
              agent.sGuid.c_str(), srv_AgentSoftwareId(args[0]).c_str(), static_cast<unsigned long long>(version),
              static_cast<unsigned long long>(published));
  return kOk;
}

int Publish(const std::vector<std::string>& args) {
  if (int rc = CheckPlain(args, 1, "a folder")) return rc;
  uint64_t version = 0;
  // Only raises the repository's version; no agent is contacted here. Agents learn of the change
  // at their own next exchange.
  KstStatus st = srv_PublishRepository(args[0], &version);
  if (st == KST_E_NOT_FOUND) return Fail(args[0] + " has no repository folder");
  if (kst_failed(st)) return Fail("cannot mark the repository of " + args[0]);
  std::printf("repository of %s published as %llu\n", args[0].c_str(), static_cast<unsigned long long>(version));
  return kOk;
}

}  // namespace

// Handles --version and --help itself, then looks the verb up, answers its --help, and only then
// hands the remaining arguments to the verb's function. Its result is the exit code.
int srv_Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no verb given");
  if (cli_IsVersion(args[0])) {
    std::fputs(cli_VersionText("kstserver", build_Version(), build_Revision()).c_str(), stdout);
    return kOk;
  }
  if (cli_IsHelp(args[0]) || args[0] == "help") {
    std::fputs(kIntro, stdout);
    for (const auto& v : kVerbs) std::printf("\n%s", v.text);
    return kOk;
  }
  const VerbHelp* help = FindVerb(args[0]);
  // g_verb is set only after this test, so the error for an unknown verb points at the general
  // help; there is no verb help to point at.
  if (!help) return Usage("unknown verb " + args[0]);
  g_verb = args[0];
  args.erase(args.begin());
  // VERB --help anywhere answers at once: it never runs the verb (so never makes a folder).
  for (const auto& a : args)
    if (cli_IsHelp(a)) {
      std::fputs(help->text, stdout);
      return kOk;
    }
  // Turns an exception, such as one from a failed allocation, into the usual single line on stderr
  // and exit code 1. Without it the program would end through std::terminate.
  try {
    if (g_verb == "init") return Init(args);
    if (g_verb == "run") return Run(args);
    if (g_verb == "agents") return Agents(args);
    if (g_verb == "send") return Send(args);
    if (g_verb == "ping") return Ping(args);
    if (g_verb == "props") return Props(args);
    if (g_verb == "publish") return Publish(args);
    if (g_verb == "policy") return Policy(args);
    if (g_verb == "task") return TaskVerb(args);
    if (g_verb == "package") return PackageVerb(args);
    if (g_verb == "uninstall-agent") return UninstallAgent(args);
    if (g_verb == "received") return Received(args);
    if (g_verb == "events") return Events(args);
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected failure: ") + e.what());
  }
  // Reached only when a verb is listed in kVerbs but has no branch above.
  return Usage("unknown verb " + g_verb);
}
