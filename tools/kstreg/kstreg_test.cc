// Tests of kstreg: the text form, the commands in-process, and the built program across
// processes. Every test uses its own registry file in a fresh temporary directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/env_test_util.h"
#include "common/limits.h"
#include "common/text.h"
#include "platform/registry.h"
#include "tools/kstreg/kstreg_cli.h"
#include "tools/kstreg/kstreg_format.h"

namespace {

namespace fs = std::filesystem;

// Checks the text form and the commands at three levels. The format tests feed formatted lines
// straight to the parser and touch no registry. The fixture tests pass argument lists through Run,
// which calls kstreg_Run on string streams and hands back exit code and output, and some of them
// check or prepare the store through the reg_ calls. The last test starts the built program
// through the shell. The store path and KST_REGISTRY belong to the whole process, so a test that
// moves them relies on SetUp to point the next one at a new file.
struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Gives a test an empty registry of its own. SetUp names the file but does not create it, so the
// first write has to.
class KstregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep tests that run at the same time in different processes out
    // of each other's directory.
    dir_ = (fs::temp_directory_path() / ("kst_kstreg_test_" + std::to_string(rd()) + std::to_string(rd()))).string();
    fs::create_directories(dir_);
    path_ = dir_ + "/registry.db";
    // Both are set: the store path serves the calls made in this process, and the variable is what
    // counts once a test clears that path with an empty string.
    test_SetEnv("KST_REGISTRY", path_.c_str());
    reg_SetStorePath(path_);
  }
  void TearDown() override {
    // Moves the registry off registry.db before the directory that holds it is deleted.
    reg_SetStorePath(dir_ + "/gone.db");
    fs::remove_all(dir_);
  }

  // Runs one command to its end and keeps the two output streams apart, so that a test can check
  // that a message went to err. With no input given, a command that reads its input meets the end
  // at once.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = kstreg_Run(args, in, out, err);
    return {code, out.str(), err.str()};
  }

  std::string dir_;
  std::string path_;
};

KstregValue Val(const std::wstring& name, uint32_t type, std::string data) { return {name, type, std::move(data)}; }

TEST(KstregFormat, EveryTypeAndAwkwardNameReadsBackExactly) {
  // The names cover the characters the line format uses itself: '=' inside and alone, '%', and '['
  // or ';' in front. Byte strings with zeros in them carry an explicit length, since a plain
  // literal would end at the first zero. The last two entries are REG_SZ bytes that are not
  // ordinary text, and they must come back byte for byte too.
  const std::vector<KstregValue> values = {
      Val(L"plain", REG_SZ, reg_EncodeSz(L"Kestrane Agent")),
      Val(L"a=b", REG_SZ, reg_EncodeSz(L"x=y:z")),
      Val(L"=", REG_SZ, reg_EncodeSz(L"")),
      Val(L"100%", REG_SZ, reg_EncodeSz(L"%41 stays %41")),
      Val(L"[bracket", REG_DWORD, std::string("\x2c\0\0\0", 4)),
      Val(L";semi", REG_QWORD, std::string(8, '\xff')),
      Val(L"Grüße \u4e2d", REG_SZ, reg_EncodeSz(L"line1\nline2\r\ttab \U0001F600 ")),
      Val(L" lead and trail ", REG_BINARY, std::string("\0\x01\xfe", 3)),
      Val(L"empty", REG_BINARY, ""),
      Val(L"unterminated", REG_SZ, std::string("a\0b\0", 4)),
      Val(L"lone surrogate", REG_SZ, std::string("\x00\xd8\0\0", 4)),
  };
  // The comment and key lines end in "\r\n" and the value lines in "\n", so one text covers both
  // line ends. The path has a ']' before its end and a '%' that must be escaped.
  std::string text = "; comment\r\n" + kstreg_FormatKeyLine(L"SOFTWARE\\Grüße [1]%") + "\r\n";
  for (const auto& v : values) {
    std::string line = kstreg_FormatValueLine(v);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    text += line + "\n";
  }
  // The root's key line is "[]". With no values after it, it must still give a block of its own.
  text += "\n" + kstreg_FormatKeyLine(L"") + "\n";
  std::vector<KstregKeyBlock> blocks;
  std::string error;
  ASSERT_TRUE(kstreg_ParseExport(text, &blocks, &error)) << error << "\n" << text;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].szPath, L"SOFTWARE\\Grüße [1]%");
  EXPECT_EQ(blocks[1].szPath, L"");
  ASSERT_EQ(blocks[0].values.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(text_WideToUtf8(values[i].szName));
    EXPECT_EQ(blocks[0].values[i].szName, values[i].szName);
    EXPECT_EQ(blocks[0].values[i].nType, values[i].nType);
    EXPECT_EQ(blocks[0].values[i].data, values[i].data);
  }
}

