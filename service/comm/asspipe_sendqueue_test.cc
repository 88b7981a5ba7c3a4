/*
 * Checks the send queue from building a record to its removal. The tests queue packages through
 * the TestQueue... builders or the record functions, let the helper Send copy the head into a
 * fresh pipe package, and then compare that package, the queue's types in order, the pending
 * transactions and the files on disk. A sent record stays queued until asspipe_RemoveSentHead or
 * asspipe_DiscardQueues takes it out, so tests that go on to a second package have to clear the
 * first one.
 */
#include "service/comm/asspipe_sendqueue.h"

#include <functional>

#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/comm/comm_test_env.h"

namespace {

// Adds one helper to the common environment. Send returns the status of asspipe_SendPackage and
// reads the package's lists also after a failed fill.
class SendQueueTest : public CommTestEnv {
 protected:
  // Fills a fresh package from the queue; the package's info items (name, value) in order.
  KstStatus Send(std::vector<SpkgInfoEntry>* infos = nullptr,
                 std::vector<SpkgFileEntry>* files = nullptr, SpkgPackagePtr* keep = nullptr) {
    // The smart pointer made from p owns the package and frees it on return, unless the caller
    // asks for it through keep. A test that reads file contents afterwards needs keep.
    SpkgPackage* p = nullptr;
    EXPECT_EQ(qvSPKG_Create(&p), KST_OK);
    SpkgPackagePtr pkg(p);
    KstStatus st = asspipe_SendPackage(nullptr, p);
    if (infos) { EXPECT_EQ(qvSPKG_ListInfo(p, infos), KST_OK); }
    if (files) { EXPECT_EQ(qvSPKG_ListFiles(p, files), KST_OK); }
    if (keep) *keep = std::move(pkg);
    return st;
  }
};

using Builder = std::function<KstStatus()>;
// The builders run later, when a case is carried out, and capture just the pointer. Their
// arguments must outlive the table, which string literals do.
Builder Version(const wchar_t* v) { return [=] { return TestQueuePropsVersion(v); }; }
Builder Report(const wchar_t* t) { return [=] { return TestQueuePropsReport(t, "[A]\n"); }; }
Builder PkgReq(const wchar_t* p) { return [=] { return TestQueuePackageRequest(p); }; }
Builder Legacy(const wchar_t* s) {
  return [=] { return TestQueueLegacyPreinstallRequest(s, L"1", L"x.pkg"); };
}
Builder Plugin(const wchar_t* s) {
  return [=] { return TestQueuePluginDownloadRequest(s, L"p.so", L"x.pkg"); };
}
// Queued as it stands, without the duplicate check, for queue states the builders never make.
Builder Raw(const wchar_t* type) {
  return [=] { return TestQueueRaw(asspipe_NewFile2SendItem(type)); };
}
// Goes through asspipe_QueuePackage, so the head insertion and the dropping of an older key are
// part of the case.
Builder PubKey() {
  return [] {
    File2SendItem* p = asspipe_NewFile2SendItem(L"AgentPubKey");
    return asspipe_QueuePackage(p);
  };
}

// One row of the duplicate test: the queue before, the package added, the status wanted, and the
// types left in the queue from head to tail.
struct DupCase {
  const char* name;
  std::vector<Builder> queued;
  int nSentPrefix;  // how many of the queued packages, from the head, are in an exchange
  Builder added;
  KstStatus want;
  std::vector<std::wstring> after;
};

TEST_F(SendQueueTest, DuplicateTable) {
  // The product cases show that the rule compares first information values across types and
  // without case: a plugin download for "prod0001" is refused behind a legacy request for
  // "PROD0001", while a request for "PROD0002" is accepted. Report types are compared by type
  // alone, so a full report refuses an incremental one whatever it contains.
  const std::vector<DupCase> cases = {
      {"version replaces unsent version", {Version(L"1")}, 0, Version(L"2"), KST_OK,
       {L"PropsVersion"}},
      {"incremental refused behind full", {Report(L"FullProps")}, 0, Report(L"IncProps"),
       KST_E_FAIL, {L"FullProps"}},
      {"update refused behind incremental", {Report(L"IncProps")}, 0, Report(L"UpdateProps"),
       KST_E_FAIL, {L"IncProps"}},
      {"version refused behind full", {Report(L"FullProps")}, 0, Version(L"2"), KST_E_FAIL,
       {L"FullProps"}},
      {"full replaces incremental and version", {Raw(L"IncProps"), Raw(L"PropsVersion")}, 0,
       Report(L"FullProps"), KST_OK, {L"FullProps"}},
      {"refusal still walks on and drops the version", {Version(L"1"), Report(L"FullProps")}, 0,
       Report(L"IncProps"), KST_E_FAIL, {L"FullProps"}},
      {"update reports are not merged", {Report(L"UpdateProps")}, 0, Report(L"UpdateProps"),
       KST_OK, {L"UpdateProps", L"UpdateProps"}},
      {"same package request without case", {PkgReq(L"A.PKG")}, 0, PkgReq(L"a.pkg"), KST_E_FAIL,
       {L"PackageRequest"}},
      {"other package request", {PkgReq(L"a.pkg")}, 0, PkgReq(L"b.pkg"), KST_OK,
       {L"PackageRequest", L"PackageRequest"}},
      {"plugin download behind legacy request of the product", {Legacy(L"PROD0001")}, 0,
       Plugin(L"prod0001"), KST_E_FAIL, {L"LegacyPreinstallRequest"}},
      {"legacy request of another product", {Legacy(L"PROD0001")}, 0, Legacy(L"PROD0002"),
       KST_OK, {L"LegacyPreinstallRequest", L"LegacyPreinstallRequest"}},
      {"public key replaces unsent public key", {PubKey()}, 0, PubKey(), KST_OK, {L"AgentPubKey"}},
      {"sent version is kept", {Version(L"1")}, 1, Version(L"2"), KST_OK,
       {L"PropsVersion", L"PropsVersion"}},
      {"sent full report is not compared", {Report(L"FullProps")}, 1, Report(L"IncProps"), KST_OK,
       {L"FullProps", L"IncProps"}},
  };
  for (const DupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue; records left by the case before would change its
    // result.
    asspipe_DiscardQueues();
    for (const Builder& b : c.queued) ASSERT_EQ(b(), KST_OK);
    int i = 0;
    // Sets the mark by hand instead of running an exchange. That is enough here, because the
    // duplicate check looks at bSent and not at pInExchange.
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n && i < c.nSentPrefix; n = qvLL2_XGetNext(n), ++i)
      static_cast<File2SendItem*>(n)->bSent = 1;
    EXPECT_EQ(c.added(), c.want);
    EXPECT_EQ(QueueTypes(), c.after);
  }
}

