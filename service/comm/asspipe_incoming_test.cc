/*
 * Checks what becomes of a package from the server: whether it is accepted, which files it leaves
 * on disk and which hooks run in what order. The fixture replaces the hooks of the shared context
 * with recorders that note their call and return a result the test has chosen. A test then
 * delivers a package and compares the recorded calls, the info entries and the files. Delivery
 * through asspipe_Callback covers the acceptance rule and the answer to the pipe, while a direct
 * call of one handler shows that handler's own result.
 */
#include "service/comm/asspipe_incoming.h"

#include "libs/spipe/spipe.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/comm_test_env.h"
#include "service/comm/http_listener.h"

namespace {

namespace fs = std::filesystem;

// The hooks read the result fields at the moment they are called, so a test may change a field
// between two deliveries of the same package.
class IncomingTest : public CommTestEnv {
 protected:
  void SetUp() override {
    // The base goes first: the context copied next is the one it leaves, and only the hooks set
    // below differ from it.
    CommTestEnv::SetUp();
    CommContext c = comm_Ctx();
    // Each hook takes its own copy of this small lambda, because the hooks are called long after
    // SetUp has returned. They still point at the fixture through the captured this.
    auto note = [this](const char* what) { calls.push_back(what); };
    c.hooks.pfnAnswerPropsRequest = [this, note](std::wstring_view v) {
      note("answer");
      answeredVersion = v;
      return KST_OK;
    };
    c.hooks.pfnPackageResponse = [this, note](SpkgPackage*) {
      note("package");
      return packageResult;
    };
    c.hooks.pfnRunAgentUninstall = [note] {
      note("uninstall");
      return KST_OK;
    };
    c.hooks.pfnMergeTasks = [this, note](bool* reload) {
      // The reload wish is handed out whatever the result is, so a test can combine it with any
      // outcome of the merge.
      note("tasks");
      *reload = tasksReload;
      return tasksResult;
    };
    c.hooks.pfnBuildTaskFiles = [this, note] {
      note("build");
      return buildResult;
    };
    c.hooks.pfnReloadScheduler = [note] { note("reload"); };
    c.hooks.pfnReceivePolicies = [this, note] {
      note("policies");
      return policiesResult;
    };
    c.hooks.pfnPoliciesMerged = [note] { note("merged"); };
    c.hooks.pfnEnforcePolicies = [this, note](int32_t f) {
      // The argument 1 gets a name of its own, so a list that holds "enforce1" proves the argument
      // as well as the call.
      note(f == 1 ? "enforce1" : "enforce");
      return enforceResult;
    };
    c.hooks.pfnCollectProps = [note] {
      note("collect");
      return KST_OK;
    };
    c.hooks.pfnQueueUpdateReport = [note] {
      note("update");
      return KST_OK;
    };
    c.hooks.pfnQueueEventFiles = [note](int32_t) {
      note("events");
      return KST_OK;
    };
    c.hooks.pfnCheckLegacyProduct = [this, note](std::wstring_view sid, std::wstring_view legacy) {
      note("legacy");
      // The views are copied into strings, since what they point to need not outlive the call.
      hookArgs = {std::wstring(sid), std::wstring(legacy)};
      return KST_OK;
    };
    c.hooks.pfnPluginDownloaded = [this, note](std::wstring_view sid, std::wstring_view name,
                                               std::wstring_view file) {
      note("plugin");
      hookArgs = {std::wstring(sid), std::wstring(name), std::wstring(file)};
      return KST_OK;
    };
    // The changes above were made to a copy and take effect only once it is set here.
    comm_SetContext(c);
  }

  // A server package with the given items and in-memory files.
  SpkgPackagePtr Make(std::vector<std::pair<std::wstring, std::wstring>> items,
                      std::vector<std::pair<std::string, std::string>> files = {}) {
    SpkgPackage* p = nullptr;
    EXPECT_EQ(qvSPKG_Create(&p), KST_OK);
    // The size is in bytes and counts the terminating null: "kit1" gives (4 + 1) *
    // sizeof(wchar_t), which is 20 where wchar_t has four bytes.
    for (const auto& [n, v] : items)
      EXPECT_EQ(qvSPKG_SetInfo(p, n.c_str(), v.c_str(), uint32_t((v.size() + 1) * sizeof(wchar_t))), KST_OK);
    // File contents go in by length without a terminator, so what is unpacked can be compared byte
    // for byte. A name may carry a folder, as "Policy/PROD0001.ini" does.
    for (const auto& [n, d] : files)
      EXPECT_EQ(qvSPKG_AddBufferA(p, d.data(), uint32_t(d.size()), n.c_str(), 0), KST_OK);
    return SpkgPackagePtr(p);
  }
  // The callback expects the address of a package pointer, here that of the local parameter. The
  // caller keeps the package, so the same one can be delivered again as the server's second copy.
  KstStatus Deliver(SpkgPackage* p) {
    return asspipe_Callback(hSpipe, QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK, 0,
                            reinterpret_cast<uintptr_t>(&p));
  }
  // Stands in for a request that was already sent. The entry belongs to the pending list once it
  // is inserted; no test deletes it.
  void AddPending(const wchar_t* guid, const wchar_t* type) {
    auto* t = new PendingTransaction{};
    text_CopyBounded(t->szTransactionGUID, ASSPIPE_TRANSACTION_CHARS, guid);
    text_CopyBounded(t->szPackageType, ASSPIPE_TRANSACTION_CHARS, type);
    qvSLL2_XInsertTail(pending, t);
  }