TEST(KstregFormat, BadLinesAreRefusedWithTheirLineNumber) {
  const struct { const char* text; const char* where; } cases[] = {
      {"n=sz:a\n", "line 1"},
      {"[K]\nnoequals\n", "line 2"},
      {"[K]\n=sz:nameless\n", "line 2"},
      {"[K]\n\nn=dword:4294967296\n", "line 3"},
      {"[K]\nn=dword:-1\n", "line 2"},
      {"[K]\nn=qword:18446744073709551616\n", "line 2"},
      {"[K]\nn=binary:abc\n", "line 2"},
      {"[K]\nn=binary:zz\n", "line 2"},
      {"[K]\nn=sz:%zz\n", "line 2"},
      {"[K]\nn%4=sz:x\n", "line 2"},
      {"[K]\nn=nosuch:1\n", "line 2"},
      {"[K]\nn=sz-hex:616\n", "line 2"},
      {"[K\n", "line 1"},
  };
  for (const auto& c : cases) {
    std::vector<KstregKeyBlock> blocks;
    std::string error;
    EXPECT_FALSE(kstreg_ParseExport(c.text, &blocks, &error)) << c.text;
    // rfind with position 0 can match only at the start, so the message has to begin with the line
    // number.
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << c.text << " -> " << error;
  }
}

// Sets one value of each type under key, each read back at once as the program shows it.
void SetEveryType(const std::function<RunResult(const std::vector<std::string>&)>& run,
                  const std::string& key) {
  // The shown column differs from the value where the program normalizes: 0xffffffff comes back in
  // decimal as 4294967295, and upper-case hex digits come back in lower case.
  const struct { const char* name; const char* type; const char* value; const char* shown; } cases[] = {
      {"AgentGUID", "sz", "{00000000-0000-4000-8000-000000000000}", "{00000000-0000-4000-8000-000000000000}"},
      {"Größe", "sz", "a=b ü", "a=b ü"},
      {"PubKeyBuffSize", "dword", "44", "44"},
      {"Hex", "dword", "0xffffffff", "4294967295"},
      {"Big", "qword", "18446744073709551615", "18446744073709551615"},
      {"AgentPublicKey", "binary", "302A300506032b6570", "302a300506032b6570"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({"set", key, c.name, "--type", c.type, c.value});
    // ASSERT_EQ leaves only this helper when it fails; the calling test goes on, so its later
    // checks may fail as well.
    ASSERT_EQ(r.code, 0) << r.err;
    // The key was set without a root and is read with "HKLM\" in front, so both spellings must
    // lead to the same key.
    r = run({"get", "HKLM\\" + key, c.name});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.shown) + "\n");
  }
}

TEST_F(KstregTest, ListAllGivesTheValuesInTheOrderTheyWereFirstSet) {
  const std::string key = "SOFTWARE\\Quorvane\\Kestrane\\Agent";
  // Run is a protected member, so the free helper gets it through a lambda made inside the test.
  SetEveryType([this](const std::vector<std::string>& a) { return Run(a); }, key);
  // The root is given here by its long name in lower case. The expected text has AgentGUID first
  // and AgentPublicKey last, an order that sorting by name would not give.
  RunResult all = Run({"get", "hkey_local_machine\\" + key});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out,
            "AgentGUID=sz:{00000000-0000-4000-8000-000000000000}\n"
            "Größe=sz:a=b ü\n"
            "PubKeyBuffSize=dword:44\n"
            "Hex=dword:4294967295\n"
            "Big=qword:18446744073709551615\n"
            "AgentPublicKey=binary:302a300506032b6570\n");
}