TEST_F(SendQueueTest, ReplacedVersionIsTheNewOne) {
  ASSERT_EQ(TestQueuePropsVersion(L"1"), KST_OK);
  ASSERT_EQ(TestQueuePropsVersion(L"2"), KST_OK);
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(Send(&infos), KST_OK);
  // The three items are PackageType, PropsVersion and TransactionGUID, so the version is at index
  // 1. Its value "2" shows that the older record was dropped and not the newer one refused.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].sName, "PropsVersion");
  EXPECT_EQ(infos[1].sValue, "2");
}

TEST_F(SendQueueTest, SendFillsPackageInOrderAndRecordsTheTransaction) {
  ASSERT_EQ(TestQueuePluginDownloadRequest(L"PROD0001", L"plug.so", L"p.pkg"), KST_OK);
  ASSERT_EQ(TestQueuePropsVersion(L"7"), KST_OK);
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(Send(&infos), KST_OK);
  std::vector<std::string> names;
  for (const auto& e : infos) names.push_back(e.sName);
  // PackageType goes first and TransactionGUID last, with the record's own items between them in
  // the order they were added. The indexes used below, 0, 2 and 4, depend on this.
  EXPECT_EQ(names, (std::vector<std::string>{"PackageType", "SoftwareID", "PluginName", "Package",
                                             "TransactionGUID"}));
  EXPECT_EQ(infos[0].sValue, "PluginDownloadRequest");
  EXPECT_EQ(infos[2].sValue, "plug.so");
  ASSERT_EQ(Pending().size(), 1u);
  // The GUID kept in the pending entry must be the one the server receives, or its answer could
  // not be matched.
  EXPECT_EQ(text_WideToUtf8(Pending()[0].szTransactionGUID), infos[4].sValue);
  EXPECT_STREQ(Pending()[0].szPackageType, L"PluginDownloadRequest");
  // The mark does not stop a further send: the second Send below takes the same head again,
  // because nothing has removed it in between.
  EXPECT_EQ(Head()->bSent, 1);
  EXPECT_EQ(QueueTypes().size(), 2u);  // it stays queued until the exchange is over
  EXPECT_TRUE(Logged(0x0E));
  // The same head again gets a new transaction: each exchange is its own request.
  ASSERT_EQ(Send(&infos), KST_OK);
  ASSERT_EQ(Pending().size(), 2u);
  EXPECT_STRNE(Pending()[0].szTransactionGUID, Pending()[1].szTransactionGUID);
}