  // Hook names in the order of their calls. Tests that go through several rounds clear it in
  // between.
  std::vector<std::string> calls;
  std::wstring answeredVersion;
  std::vector<std::wstring> hookArgs;
  bool tasksReload = false;
  // By default both merges report nothing new and the other hooks succeed, so an untouched fixture
  // plays a server package that changes nothing.
  KstStatus tasksResult = COMM_NOTHING_NEW, buildResult = KST_OK,
            policiesResult = COMM_NOTHING_NEW, enforceResult = KST_OK, packageResult = KST_OK;
};

// No request is pending and no package carries a GUID, so acceptance can rest on the type alone.
// The lower-case "propsresponse" shows that types match without regard to case, unlike the GUIDs
// in the next test.
TEST_F(IncomingTest, TypesAcceptedWithoutARequest) {
  for (const wchar_t* type : {L"RequestProps", L"propsresponse", L"AgentPing"}) {
    SCOPED_TRACE(text_WideToUtf8(type));
    // One set of items serves all three types, each handler picking its own. The interval has to
    // be there because a ping without it is refused.
    auto p = Make({{L"PackageType", type}, {L"PropsVersion", L"12"}, {L"AgentPingRandInterval", L"0"}});
    EXPECT_EQ(Deliver(p.get()), KST_OK);
    EXPECT_TRUE(Logged(0x16));
  }
  EXPECT_EQ(answeredVersion, L"12");
  // "RequestPublicKey" queues the key package; with no key stored that fails here, so the
  // request is not taken and the server sends it again.
  auto k = Make({{L"PackageType", L"RequestPublicKey"}});
  EXPECT_EQ(Deliver(k.get()), KST_SP_E_NOT_TAKEN);
}

TEST_F(IncomingTest, AnswersNeedTheirPendingRequestOnce) {
  AddPending(L"{G1}", L"PackageRequest");
  auto stranger = Make({{L"PackageType", L"PackageResponse"}, {L"TransactionGUID", L"{g1}"}});
  EXPECT_EQ(Deliver(stranger.get()), KST_E_FAIL);  // GUIDs compare with case
  EXPECT_TRUE(Logged(0x15));
  EXPECT_TRUE(calls.empty());

  // A handler that fails here leaves the answer untaken: it comes again, and its request waits.
  auto answer = Make({{L"PackageType", L"PackageResponse"}, {L"TransactionGUID", L"{G1}"}});
  packageResult = KST_E_NOT_FOUND;
  // The callback turns the handler's KST_E_NOT_FOUND into its own "not taken" answer and leaves
  // the entry in the pending list. That entry is what lets the second delivery below match.
  EXPECT_EQ(Deliver(answer.get()), KST_SP_E_NOT_TAKEN);
  ASSERT_EQ(Pending().size(), 1u);
  packageResult = KST_OK;
  EXPECT_EQ(Deliver(answer.get()), KST_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"package", "package"}));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Deliver(answer.get()), KST_E_FAIL);  // the second answer finds no request

  // This type is not accepted unasked, and without a GUID there is nothing to look up.
  auto noGuid = Make({{L"PackageType", L"AgentUninstResponse"}});
  EXPECT_EQ(Deliver(noGuid.get()), KST_E_FAIL);
  auto noType = Make({{L"TransactionGUID", L"{G1}"}});
  EXPECT_EQ(Deliver(noType.get()), KST_E_FAIL);

  // A type without a handler is still taken when its request is pending. Only the entry 0x17 tells
  // it from a handled one.
  AddPending(L"{G2}", L"Whatever");
  auto unknown = Make({{L"PackageType", L"Whatever"}, {L"TransactionGUID", L"{G2}"}});
  EXPECT_EQ(Deliver(unknown.get()), KST_OK);
  EXPECT_TRUE(Logged(0x17));
}