TEST_F(KstregTest, SetThenGetEachType) {
  const std::string key = "SOFTWARE\\Quorvane\\Kestrane\\Agent";
  SetEveryType([this](const std::vector<std::string>& a) { return Run(a); }, key);
  // What the program wrote is what the agent reads through the typed calls.
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, text_Utf8ToWide(key), &k), KST_OK);
  uint32_t dw = 0;
  EXPECT_EQ(reg_GetDword(&k, L"PubKeyBuffSize", &dw), KST_OK);
  EXPECT_EQ(dw, 44u);

  ASSERT_EQ(Run({"set", "SOFTWARE\\Quorvane\\Zeta", "v", "--type=dword", "1"}).code, 0);
  // The key was created as Quorvane and is listed as quorvane, so case must not matter. The list
  // holds direct subkeys only: Agent, one level below Kestrane, is absent.
  RunResult list = Run({"list", "SOFTWARE\\quorvane"});
  EXPECT_EQ(list.out, "Kestrane\nZeta\n");
}

TEST_F(KstregTest, FailuresGiveTheirExitCodeAndNameTheKey) {
  // This one set also creates A and A\B, which the "has subkeys" case and the deletes at the end
  // depend on.
  ASSERT_EQ(Run({"set", "A\\B\\C", "v", "--type", "sz", "x"}).code, 0);
  // Code 1 is expected only where a key or value is absent. Bad usage, bad data and refused
  // deletes give 2. The last column is a part of the message, not the whole of it.
  const struct { std::vector<std::string> args; int code; const char* mentions; } cases[] = {
      {{"get", "A\\Missing"}, 1, "HKEY_LOCAL_MACHINE\\A\\Missing"},
      {{"get", "A\\B\\C", "nope"}, 1, "HKEY_LOCAL_MACHINE\\A\\B\\C value \"nope\""},
      {{"list", "X"}, 1, "HKEY_LOCAL_MACHINE\\X"},
      {{"delete", "A\\B\\C", "nope"}, 1, "nope"},
      {{"delete", "A"}, 2, "HKEY_LOCAL_MACHINE\\A: has subkeys"},
      {{"delete", "HKLM"}, 2, "root"},
      {{"set", "A\\\\B", "v", "--type", "sz", "x"}, 2, "HKEY_LOCAL_MACHINE\\A\\\\B"},
      {{"set", "A", "v", "--type", "dword", "4294967296"}, 2, "dword"},
      {{"set", "A", "v", "--type", "binary", "abc"}, 2, "hexadecimal"},
      {{"set", "A", "v", "--type", "multi", "x"}, 2, "--type"},
      {{"set", "A", "v", "x"}, 2, "usage"},
      {{"get"}, 2, "usage"},
      {{}, 2, "usage"},
      {{"frob", "A"}, 2, "frob"},
      {{"get", "A", "--bogus"}, 2, "--bogus"},
      {{"delete", "A\\B\\C", "v", "--tree"}, 2, "--tree"},
      {{"import", dir_ + "/none.txt"}, 2, "none.txt"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  EXPECT_EQ(Run({"get", "A\\B\\C", "v"}).out, "x\n") << "a refused command changed the registry";
  // The bare word help is treated as a wrong command, while --help succeeds and writes its text to
  // out.
  EXPECT_EQ(Run({"help"}).code, 2);
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: kstreg"), std::string::npos);

  // The order matters: the value goes first, then the key C, which has no subkeys. A still holds B
  // at that point, so it needs --tree.
  EXPECT_EQ(Run({"delete", "A\\B\\C", "v"}).code, 0);
  EXPECT_EQ(Run({"get", "A\\B\\C", "v"}).code, 1);
  EXPECT_EQ(Run({"delete", "A\\B\\C"}).code, 0);
  EXPECT_EQ(Run({"delete", "A", "--tree"}).code, 0);
  EXPECT_EQ(Run({"list", "A"}).code, 1);
}

TEST_F(KstregTest, ExportImportRoundTripsATree) {
  RegKey k;
  // Empty gets no values, so it can come through the export only by a key line of its own, which
  // is checked further down.
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Q\\Grüße=1\\Empty", &k), KST_OK);
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Q\\Grüße=1", &k), KST_OK);
  ASSERT_EQ(reg_SetString(&k, L"name=with%signs", L"multi\nline"), KST_OK);
  ASSERT_EQ(reg_SetQword(&k, L"q", 1ull << 40), KST_OK);
  // Four raw bytes, the letters a and b in two-byte units with no terminator, which reg_SetString
  // is not used for here.
  ASSERT_EQ(reg_SetValue(&k, L"odd sz", REG_SZ, "a\0b\0", 4), KST_OK);
  ASSERT_EQ(reg_SetBinary(&k, L"[bin", std::string("\0\xff", 2)), KST_OK);
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Q", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L";d", 7), KST_OK);

  RunResult first = Run({"export", "SOFTWARE\\Q"});
  ASSERT_EQ(first.code, 0) << first.err;
  // Without this delete the second export could show the old values and pass even if the import
  // had written nothing.
  ASSERT_EQ(Run({"delete", "SOFTWARE\\Q", "--tree"}).code, 0);
  RunResult imp = Run({"import"}, first.out);
  ASSERT_EQ(imp.code, 0) << imp.err;
  RunResult second = Run({"export", "SOFTWARE\\Q"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_NE(first.out.find("[SOFTWARE\\Q\\Grüße=1\\Empty]"), std::string::npos) << first.out;

  // The same from a file, into another registry, and a bad file writes nothing at all.
  std::string file = dir_ + "/export.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // import opens it. Binary mode keeps the line ends as exported.
  std::ofstream(file, std::ios::binary) << first.out;
  std::string other = dir_ + "/other.db";
  ASSERT_EQ(Run({"--registry", other, "import", file}).code, 0);
  EXPECT_EQ(Run({"export", "SOFTWARE\\Q", "--registry=" + other}).out, first.out);
  RunResult bad = Run({"--registry", other, "import", "-"}, "[New]\nv=dword:1\nv=dword:x\n");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("line 3"), std::string::npos) << bad.err;
  EXPECT_EQ(Run({"--registry", other, "list", "New"}).code, 1);
}

TEST_F(KstregTest, SetTakesAValueThatBeginsWithADash) {
  // A word with a dash in the value's place is taken as the value, before or after --type. A value
  // spelled like the option --type itself needs "--" in front, while --tree, which set does not
  // use, needs none.
  const struct { std::vector<std::string> args; const char* value; } cases[] = {
      {{"set", "K", "N", "--type", "sz", "-5"}, "-5"},
      {{"set", "K", "N", "-5", "--type", "sz"}, "-5"},
      {{"set", "K", "N", "--type=sz", "-h"}, "-h"},
      {{"set", "K", "N", "--type", "sz", "--", "--type"}, "--type"},
      {{"set", "K", "N", "--type", "sz", "--", "-"}, "-"},
      {{"--registry", "", "set", "K", "N", "--type", "sz", "--tree"}, "--tree"},
  };
  for (auto c : cases) {
    // c is a copy because cases is const; the fixture's own path is put in as the argument of
    // --registry.
    if (c.args[0] == "--registry") c.args[1] = path_;
    RunResult r = Run(c.args);
    ASSERT_EQ(r.code, 0) << c.value << ": " << r.err;
    EXPECT_EQ(Run({"get", "K", "N"}).out, std::string(c.value) + "\n");
  }
  // The -5 is accepted as an argument and then refused as a number, because parse_number takes no
  // sign.
  RunResult dword = Run({"set", "K", "D", "--type", "dword", "-5"});
  EXPECT_EQ(dword.code, 2) << "a dword is never negative";
  EXPECT_EQ(Run({"get", "K", "--tree"}).code, 2) << "other commands still refuse options";
  EXPECT_NE(Run({"--help"}).out.find("-- "), std::string::npos);
}

TEST_F(KstregTest, ImportThatFailsPartwaySaysHowManyValuesItWrote) {
  // The second block's value name is too long for the registry, but fine for the parser.
  std::string text = "[Imp\\A]\na=dword:1\nb=dword:2\n[Imp\\B]\nc=sz:x\n" +
                     std::string(KST_MAX_REG_NAME + 1, 'n') + "=sz:y\nd=sz:z\n";
  // The text parses as a whole, so writing starts: a, b and c go in, which makes the 3 in the
  // message, then the long name fails and d is never reached.
  RunResult r = Run({"import"}, text);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("3 values were written before it"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"get", "Imp\\B", "c"}).out, "x\n");
  EXPECT_EQ(Run({"get", "Imp\\B", "d"}).code, 1) << "nothing after the failure is written";
  EXPECT_NE(Run({"--help"}).out.find("not undone"), std::string::npos);
}

TEST_F(KstregTest, ReadsOfAMissingRegistryCreateNothing) {
  // None of the folders below dir_ exist, so a read that created even one of them would be caught
  // by the check for "/var" below.
  const std::string missing = dir_ + "/var/lib/kstagent/registry.db";
  test_SetEnv("KST_REGISTRY", missing.c_str());
  reg_SetStorePath("");  // back to KST_REGISTRY, as the program starts
  for (std::vector<std::string> args : {std::vector<std::string>{"get", "SOFTWARE"},
                                        {"get", "SOFTWARE", "Name"}, {"list", "HKLM"}, {"export", "SOFTWARE"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.code, KSTREG_EXIT_NOT_FOUND) << args[0];
    EXPECT_EQ(r.err, "kstreg: no registry at " + missing + "\n") << args[0];
  }
  EXPECT_FALSE(fs::exists(dir_ + "/var")) << "neither the file nor a folder is made";
  // An existing store is read as before, and a write after the reads creates it.
  EXPECT_EQ(Run({"set", "K", "N", "--type", "dword", "7"}).code, 0);
  EXPECT_EQ(Run({"get", "K", "N"}).out, "7\n");
  EXPECT_EQ(Run({"export", "K"}).code, 0);
  test_SetEnv("KST_REGISTRY", path_.c_str());
}

// Puts a string in single quotes for a POSIX shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST_F(KstregTest, ProgramWritesEveryTypeAndAnotherProcessReadsIt) {
  const char* bin = std::getenv("KST_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "run through ctest";
  std::string kstreg = std::string(bin) + "/tools/kstreg/kstreg";
  ASSERT_TRUE(fs::exists(kstreg)) << kstreg;
  reg_SetStorePath(dir_ + "/unused.db");  // this process keeps off the file while others write
  std::string reg = " --registry " + Quote(path_);
  std::string import = dir_ + "/in.txt";
  std::ofstream(import, std::ios::binary) << "[SOFTWARE\\Quorvane\\Kestrane\\Agent]\n"
                                            "AgentGUID=sz:{0123} ü\n"
                                            "PubKeyBuffSize=dword:44\n"
                                            "Stamp=qword:1099511627776\n"
                                            "AgentPublicKey=binary:302a3005\n";
  // The import and the get below are separate processes, so the values can pass between them only
  // through the registry file.
  ASSERT_EQ(std::system((Quote(kstreg) + reg + " import " + Quote(import)).c_str()), 0);
  std::string out = dir_ + "/out.txt";
  ASSERT_EQ(std::system((Quote(kstreg) + reg + " get 'HKLM\\SOFTWARE\\Quorvane\\Kestrane\\Agent' > " +
                         Quote(out)).c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got,
            "AgentGUID=sz:{0123} ü\nPubKeyBuffSize=dword:44\nStamp=qword:1099511627776\n"
            "AgentPublicKey=binary:302a3005\n");
  // The path is not quoted here: the literal holds two backslashes, and a POSIX shell reduces them
  // to one, giving SOFTWARE\Nothing.
  int missing = std::system((Quote(kstreg) + reg + " get SOFTWARE\\\\Nothing 2>/dev/null").c_str());
#if defined(_WIN32)
  EXPECT_EQ(missing, 1);  // the Windows run-time gives the exit code itself
#else
  // On POSIX, std::system returns a wait status and not the exit code, so the code has to be taken
  // out of it, after a check that the program ended normally.
  EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 1) << missing;
#endif

  reg_SetStorePath(path_);  // and this process reads what the others wrote
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Agent", &k), KST_OK);
  std::wstring guid;
  uint64_t stamp = 0;
  EXPECT_EQ(reg_GetString(&k, L"AgentGUID", &guid), KST_OK);
  EXPECT_EQ(guid, L"{0123} ü");
  EXPECT_EQ(reg_GetQword(&k, L"Stamp", &stamp), KST_OK);
  // 1 shifted left by 40 is 1099511627776, the decimal number in the import file; it does not fit
  // in 32 bits, so a value cut to a dword would show.
  EXPECT_EQ(stamp, 1ull << 40);
}

}  // namespace
