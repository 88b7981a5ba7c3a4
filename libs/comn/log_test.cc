/*
 * Runs the log calls against real files in a scratch directory and compares the bytes read back
 * with the text expected. The log state belongs to the process and outlives a test, so the fixture
 * points KST_LOG_DIR at a new directory and calls end_log_info to have it chosen again. HTML logs
 * are addressed by full path, while the error log and the trace land in the chosen directory under
 * their fixed names. The size cap is read from the environment at each append, so a test can
 * change it just before it writes.
 */
#include "libs/comn/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/env_test_util.h"

namespace fs = std::filesystem;

namespace {

// Headers registered by one test stay in the log state after end_log_info; the random directory
// name keeps the paths of different tests apart.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    test_SetEnv("KST_LOG_DIR", dir_.string().c_str());
    test_UnsetEnv("KST_LOG_MAX_BYTES");
    test_UnsetEnv("KST_TRACE_STDERR");
    // Without this, a directory chosen by an earlier log call would stay in use and the new
    // KST_LOG_DIR would be ignored.
    end_log_info();
  }
  void TearDown() override {
    // Closes the files before their directory is removed, and makes the state forget that
    // directory.
    end_log_info();
    test_UnsetEnv("KST_LOG_DIR");
    test_UnsetEnv("KST_LOG_MAX_BYTES");
    fs::remove_all(dir_);
  }
  std::wstring Path(const char* name) const { return (dir_ / name).wstring(); }
  // Binary mode keeps line ends as they were written. A missing file reads as "", the same as an
  // empty one.
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The line end closes a line and starts no new one: "a\nb\n" gives two entries, not three.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(Log, HeaderOnlyOnMissingOrEmptyFile) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: the file does not exist
    const char* after;
  } cases[] = {
      {"missing.htm", nullptr, "<H>\nline\n"},
      {"empty.htm", "", "<H>\nline\n"},
      {"used.htm", "old\n", "old\nline\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the log call looks at its size. Writing "" still creates the file.
    if (c.before) std::ofstream(dir_ / c.name, std::ios::binary) << c.before;
    set_log_file_headerW(Path(c.name).c_str(), L"<H>");
    EXPECT_EQ(log_fileW(Path(c.name).c_str(), L"Agent", L"line"), KST_OK);
    EXPECT_EQ(Get(c.name), c.after);
  }
  // A second line never repeats the header; a path without a header gets none.
  EXPECT_EQ(log_fileW(Path("missing.htm").c_str(), L"Agent", L"next"), KST_OK);
  EXPECT_EQ(Get("missing.htm"), "<H>\nline\nnext\n");
  EXPECT_EQ(log_fileW(Path("plain.htm").c_str(), L"Agent", L"x"), KST_OK);
  EXPECT_EQ(Get("plain.htm"), "x\n");
}

// A raw line feed would make two entries out of one, and the second would look like a genuine one.
// The text ends in "y", so the trimming of trailing line ends removes nothing and each control
// character must show up escaped.
TEST_F(Log, ValueWithControlCharactersCannotForgeALine) {
  const wchar_t* forged = L"x\n2030-01-01 00:00:00 [Agent] forged\r\x1b[2J\u2028y";
  const std::string shown = "x\\x0a2030-01-01 00:00:00 [Agent] forged\\x0d\\x1b[2J\\u2028y";
  ASSERT_EQ(log_fileW(Path("v.htm").c_str(), L"Agent", (std::wstring(L"got ") + forged).c_str()), KST_OK);
  ASSERT_EQ(log_errorW(L"Agent", L"got %ls", forged), KST_OK);
  ASSERT_EQ(qrvmcomn_TracePrintfW(L"Agent", L"got %ls", forged), KST_OK);
  for (const char* file : {"v.htm", LOG_ERROR_FILE, LOG_TRACE_FILE}) {
    auto lines = Lines(Get(file));
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_THAT(lines[0], ::testing::EndsWith("got " + shown)) << file;
  }
}

TEST_F(Log, TextIsWrittenLiterallyAndAsUtf8) {
  // The line is not a format here: %n and the others have no arguments behind them and must come
  // out as typed.
  EXPECT_EQ(log_fileW(Path("a.htm").c_str(), L"Agent", L"%s %d %n 100% \u00e9<br>"), KST_OK);
  EXPECT_EQ(Get("a.htm"), "%s %d %n 100% \xc3\xa9<br>\n");

  // The percent signs now sit inside an argument. They survive because the text is formatted once
  // and the result is not read as a format again.
  EXPECT_EQ(log_errorW(L"kstsvc", L"%ls|%d", L"%s%d\u20ac", 7), KST_OK);
  EXPECT_THAT(Get(LOG_ERROR_FILE), ::testing::EndsWith("[kstsvc] %s%d\xe2\x82\xac|7\n"));
  EXPECT_EQ(qrvmcomn_TracePrintfW(L"Agent", L"%ls", L"%ls%x"), KST_OK);
  EXPECT_THAT(Get(LOG_TRACE_FILE), ::testing::EndsWith("[Agent] %ls%x\n"));
}