// Both merges run although the package brought neither tasks nor policies. Enforcement needs a
// change from the site file, the tasks or the policies, and a new event filter alone does not
// count.
TEST_F(IncomingTest, PropsResponseWithOnlyAnEventFilter) {
  fs::create_directories(dir / "AgUnpack");
  // A leftover of an earlier package; it has to be gone afterwards, since AgUnpack is emptied
  // before unpacking.
  WriteFile("AgUnpack/stale.txt", "old");
  WriteFile("EvtFiltr.ini", "[Filter]\nA=0\n");
  auto p = Make({{L"PackageType", L"PropsResponse"}}, {{"EvtFiltr.ini", "[Filter]\nA=1\n"}});
  EXPECT_EQ(asspipe_OnPropsResponse(hSpipe, p.get()), KST_OK);
  EXPECT_EQ(ReadFile(Path("EvtFiltr.ini")), "[Filter]\nA=1\n");
  EXPECT_FALSE(fs::exists(dir / "AgUnpack" / "stale.txt"));
  EXPECT_TRUE(Logged(0x88));
  EXPECT_EQ(calls, (std::vector<std::string>{"tasks", "policies"}));  // nothing enforced
}

// The smallest usable chain: DefaultSite names section S, its MasterSiteServer names section M,
// and that holds the address and the port. The refused cases further down each break one link of
// it.
constexpr const char* kSite2 =
    "[SiteInfo]\nVersion=2\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\n"
    "HttpsPort=8443\n";

// The whole list is compared, so both a changed order and an extra call fail the test. The failed
// build stops neither the later steps nor the handler's KST_OK.
TEST_F(IncomingTest, PropsResponseChangesAreTakenOverInOrder) {
  WriteFile("SiteInfo.ini", "[SiteInfo]\nVersion=1\n");
  tasksResult = KST_OK;
  buildResult = KST_E_FAIL;
  tasksReload = true;  // a failed build still reloads when the merge asks for it
  policiesResult = KST_OK;
  auto p = Make({{L"PackageType", L"PropsResponse"}},
                {{"SiteInfo.ini", kSite2}, {"Policy/PROD0001.ini", "[P]\n"}});
  EXPECT_EQ(asspipe_OnPropsResponse(hSpipe, p.get()), KST_OK);
  EXPECT_EQ(ReadFile(Path("SiteInfo.ini")), kSite2);
  EXPECT_TRUE(fs::exists(dir / "AgUnpack" / "Policy" / "PROD0001.ini"));
  EXPECT_TRUE(Logged(0x0F) && Logged(0x10) && Logged(0x11));
  EXPECT_EQ(calls, (std::vector<std::string>{"tasks", "build", "reload", "policies", "merged",
                                             "enforce1", "collect", "update", "events"}));

  // The second round installs a site file identical to the one already in place, and "enforce1"
  // still follows: its arrival counts, not a difference in content. With nothing new from the
  // merges, "build" and "merged" drop out, and the failed enforcement cuts off "collect", "update"
  // and "events".
  calls.clear();
  tasksResult = policiesResult = COMM_NOTHING_NEW;
  // A new site file alone is a change; a failed enforcement ends the steps, yet the package was
  // taken over (a second copy would not mend the enforcement).
  enforceResult = KST_E_FAIL;
  EXPECT_EQ(asspipe_OnPropsResponse(hSpipe, p.get()), KST_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"tasks", "policies", "enforce1"}));
}