TEST_F(SendQueueTest, OnlyRequestsThatExpectAnAnswerArePending) {
  // The flag says whether the type expects an answer. The event package has no files at all, which
  // also shows that an empty file list does not count as a missing file.
  const std::vector<std::pair<Builder, bool>> cases = {
      {Version(L"1"), false},      {Report(L"FullProps"), false}, {Report(L"IncProps"), false},
      {Report(L"UpdateProps"), true}, {PkgReq(L"a"), true},
      {[] { return TestQueueEventPackage({}, false); }, false},
      {[] { return TestQueueAgentUninstall(); }, true},
  };
  for (const auto& [build, expectPending] : cases) {
    // Without this the sent package of the previous case would still be the head and would be sent
    // again, and its pending entry would be counted too.
    asspipe_DiscardQueues();
    ASSERT_EQ(build(), KST_OK);
    SCOPED_TRACE(testing::Message() << text_WideToUtf8(Head()->szType));
    ASSERT_EQ(Send(), KST_OK);
    EXPECT_EQ(Pending().size(), expectPending ? 1u : 0u);
  }
}

TEST_F(SendQueueTest, BuffersAndEventFilesReachThePackage) {
  ASSERT_EQ(TestQueuePropsReport(L"FullProps", "[System]\nA=1\n"), KST_OK);
  SpkgPackagePtr pkg;
  std::vector<SpkgFileEntry> files;
  // The package is kept, because its buffer is read back by name further down.
  ASSERT_EQ(Send(nullptr, &files, &pkg), KST_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sName, "Props.ini");
  EXPECT_EQ(files[0].nFlags, 0u);
  std::string content;
  ASSERT_EQ(qvSPKG_ReadFile(pkg.get(), "Props.ini", 1000, &content), KST_OK);
  EXPECT_EQ(content, "[System]\nA=1\n");

  // The sent report is still at the head and would go out again in place of the event package.
  asspipe_DiscardQueues();
  WriteFile("e1.evt", "[Event]\n");
  ASSERT_EQ(TestQueueEventPackage({{L"e1.evt", WPath("e1.evt")}}, true), KST_OK);
  ASSERT_EQ(Send(nullptr, &files), KST_OK);
  ASSERT_EQ(files.size(), 1u);
  // A file of an event package carries the event flag, while the report's buffer above had flags
  // 0.
  EXPECT_EQ(files[0].nFlags, SPKG_FILE_EVENT);
}