// 8-bit %s arguments are text of the system code page, UTF-8 here.
TEST_F(Log, EightBitArgumentsAreUtf8Text) {
  EXPECT_EQ(log_errorW(L"kstsvc", L"%ls|%s|%d", L"%s%d\u20ac", "\xc3\xa9%n", 7), KST_OK);
  EXPECT_THAT(Get(LOG_ERROR_FILE), ::testing::EndsWith("[kstsvc] %s%d\xe2\x82\xac|\xc3\xa9%n|7\n"));
  // An 8-bit argument that is not UTF-8 cannot be formatted: the format is kept instead.
  ASSERT_EQ(log_errorW(L"m", L"bad %s here", "\xff\xfe"), KST_OK);
  // Formatting fails at each of the three buffer sizes, so the format text itself is logged with
  // the marker.
  EXPECT_THAT(Get(LOG_ERROR_FILE), ::testing::EndsWith("[m] bad %s here [unformattable]\n"));
}

TEST_F(Log, ErrorAndTraceLineLayout) {
  // The final "\r\n" is dropped, while the line feed in the middle becomes \x0a.
  ASSERT_EQ(log_errorW(L"asspipe_SendPackage", L"failed %d\nsecond part\r\n", 5), KST_OK);
  ASSERT_EQ(qrvmcomn_TracePrintfW(L"kstsvc", L"connect %ls", L"server"), KST_OK);
  auto err = Lines(Get(LOG_ERROR_FILE));
  auto trace = Lines(Get(LOG_TRACE_FILE));
  ASSERT_EQ(err.size(), 1u);  // a line end inside a message is escaped: no new entry
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      err[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[asspipe_SendPackage\] failed 5\\x0asecond part)")))
      << err[0];
  EXPECT_TRUE(std::regex_match(trace[0],
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \([1-9]\d*\) \[kstsvc\] connect server)")))
      << trace[0];
}

// With the cap at 300, an error.log line takes about 65 bytes with its prefix, so four fit and a
// fifth would pass 300. Forty lines then leave 32 to 35 in the old file and 36 to 39 in the
// current one, which gives the minimum of eight checked below. The HTML log has no prefix and
// holds seven lines after its header.
TEST_F(Log, FilesAreCappedAndRotatedKeepingOneGeneration) {
  test_SetEnv("KST_LOG_MAX_BYTES", "300");
  const std::wstring html = Path("default.htm");
  set_log_file_headerW(html.c_str(), L"<HEADER>");
  std::vector<std::string> written;
  for (int i = 0; i < 40; ++i) {
    wchar_t line[64];
    swprintf(line, 64, L"line %02d ------------------------------", i);  // 40 bytes + "\n"
    ASSERT_EQ(log_fileW(html.c_str(), L"Agent", line), KST_OK);
    ASSERT_EQ(log_errorW(L"m", L"%ls", line), KST_OK);
    written.push_back(std::string(line, line + wcslen(line)));
  }
  for (const char* name : {"default.htm", "error.log"}) {
    SCOPED_TRACE(name);
    std::string cur = Get(name), old = Get(std::string(name) + ".1");
    EXPECT_LE(cur.size(), 300u);
    EXPECT_LE(old.size(), 300u);
    EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".2")));
    // The old generation goes first so that the joined list runs from oldest to newest.
    auto lines = Lines(old);
    auto curLines = Lines(cur);
    lines.insert(lines.end(), curLines.begin(), curLines.end());
    bool bHtml = std::string(name) == "default.htm";
    if (bHtml) {  // both generations start with the header
      EXPECT_EQ(old.rfind("<HEADER>\n", 0), 0u);
      EXPECT_EQ(cur.rfind("<HEADER>\n", 0), 0u);
    }
    // The two generations hold the newest lines, whole and in order, ending with the last.
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      if (l == "<HEADER>") continue;
      // Drops the time stamp and module, up to and including the first "] ".
      texts.push_back(bHtml ? l : l.substr(l.find("] ") + 2));
    }
    ASSERT_GE(texts.size(), 8u);
    // Takes as many lines from the end of what was written as the two files hold; a line lost or
    // doubled at a rotation would break the match.
    std::vector<std::string> newest(written.end() - texts.size(), written.end());
    EXPECT_EQ(texts, newest);
  }
}

TEST_F(Log, ALineLongerThanTheCapIsCutToIt) {
  test_SetEnv("KST_LOG_MAX_BYTES", "256");
  std::wstring big(400, L'\u00e9');  // two bytes each: the cut must not split one
  ASSERT_EQ(log_fileW(Path("big.htm").c_str(), L"Agent", big.c_str()), KST_OK);
  std::string text = Get("big.htm");
  EXPECT_LE(text.size(), 256u);
  EXPECT_EQ(text.back(), '\n');
  // The cut aims at 255 bytes to leave room for the line end. Byte 255 is the second half of a
  // character, so it steps back to 254, and the line end makes 255, an odd size. Splitting the
  // character would give 256.
  EXPECT_EQ(text.size() % 2, 1u) << "a character was split";
}