// A site file the pipe would refuse at the next start never replaces the working one; one it
// takes replaces it owner-only (it carries the enrolment token), and so does its AgUnpack copy.
TEST_F(IncomingTest, SiteFileFromTheServerIsCheckedFirstAndStaysPrivate) {
  // Port and token differ from those of every case below, so the content alone tells which file is
  // in place.
  const std::string old = "[SiteInfo]\nVersion=1\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\n"
                          "Address=127.0.0.1\nHttpsPort=443\nEnrolmentToken=secret\n";
  const struct {
    const char* name;
    std::string text;
    bool bTaken;
  } cases[] = {
      {"server without HttpsPort",
       "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\n", false},
      {"no site section", "[SiteInfo]\nVersion=9\n", false},
      {"usable", kSite2, true},
  };
  // Masks out the set-id and sticky bits, which a folder may inherit, and leaves the nine access
  // bits to compare.
  const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("SiteInfo.ini", old);
    // The wider mode is set on purpose. It must survive a refusal, which does not touch the file,
    // and must not carry over to the file that replaces it.
    fs::permissions(dir / "SiteInfo.ini", fs::perms(0644));
    // Otherwise entries from the previous case could answer for this one.
    info.clear();
    auto p = Make({{L"PackageType", L"PropsResponse"}}, {{"SiteInfo.ini", c.text}});
    // Refusing the site file does not fail the package; the handler's other steps go on.
    EXPECT_EQ(asspipe_OnPropsResponse(hSpipe, p.get()), KST_OK);
    EXPECT_EQ(ReadFile(Path("SiteInfo.ini")), c.bTaken ? c.text : old);
    EXPECT_EQ(Logged(0x0F), c.bTaken);
    EXPECT_EQ(perms(dir / "SiteInfo.ini"), c.bTaken ? fs::perms(0600) : fs::perms(0644));
    EXPECT_EQ(perms(dir / "AgUnpack"), fs::perms(0700));
    // The unpacked copy is private even when the file is refused, because it is written before the
    // check.
    EXPECT_EQ(perms(dir / "AgUnpack" / "SiteInfo.ini"), fs::perms(0600));
    const std::string errors = ReadFile((dir / "logs" / LOG_ERROR_FILE).string());
    EXPECT_EQ(errors.find("SiteInfo.ini from the server was refused") != std::string::npos, !c.bTaken);
    // The next case must not find this refusal: the usable file comes last and expects no such
    // text.
    fs::remove(dir / "logs" / LOG_ERROR_FILE);
  }
}

// A server package whose handling fails here is not taken: the pipe leaves it unacknowledged
// and the server sends it again.
TEST_F(IncomingTest, PropsResponseThatCannotBeUnpackedHereIsNotTaken) {
  // A plain file under the folder's name makes the unpacking fail.
  WriteFile("AgUnpack", "a file where the folder belongs");
  WriteFile("EvtFiltr.ini", "[Filter]\nA=0\n");
  auto p = Make({{L"PackageType", L"PropsResponse"}}, {{"EvtFiltr.ini", "[Filter]\nA=1\n"}});
  EXPECT_EQ(Deliver(p.get()), KST_SP_E_NOT_TAKEN);
  // Unpacking comes before any take-over, so its failure leaves the installed filter alone and
  // calls no hook.
  EXPECT_EQ(ReadFile(Path("EvtFiltr.ini")), "[Filter]\nA=0\n");
  EXPECT_TRUE(calls.empty());

  fs::remove(dir / "AgUnpack");  // once the disk is right again, the second copy is taken
  EXPECT_EQ(Deliver(p.get()), KST_OK);
  EXPECT_EQ(ReadFile(Path("EvtFiltr.ini")), "[Filter]\nA=1\n");
}