// A head whose file is gone can never be sent: it is dropped with a line in the error log,
// and the package behind it goes in the same exchange instead of the queue being held.
TEST_F(SendQueueTest, HeadWhoseFileIsGoneIsDroppedAndTheNextOneGoes) {
  EXPECT_EQ(Send(), KST_E_FAIL);  // empty queue
  WriteFile("kept.evt", "[Event]\n");
  // One of the two files exists. A single missing file is enough to drop the whole record, and the
  // other file must survive that.
  ASSERT_EQ(TestQueueEventPackage({{L"kept.evt", WPath("kept.evt")}, {L"gone.evt", WPath("gone.evt")}},
                                  false),
            KST_OK);
  ASSERT_EQ(TestQueuePropsVersion(L"20260101000000"), KST_OK);
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(Send(&infos), KST_OK);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].sValue, "PropsVersion");
  // Just the version package is left: the event record was taken out, and the package sent in its
  // place stays until its exchange ends.
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"PropsVersion"});
  EXPECT_EQ(Head()->bSent, 1);
  EXPECT_TRUE(std::filesystem::exists(Path("kept.evt")));  // left for a later queuing
  EXPECT_NE(ReadFile((dir / "logs" / LOG_ERROR_FILE).string()).find("gone.evt"), std::string::npos);

  // Alone, it leaves an empty queue and the exchange goes as a poll.
  asspipe_DiscardQueues();
  ASSERT_EQ(TestQueueEventPackage({{L"gone.evt", WPath("gone.evt")}}, false), KST_OK);
  EXPECT_EQ(Send(), KST_E_FAIL);
  EXPECT_TRUE(QueueTypes().empty());
  // A dropped package must leave no transaction behind, since no answer can come for it.
  EXPECT_TRUE(Pending().empty());
}

TEST_F(SendQueueTest, RemovalPendingSendsOnlyTheUninstallNotice) {
  ASSERT_EQ(TestQueuePropsVersion(L"1"), KST_OK);
  ASSERT_EQ(TestQueueAgentUninstall(), KST_OK);
  comm_State().bRemovalPending = 1;
  // The version package is at the head and blocks the notice behind it. The send fails without
  // searching further down the queue, and trying again changes nothing.
  EXPECT_EQ(Send(), KST_E_FAIL);
  EXPECT_EQ(Send(), KST_E_FAIL);
  // The refusal comes before any marking, so the head still counts as unsent.
  EXPECT_EQ(Head()->bSent, 0);
  // No exchange carries a package, so the head itself is moved: [PropsVersion, AgentUninstall]
  // becomes [AgentUninstall, PropsVersion], and the notice can go.
  asspipe_MoveHeadToTail();
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(Send(&infos), KST_OK);
  EXPECT_EQ(infos[0].sValue, "AgentUninstall");
}

TEST_F(SendQueueTest, RemoveSentHeadGivesItsTriggerFlag) {
  WriteFile("e1.evt", "[Event]\n");
  ASSERT_EQ(TestQueueEventPackage({{L"e1.evt", WPath("e1.evt")}}, true), KST_OK);
  ASSERT_EQ(TestQueuePropsVersion(L"1"), KST_OK);
  // The head has not been sent, so nothing is removed; the Send that follows still finds the event
  // package.
  EXPECT_EQ(asspipe_RemoveSentHead(), 0);  // not sent yet
  ASSERT_EQ(Send(), KST_OK);
  // The 1 is the trigger flag given when the event package was queued, not a count of removed
  // packages.
  EXPECT_EQ(asspipe_RemoveSentHead(), 1);
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"PropsVersion"});
  EXPECT_FALSE(std::filesystem::exists(Path("e1.evt")));  // a sent event file is gone
  ASSERT_EQ(Send(), KST_OK);
  // 0 here is the flag of the version package, which was removed all the same, as the empty queue
  // shows. The return value alone does not tell the two meanings of 0 apart.
  EXPECT_EQ(asspipe_RemoveSentHead(), 0);
  EXPECT_TRUE(QueueTypes().empty());
}