TEST_F(Log, ConcurrentWritersProduceWholeLines) {
  const std::wstring html = Path("default.htm");
  const int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        wchar_t line[128];
        swprintf(line, 128, L"T%d-%04d ..................................................", t, i);
        log_fileW(html.c_str(), L"Agent", line);
        log_errorW(L"w", L"T%d-%04d %ls", t, i, L"-----------------------------------------");
        qrvmcomn_TracePrintfW(L"w", L"T%d-%04d", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* name : {"default.htm", "error.log", "trace.log"}) {
    SCOPED_TRACE(name);
    std::map<int, int> next;  // per thread, the next number expected: order kept per writer
    auto lines = Lines(Get(name));
    // The 2,400 short lines stay far below the default cap of 5 MiB, so nothing is rotated and one
    // file must hold them all. The threads ignore the returned status; a failed write shows up
    // here as a missing line.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // Matches all three layouts: the prefix up to "] " is absent in the HTML log, and the filler
    // of dots or dashes is absent in the trace.
    std::regex re(R"((?:.*\] )?T(\d)-(\d{4})(?: [-.]+)?)");
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      // A number not seen before starts at 0 in the map, so each writer must begin at 0 and go up
      // by one without gaps.
      ASSERT_EQ(i, next[t]) << l;
      next[t] = i + 1;
    }
  }
}

TEST_F(Log, DirectoryChoiceAndSettings) {
  fs::create_directories(dir_ / "withdb/AgentDB/Log");
  // AgentDB exists here without Log inside, so the rule falls back to the program directory
  // itself.
  fs::create_directories(dir_ / "plain/AgentDB");
  const std::string with = (dir_ / "withdb").string(), plain = (dir_ / "plain").string();
  // A setting that is not empty wins without a test that the directory exists.
  EXPECT_EQ(log_ChooseDirectory("/x/logs", with), "/x/logs");
  EXPECT_EQ(log_ChooseDirectory("", with), with + "/AgentDB/Log");
  EXPECT_EQ(log_ChooseDirectory(nullptr, with), with + "/AgentDB/Log");
  EXPECT_EQ(log_ChooseDirectory(nullptr, plain), plain);

  struct {
    const char* text;
    uint64_t bytes;
  } caps[] = {{nullptr, LOG_DEFAULT_MAX_BYTES}, {"", LOG_DEFAULT_MAX_BYTES},
              {"abc", LOG_DEFAULT_MAX_BYTES}, {"12k", LOG_DEFAULT_MAX_BYTES},
              {"-5", LOG_DEFAULT_MAX_BYTES},  {"10", LOG_MIN_MAX_BYTES},
              {"1000000", 1000000}};
  // "12k" is refused for the text after its digits. "-5" needs its own check, as strtoull accepts
  // a minus sign and would return a huge value. "10" is a valid number but is raised to the
  // minimum of 256.
  for (const auto& c : caps) EXPECT_EQ(log_ParseMaxBytes(c.text), c.bytes) << (c.text ? c.text : "null");

  // The directory is chosen again after end_log_info.
  ASSERT_EQ(qrvmcomn_InitTracer(), KST_OK);
  EXPECT_TRUE(fs::exists(dir_ / LOG_ERROR_FILE));
  EXPECT_TRUE(fs::exists(dir_ / LOG_TRACE_FILE));
  end_log_info();
  // This directory does not exist yet; the first log call after end_log_info creates it.
  test_SetEnv("KST_LOG_DIR", (dir_ / "later").string().c_str());
  ASSERT_EQ(log_errorW(L"m", L"moved"), KST_OK);
  EXPECT_EQ(log_CurrentDirectory(), (dir_ / "later").string());
  EXPECT_THAT(Get("later/error.log"), ::testing::EndsWith("[m] moved\n"));
}

TEST_F(Log, FormattingGrowsAndNeverFailsSilently) {
  // 20,000 characters overflow the first two formatting buffers, 1,024 and 8,192, and fit the
  // third of 65,536.
  std::wstring big(20000, L'x');
  ASSERT_EQ(log_errorW(L"m", L"<%ls>", big.c_str()), KST_OK);
  EXPECT_THAT(Get(LOG_ERROR_FILE), ::testing::EndsWith("[m] <" + std::string(20000, 'x') + ">\n"));
}

TEST_F(Log, RefusesMissingArguments) {
  EXPECT_EQ(log_fileW(nullptr, L"Agent", L"x"), KST_E_INVALID_ARG);
  EXPECT_EQ(log_fileW(Path("a.htm").c_str(), L"Agent", nullptr), KST_E_INVALID_ARG);
  EXPECT_EQ(log_errorW(L"m", nullptr), KST_E_INVALID_ARG);
  // Missing directories are not created for a path given to log_fileW, so the failure to open the
  // file comes back to the caller.
  EXPECT_EQ(log_fileW(Path("no/such/dir.htm").c_str(), L"Agent", L"x"), KST_E_NOT_FOUND);
}

}  // namespace