// The legacy answer goes through the callback and so needs its pending request; the plug-in answer
// is given straight to its handler and needs none.
TEST_F(IncomingTest, ProductResponsesUnpackOnlyUnderTheirProduct) {
  AddPending(L"{L}", L"LegacyPreinstallRequest");
  auto legacy = Make({{L"PackageType", L"LegacyPreinstallResponse"}, {L"TransactionGUID", L"{L}"},
                      {L"SoftwareID", L"PROD0001"}, {L"LegacyPreinstall", L"kit1"}},
                     {{"setup.ini", "x"}});
  EXPECT_EQ(Deliver(legacy.get()), KST_OK);
  EXPECT_TRUE(fs::exists(dir / "AgentDB" / "Data" / "PROD0001" / "setup.ini"));
  EXPECT_EQ(hookArgs, (std::vector<std::wstring>{L"PROD0001", L"kit1"}));

  auto plugin = Make({{L"SoftwareID", L"PROD0002"}, {L"PluginName", L"plug.so"}}, {{"plug.so", "ELF"}});
  EXPECT_EQ(asspipe_OnPluginDownloadResponse(hSpipe, plugin.get()), KST_OK);
  // The plug-in hook is handed the full path of the unpacked file, not just its name.
  EXPECT_EQ(hookArgs, (std::vector<std::wstring>{L"PROD0002", L"plug.so",
                                                 WPath("AgentDB/Data/PROD0002/plug.so")}));

  calls.clear();
  // The first two entries spoil the software ID, the last two the plug-in name.
  const struct {
    const wchar_t* sid;
    const wchar_t* plugin;
  } bad[] = {{L"..", L"plug.so"}, {L"../../etc", L"plug.so"}, {L"PROD0003", L"../x.so"},
             {L"PROD0003", L"a/b.so"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(text_WideToUtf8(std::wstring(b.sid) + L" " + b.plugin));
    auto p = Make({{L"SoftwareID", b.sid}, {L"PluginName", b.plugin}, {L"LegacyPreinstall", L"k"}},
                  {{"evil.txt", "x"}});
    EXPECT_EQ(asspipe_OnPluginDownloadResponse(hSpipe, p.get()), KST_E_INVALID_ARG);
    // The same package goes to both handlers. The legacy one does not use PluginName, so it
    // accepts PROD0003 and unpacks into that product's own folder.
    EXPECT_EQ(asspipe_OnLegacyPreinstallResponse(hSpipe, p.get()),
              std::wstring(b.sid) == L"PROD0003" ? KST_OK : KST_E_INVALID_ARG);
  }
  // AgentDB/Data/.. is AgentDB, which is where the ID ".." would have put the file.
  EXPECT_FALSE(fs::exists(dir / "AgentDB" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "evil.txt"));
  // Only the plug-in calls are counted, as the legacy handler succeeds for PROD0003 and may record
  // its own.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "plugin"), 0);
}

TEST_F(IncomingTest, PingBringsTheContactForward) {
  nCommInterval = 3600;
  tNextComm = now + 3000;
  // The highest random value makes the draw land on the upper end of the range, so a range of 90
  // gives exactly 90 seconds.
  randValue = COMM_RAND_MAX;
  auto zero = Make({{L"PackageType", L"AgentPing"}, {L"AgentPingRandInterval", L"0"}});
  EXPECT_EQ(asspipe_OnAgentPing(nullptr, zero.get()), KST_OK);
  EXPECT_EQ(tNextComm.load(), now.load());
  EXPECT_EQ(bCommBroughtForward.load(), 1);
  // The time that was planned before the ping is kept, here now + 3000.
  EXPECT_EQ(comm_State().tCommReplaced.load(), now + 3000);
  ASSERT_TRUE(Logged(0x5E));
  EXPECT_EQ(info.back().nMessage, 0x5Fu);
  EXPECT_EQ(info.back().value, 0);

  auto range = Make({{L"PackageType", L"AgentPing"}, {L"AgentPingRandInterval", L"90"}});
  EXPECT_EQ(asspipe_OnAgentPing(nullptr, range.get()), KST_OK);
  // The new time counts from now, not from the planned contact. Here it even moves later, from now
  // to now + 90.
  EXPECT_EQ(tNextComm.load(), now + 90);
  EXPECT_EQ(info.back().value, 90);

  const int64_t before = tNextComm.load();
  auto none = Make({{L"PackageType", L"AgentPing"}});
  EXPECT_LT(asspipe_OnAgentPing(nullptr, none.get()), 0);
  EXPECT_EQ(tNextComm.load(), before);
}

TEST_F(IncomingTest, CallbackMessages) {
  ASSERT_EQ(TestQueuePropsVersion(L"4"), KST_OK);
  SpkgPackage* out = nullptr;
  ASSERT_EQ(qvSPKG_Create(&out), KST_OK);
  SpkgPackagePtr owner(out);
  EXPECT_EQ(asspipe_Callback(hSpipe, QVSPIPE_MSG_GET_PACKAGE, 0, reinterpret_cast<uintptr_t>(&out)),
            KST_OK);
  // Handing the package out only marks the head as sent. It leaves the queue when the connection
  // closes with success, as checked below.
  EXPECT_EQ(Head()->bSent, 1);

  bBusy = 1;
  // The status passes through uint32_t so that a negative one would not be sign-extended into the
  // wider uintptr_t.
  EXPECT_EQ(asspipe_Callback(hSpipe, QVSPIPE_MSG_CONNECTION_CLOSED, 0,
                             static_cast<uintptr_t>(static_cast<uint32_t>(KST_SP_SUCCESS))),
            KST_OK);
  EXPECT_EQ(bBusy.load(), 0);
  EXPECT_TRUE(QueueTypes().empty());

  EXPECT_EQ(asspipe_Callback(hSpipe, 0x2002, 0, 0), KST_E_FAIL);

  // Key generation fails without this file, as it copies the server's key into the registry, from
  // where the callback then answers. The content is 2 + 42 = 44 bytes long.
  WriteFile("srpubkey.bin", std::string("\x30\x2a", 2) + std::string(42, 'K'));
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  uint8_t key[64];
  // The size goes in as the room in the buffer, 64, and comes back as the key's length, 44.
  QvSpipeKeyRequest req{key, sizeof key};
  EXPECT_EQ(asspipe_Callback(hSpipe, QVSPIPE_MSG_GET_SERVER_KEY, 0, reinterpret_cast<uintptr_t>(&req)),
            KST_OK);
  EXPECT_EQ(req.nSize, 44u);
}

}  // namespace