TEST_F(SendQueueTest, MoveHeadToTail) {
  // An empty queue has nothing to move and gives false.
  EXPECT_FALSE(asspipe_MoveHeadToTail());
  ASSERT_EQ(TestQueuePackageRequest(L"a"), KST_OK);
  // A package that is alone is its own successor, which the result true reports.
  EXPECT_TRUE(asspipe_MoveHeadToTail());
  ASSERT_EQ(TestQueuePropsVersion(L"1"), KST_OK);
  // [PackageRequest, PropsVersion] becomes [PropsVersion, PackageRequest], so another package is
  // now the head.
  EXPECT_FALSE(asspipe_MoveHeadToTail());
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"PropsVersion", L"PackageRequest"}));
}

TEST_F(SendQueueTest, FreeDeletesOnlyEventFilesAndMarksOnesThatStay) {
  WriteFile("a.evt", "[Event]\nX=1\n");
  WriteFile("b.evt", "[Event]\nX=2\n");
  WriteFile("keep.bin", "k");
  // An ordinary type: the full free removes the record but leaves its file, because the table does
  // not mark the type as carrying event files.
  File2SendItem* other = asspipe_NewFile2SendItem(L"PackageRequest");
  EXPECT_EQ(asspipe_AddFile(other, L"keep.bin", WPath("keep.bin")), KST_OK);
  asspipe_FreeFile2SendItem(other);
  EXPECT_TRUE(std::filesystem::exists(Path("keep.bin")));

  File2SendItem* kept = asspipe_NewFile2SendItem(L"Event");
  EXPECT_EQ(asspipe_AddFile(kept, L"a.evt", WPath("a.evt")), KST_OK);
  // The same event type, freed in the way that leaves files alone. a.evt must survive, as it is
  // used again below.
  asspipe_FreeFile2SendItemKeepFiles(kept);  // shut-down
  EXPECT_TRUE(std::filesystem::exists(Path("a.evt")));

  // Changes a copy of the context in one point: deleting b.evt is denied, while other paths are
  // really deleted. The lambda refers to stuck, which must therefore live as long as this context
  // is in use.
  CommContext c = comm_Ctx();
  const std::string stuck = Path("b.evt");
  c.pfnDeleteFile = [&](const std::string& p) {
    return p == stuck ? KST_E_ACCESS_DENIED : pfile_Delete(p);
  };
  comm_SetContext(c);
  File2SendItem* ev = asspipe_NewFile2SendItem(L"Event");
  EXPECT_EQ(asspipe_AddFile(ev, L"a.evt", WPath("a.evt")), KST_OK);
  EXPECT_EQ(asspipe_AddFile(ev, L"b.evt", WPath("b.evt")), KST_OK);
  asspipe_FreeFile2SendItem(ev);
  EXPECT_FALSE(std::filesystem::exists(Path("a.evt")));
  // Has to hold before the two reads below, which open this file as a profile.
  ASSERT_TRUE(std::filesystem::exists(stuck));
  // The mark stands in the event file itself, beside the old contents: X is still 2, so writing
  // the mark did not replace the event.
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"General", L"DeleteFailed", 0, WPath("b.evt").c_str()), 1);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"Event", L"X", 0, WPath("b.evt").c_str()), 2);
}

TEST(AsspipeSafeName, RefusesNamesThatLeaveTheirFolder) {
  // The name with a null inside needs its length of 3 given, otherwise the string would end at the
  // null and become the acceptable name "a". The lengths 259 and 260 lie on both sides of the
  // limit.
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"PROD0001", true},   {L"plugin.so", true},  {L"..", false},     {L".", false},
      {L"...", false},       {L"", false},          {L"a/b", false},    {L"a\\b", false},
      {L"/etc", false},      {L"C:x", false},       {L"a\nb", false},   {std::wstring(L"a\0b", 3), false},
      {std::wstring(259, L'x'), true}, {std::wstring(260, L'x'), false}, {L"..x", true},
  };
  for (const auto& [name, ok] : cases)
    EXPECT_EQ(asspipe_IsSafeName(name, L"Software ID"), ok) << text_WideToUtf8(name);
}

}  // namespace
