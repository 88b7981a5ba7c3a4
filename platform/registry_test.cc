// Tests of the machine registry: every test gets its own store in a fresh temporary directory.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kst_reg_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state/registry.db";  // a directory that does not exist yet
    setenv("KST_REGISTRY", path_.c_str(), 1);
    reg_SetStorePath(path_);
    reg_SetBusyTimeout(REG_DEFAULT_BUSY_TIMEOUT_MS);
  }
  void TearDown() override {
    reg_SetStorePath(dir_ + "/gone.db");  // closes the store before its directory goes
    fs::remove_all(dir_);
  }

  // A process that creates key "Busy" with a value, then holds a write transaction on the
  // store until told to stop (or for holdMs when holdMs > 0). Forked before this process opens
  // the store. Returns the pid; *release is the pipe end whose closing ends the hold.
  pid_t StartWriter(int holdMs, int* release) {
    int ready[2], stop[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(stop), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(stop[1]);
      RegKey k;
      if (reg_CreateKey(REG_HKLM, L"Busy", &k) != KST_OK || reg_SetDword(&k, L"n", 1) != KST_OK) _exit(3);
      sqlite3* db = nullptr;
      if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) _exit(4);
      if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE keys SET name=name WHERE id=1;", nullptr, nullptr,
                       nullptr) != SQLITE_OK)
        _exit(5);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(6);
      if (holdMs > 0) usleep(static_cast<useconds_t>(holdMs) * 1000);
      else while (read(stop[0], &c, 1) > 0) {}
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "writer did not start";
    close(ready[0]);
    *release = stop[1];
    return pid;
  }

  static int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::string path_;
};

struct ValueCase {
  const char* label;
  uint32_t type;
  std::string bytes;
};

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(RegistryTest, EveryTypeRoundTripsByteForByte) {
  const ValueCase cases[] = {
      {"sz", REG_SZ, reg_EncodeSz(L"Kestrane")},
      {"sz-empty", REG_SZ, reg_EncodeSz(L"")},
      {"sz-non-ascii", REG_SZ, reg_EncodeSz(L"Grüße \u4e2d \U0001F600")},
      {"sz-unterminated", REG_SZ, Bytes({'a', 0, 'b', 0})},
      {"dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
      {"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
      {"binary", REG_BINARY, Bytes({0, 0xff, 0, 0x10})},
      {"binary-empty", REG_BINARY, ""},
  };
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Agent", &k), KST_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::wstring name(c.label, c.label + std::strlen(c.label));
    ASSERT_EQ(reg_SetValue(&k, name, c.type, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), KST_OK);
    uint32_t type = 0, size = 0;
    ASSERT_EQ(reg_QueryValue(&k, name, &type, nullptr, &size), KST_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    std::string got(size + 4, '\x55');
    uint32_t room = static_cast<uint32_t>(got.size());
    ASSERT_EQ(reg_QueryValue(&k, name, &type, got.data(), &room), KST_OK);
    EXPECT_EQ(got.substr(0, room), c.bytes);
  }
  // The typed helpers read what the raw calls wrote, and write what they read.
  std::wstring text;
  EXPECT_EQ(reg_GetString(&k, L"sz-non-ascii", &text), KST_OK);
  EXPECT_EQ(text, L"Grüße \u4e2d \U0001F600");
  EXPECT_EQ(reg_GetString(&k, L"sz-unterminated", &text), KST_OK);
  EXPECT_EQ(text, L"ab");
  uint32_t dw = 0;
  uint64_t qw = 0;
  EXPECT_EQ(reg_GetDword(&k, L"dword", &dw), KST_OK);
  EXPECT_EQ(dw, 0x12345678u);
  EXPECT_EQ(reg_GetQword(&k, L"qword", &qw), KST_OK);
  EXPECT_EQ(qw, 0x8007060504030201ull);
  ASSERT_EQ(reg_SetString(&k, L"s2", L"abc"), KST_OK);
  uint32_t size = 0;
  ASSERT_EQ(reg_QueryValue(&k, L"s2", nullptr, nullptr, &size), KST_OK);
  EXPECT_EQ(size, 8u) << "three UTF-16 units and the terminator, as a Windows caller sees it";
  ASSERT_EQ(reg_SetQword(&k, L"q2", 0xFFFFFFFFFFFFFFFFull), KST_OK);
  EXPECT_EQ(reg_GetQword(&k, L"q2", &qw), KST_OK);
  EXPECT_EQ(qw, 0xFFFFFFFFFFFFFFFFull);
  std::string bin;
  ASSERT_EQ(reg_SetBinary(&k, L"b2", std::string("\0x\0", 3)), KST_OK);
  EXPECT_EQ(reg_GetBinary(&k, L"b2", &bin), KST_OK);
  EXPECT_EQ(bin, std::string("\0x\0", 3));
  // A typed read of another type is refused, not reinterpreted.
  EXPECT_EQ(reg_GetDword(&k, L"sz", &dw), KST_E_INVALID_ARG);
  EXPECT_EQ(reg_GetString(&k, L"binary", &text), KST_E_INVALID_ARG);
}

TEST_F(RegistryTest, SmallRoomGivesMoreDataAndMissingGivesNotFound) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"A", &k), KST_OK);
  ASSERT_EQ(reg_SetString(&k, L"Guid", L"{0123}"), KST_OK);  // 14 bytes
  char buf[13];
  std::memset(buf, 'x', sizeof buf);
  uint32_t type = 0, size = sizeof buf;
  EXPECT_EQ(reg_QueryValue(&k, L"Guid", &type, buf, &size), KST_E_MORE_DATA);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x')) << "buffer written on MORE_DATA";
  std::wstring text;
  EXPECT_EQ(reg_GetString(&k, L"Guid", &text, 13), KST_E_MORE_DATA);
  EXPECT_EQ(reg_GetString(&k, L"Guid", &text, 14), KST_OK);
  EXPECT_EQ(reg_QueryValue(&k, L"Guid", &type, buf, nullptr), KST_E_INVALID_ARG);

  size = 77;
  EXPECT_EQ(reg_QueryValue(&k, L"Missing", &type, nullptr, &size), KST_E_NOT_FOUND);
  EXPECT_EQ(size, 77u);
  RegKey none;
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"A\\B", &none), KST_E_NOT_FOUND);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"Nope\\A", &none), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteValue(&k, L"Missing"), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"Nope"), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteTree(REG_HKLM, L"Nope"), KST_E_NOT_FOUND);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
  RegKey k;
  bool created = false;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Software\\Äpfel Und Öl", &k, &created), KST_OK);
  EXPECT_TRUE(created);
  ASSERT_EQ(reg_SetDword(&k, L"Größe", 1), KST_OK);

  RegKey same;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\äPFEL und öL", &same, &created), KST_OK);
  EXPECT_FALSE(created) << "a second spelling made a second key";
  ASSERT_EQ(reg_SetDword(&same, L"GRÖSSE", 2), KST_OK);  // a different name: ß does not fold to SS
  ASSERT_EQ(reg_SetDword(&same, L"gröSSE", 3), KST_OK);  // the same as "GRÖSSE"
  ASSERT_EQ(reg_SetDword(&same, L"GRÖßE", 4), KST_OK);   // the same as "Größe"

  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&k, L"größe", &v), KST_OK);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(reg_GetDword(&k, L"grösse", &v), KST_OK);
  EXPECT_EQ(v, 3u);
  std::wstring name;
  ASSERT_EQ(reg_EnumKey(REG_HKLM, 0, &name), KST_OK);
  EXPECT_EQ(name, L"Software");
  ASSERT_EQ(reg_EnumKey(REG_HKLM, 1, &name), KST_E_NO_MORE_ITEMS);
  RegKey sw;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"software", &sw), KST_OK);
  ASSERT_EQ(reg_EnumKey(&sw, 0, &name), KST_OK);
  EXPECT_EQ(name, L"Äpfel Und Öl");
  ASSERT_EQ(reg_EnumValue(&k, 0, &name, nullptr, nullptr), KST_OK);
  EXPECT_EQ(name, L"Größe") << "a later write under another spelling renamed the value";
  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&k, &info), KST_OK);
  EXPECT_EQ(info.nValues, 2u);
}

TEST_F(RegistryTest, EnumerationOrderCountsAndEnd) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Order", &k), KST_OK);
  for (const wchar_t* n : {L"beta", L"Ärger", L"Alpha", L"gamma", L"alpha2", L"_x"}) {
    RegKey sub;
    ASSERT_EQ(reg_CreateKey(&k, n, &sub), KST_OK);
  }
  // Folded order: "_" sorts after the letters (0x5F > 'Z'), Ä (0xC4) after both.
  const std::vector<std::wstring> wantKeys = {L"Alpha", L"alpha2", L"beta", L"gamma", L"_x", L"Ärger"};
  std::vector<std::wstring> keys;
  std::wstring name;
  KstStatus r;
  for (uint32_t i = 0; (r = reg_EnumKey(&k, i, &name)) == KST_OK; ++i) keys.push_back(name);
  EXPECT_EQ(r, KST_E_NO_MORE_ITEMS);
  EXPECT_EQ(keys, wantKeys);
  std::vector<std::wstring> whole;
  ASSERT_EQ(reg_ReadSubKeyNames(&k, &whole), KST_OK);
  EXPECT_EQ(whole, wantKeys) << "the one-pass list keeps the enumeration's order";

  ASSERT_EQ(reg_SetDword(&k, L"z", 1), KST_OK);
  ASSERT_EQ(reg_SetBinary(&k, L"a", "12345"), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"m", 1), KST_OK);
  ASSERT_EQ(reg_SetString(&k, L"A", L"xy"), KST_OK);  // rewrite keeps the place
  ASSERT_EQ(reg_DeleteValue(&k, L"z"), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"Z", 2), KST_OK);  // re-created goes last
  std::vector<std::wstring> vals;
  std::vector<uint32_t> types;
  uint32_t type = 0;
  std::string data;
  for (uint32_t i = 0; (r = reg_EnumValue(&k, i, &name, &type, &data)) == KST_OK; ++i) {
    vals.push_back(name);
    types.push_back(type);
  }
  EXPECT_EQ(r, KST_E_NO_MORE_ITEMS);
  EXPECT_EQ(vals, (std::vector<std::wstring>{L"a", L"m", L"Z"}));
  EXPECT_EQ(types, (std::vector<uint32_t>{REG_SZ, REG_DWORD, REG_DWORD}));
  EXPECT_EQ(reg_EnumValue(&k, 100, &name, &type, &data), KST_E_NO_MORE_ITEMS);
  std::vector<RegValue> all;
  ASSERT_EQ(reg_ReadValues(&k, &all), KST_OK);
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].szName, vals[i]);
    EXPECT_EQ(all[i].nType, types[i]);
  }
  EXPECT_EQ(all[0].data, reg_EncodeSz(L"xy"));

  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&k, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, 6u);
  EXPECT_EQ(info.nValues, 3u);
  EXPECT_EQ(info.nMaxSubKeyLen, 6u);
  EXPECT_EQ(info.nMaxValueNameLen, 1u);
  EXPECT_EQ(info.nMaxValueLen, 6u);  // "xy" and its terminator
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndTreeDeletesOnlyItsSubtree) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"P\\Doomed\\Child\\Grandchild", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 1), KST_OK);
  RegKey sibling, doomed;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"P\\Doomed2", &sibling), KST_OK);
  ASSERT_EQ(reg_SetDword(&sibling, L"keep", 1), KST_OK);
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"P\\Doomed", &doomed), KST_OK);
  ASSERT_EQ(reg_SetDword(&doomed, L"v", 1), KST_OK);

  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"P\\Doomed"), KST_E_ACCESS_DENIED);
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&doomed, L"v", &v), KST_OK) << "a refused delete removed values";
  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"P\\Doomed\\Child\\Grandchild"), KST_OK);
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_E_NOT_FOUND);

  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"P\\Doomed\\Child\\Again", &k), KST_OK);
  EXPECT_EQ(reg_DeleteTree(REG_HKLM, L"p\\doomed"), KST_OK);
  RegKey probe;
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"P\\Doomed", &probe), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"P\\Doomed2", &probe), KST_OK);
  EXPECT_EQ(reg_GetDword(&probe, L"keep", &v), KST_OK);

  // An empty path empties the key itself but keeps it.
  RegKey p;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"P", &p), KST_OK);
  ASSERT_EQ(reg_SetDword(&p, L"x", 1), KST_OK);
  EXPECT_EQ(reg_DeleteTree(&p, L""), KST_OK);
  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&p, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys + info.nValues, 0u);
}

TEST_F(RegistryTest, HandleToDeletedKeyFailsNotFoundEvenAfterRecreation) {
  RegKey k, sub;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Gone", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 1), KST_OK);
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, L"Gone"), KST_OK);
  RegKey again;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Gone", &again), KST_OK);
  ASSERT_EQ(reg_SetDword(&again, L"v", 2), KST_OK);

  uint32_t v = 0;
  RegKeyInfo info;
  std::wstring name;
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_SetDword(&k, L"w", 1), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteValue(&k, L"v"), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_QueryInfoKey(&k, &info), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_EnumKey(&k, 0, &name), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_EnumValue(&k, 0, &name, nullptr, nullptr), KST_E_NOT_FOUND);
  std::vector<std::wstring> names;
  std::vector<RegValue> values;
  EXPECT_EQ(reg_ReadSubKeyNames(&k, &names), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_ReadValues(&k, &values), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_CreateKey(&k, L"Sub", &sub), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_GetDword(&again, L"v", &v), KST_OK);
  EXPECT_EQ(v, 2u);
}

TEST_F(RegistryTest, InvalidNamesTypesAndSizesAreRefusedAndWriteNothing) {
  const std::wstring longName(KST_MAX_REG_NAME + 1, L'n');
  const std::wstring maxName(KST_MAX_REG_NAME, L'n');
  const std::wstring withNul(L"a\0b", 3);
  const std::wstring loneSurrogate(1, static_cast<wchar_t>(0xD800));
  for (const std::wstring& path : {std::wstring(L"a\\\\b"), std::wstring(L"\\a"), std::wstring(L"a\\"),
                                   longName, L"x\\" + longName, withNul, loneSurrogate}) {
    RegKey k;
    EXPECT_EQ(reg_CreateKey(REG_HKLM, path, &k), KST_E_INVALID_ARG) << path.size();
    EXPECT_EQ(reg_OpenKey(REG_HKLM, path, &k), KST_E_INVALID_ARG);
  }
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, maxName, &k), KST_OK);
  for (const std::wstring& name : {std::wstring(), longName, withNul, loneSurrogate}) {
    EXPECT_EQ(reg_SetDword(&k, name, 1), KST_E_INVALID_ARG);
    uint32_t v;
    EXPECT_EQ(reg_GetDword(&k, name, &v), KST_E_INVALID_ARG);
    EXPECT_EQ(reg_DeleteValue(&k, name), KST_E_INVALID_ARG);
  }
  EXPECT_EQ(reg_SetDword(&k, maxName, 1), KST_OK);
  EXPECT_EQ(reg_SetDword(&k, L"back\\slash ok in values", 1), KST_OK);

  struct { uint32_t type; uint32_t size; } bad[] = {
      {REG_DWORD, 3}, {REG_DWORD, 8}, {REG_QWORD, 4}, {REG_SZ, 3}, {2, 4}, {7, 4}, {0, 4}};
  const char data[8] = {};
  for (auto b : bad) EXPECT_EQ(reg_SetValue(&k, L"bad", b.type, data, b.size), KST_E_INVALID_ARG) << b.type;
  EXPECT_EQ(reg_SetValue(&k, L"bad", REG_BINARY, nullptr, 5), KST_E_INVALID_ARG);
  EXPECT_EQ(reg_SetString(&k, L"bad", withNul), KST_E_INVALID_ARG);

  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&k, &info), KST_OK);
  EXPECT_EQ(info.nValues, 2u);
  ASSERT_EQ(reg_QueryInfoKey(REG_HKLM, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, 1u) << "a refused path left keys behind";

  RegKey closed;
  uint32_t v;
  EXPECT_EQ(reg_GetDword(&closed, L"x", &v), KST_E_INVALID_ARG);
}

TEST_F(RegistryTest, StoreCreatedWithDirectoryOwnerOnlyAndReopened) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"K", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 42), KST_OK);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  reg_SetStorePath(path_);  // a fresh connection on the same file
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_E_INVALID_ARG) << "handle from before the switch";
  RegKey again;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"k", &again), KST_OK);
  EXPECT_EQ(reg_GetDword(&again, L"v", &v), KST_OK);
  EXPECT_EQ(v, 42u);
  reg_SetStorePath("");
  EXPECT_EQ(reg_GetStorePath(), path_) << "KST_REGISTRY not used";
}

std::string ReadAll(const std::string& p) {
  std::string s;
  EXPECT_EQ(pfile_ReadAll(p, &s), KST_OK);
  return s;
}

void WriteAll(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST_F(RegistryTest, UnreadableStoreIsReportedAndLeftByteForByte) {
  // A real store whose second page (a table's root) is overwritten.
  {
    RegKey k;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
    ASSERT_EQ(reg_SetString(&k, L"v", L"x"), KST_OK);
    reg_SetStorePath(dir_ + "/other.db");  // closes and checkpoints
  }
  std::string real = ReadAll(path_);
  ASSERT_GE(real.size(), 8192u);
  std::string smashed = real;
  for (size_t i = 4096; i < 8192; ++i) smashed[i] = '\x5a';
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/foreign.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const struct { const char* label; std::string bytes; } cases[] = {
      {"text", "this is not a registry\n"},
      {"truncated header", real.substr(0, 60)},
      {"smashed page", smashed},
      {"foreign database", ReadAll(dir_ + "/foreign.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = dir_ + "/case.db";
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(p + ext);
    WriteAll(p, c.bytes);
    reg_SetStorePath(p);
    RegKey k;
    EXPECT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_E_CORRUPT);
    EXPECT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_E_CORRUPT);
    EXPECT_EQ(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), KST_E_CORRUPT);
    EXPECT_FALSE(reg_LastErrorText().empty());
    reg_SetStorePath(dir_ + "/other.db");
    EXPECT_EQ(ReadAll(p), c.bytes) << "store was changed";
  }
}

TEST_F(RegistryTest, ReadOnlyModeReadsRefusesWritesAndCreatesNothing) {
  {
    RegKey k;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
    ASSERT_EQ(reg_SetDword(&k, L"v", 7), KST_OK);
    reg_SetStorePath(dir_ + "/other.db");  // closes and checkpoints
  }
  const std::string before = ReadAll(path_);
  reg_SetStorePath(path_);
  reg_SetReadOnly(true);
  RegKey k;
  uint32_t v = 0;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\A", &k), KST_OK);
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_OK);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(reg_SetDword(&k, L"v", 8), KST_E_ACCESS_DENIED);
  EXPECT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\B", &k), KST_E_ACCESS_DENIED);
  reg_SetStorePath(dir_ + "/missing/registry.db");
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE", &k), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_LastErrorText(), "no registry at " + dir_ + "/missing/registry.db");
  reg_SetStorePath(dir_ + "/other.db");
  reg_SetReadOnly(false);
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_FALSE(fs::exists(path_ + "-wal")) << "the log is folded back and removed on close";
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(RegistryTest, WriterHeldLongerThanTimeoutGivesBusyAndReadsGoOn) {
  int release = -1;
  pid_t writer = StartWriter(0, &release);
  reg_SetBusyTimeout(200);
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Busy", &k), KST_OK);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_E_BUSY);
  RegKey created;
  EXPECT_EQ(reg_CreateKey(REG_HKLM, L"New", &created), KST_E_BUSY);
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&k, L"n", &v), KST_OK) << "a reader waited for a writer";
  EXPECT_EQ(v, 1u);
  close(release);
  EXPECT_EQ(WaitExit(writer), 0);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_OK);
}

TEST_F(RegistryTest, WriterHeldShorterThanTimeoutIsWaitedOut) {
  int release = -1;
  pid_t writer = StartWriter(300, &release);
  reg_SetBusyTimeout(10000);
  RegKey k;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Busy", &k), KST_OK);
  EXPECT_EQ(reg_SetDword(&k, L"n", 2), KST_OK);
  close(release);
  EXPECT_EQ(WaitExit(writer), 0);
}

TEST_F(RegistryTest, SeveralProcessesWriteAtOnceWithoutLoss) {
  constexpr int kProcs = 4, kEach = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        RegKey k;
        std::wstring sub = L"Shared\\P" + std::to_wstring(p);
        if (KstStatus r = reg_CreateKey(REG_HKLM, sub, &k); r != KST_OK) { fprintf(stderr, "%x %s\n", static_cast<uint32_t>(r), reg_LastErrorText().c_str()); _exit(3); }
        if (reg_SetDword(&k, L"v" + std::to_wstring(i), static_cast<uint32_t>(i)) != KST_OK) _exit(4);
        RegKey shared;
        if (reg_CreateKey(REG_HKLM, L"Shared", &shared) != KST_OK) _exit(5);
        if (reg_SetDword(&shared, L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i), 1) != KST_OK) _exit(6);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);
  RegKey shared;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"Shared", &shared), KST_OK);
  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&shared, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, static_cast<uint32_t>(kProcs));
  EXPECT_EQ(info.nValues, static_cast<uint32_t>(kProcs * kEach));
}

// Writers that write back to back hand the store on: one that waits meanwhile gets its turn
// long before its time-out (polling for the store alone let it starve past it under load).
TEST_F(RegistryTest, AWriterIsNotStarvedByOthersWritingBackToBack) {
  constexpr int kHogs = 3;
  std::vector<pid_t> hogs;
  for (int h = 0; h < kHogs; ++h) {
    pid_t pid = fork();
    if (pid == 0) {
      RegKey k;
      if (reg_CreateKey(REG_HKLM, L"Hog" + std::to_wstring(h), &k) != KST_OK) _exit(3);
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
      for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i)
        if (reg_SetDword(&k, L"n", i) != KST_OK) _exit(4);
      _exit(0);
    }
    hogs.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reg_SetBusyTimeout(1000);
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Waiter", &k), KST_OK);
  int busy = 0;
  for (uint32_t i = 0; i < 20; ++i) busy += reg_SetDword(&k, L"n", i) == KST_E_BUSY;
  EXPECT_EQ(busy, 0) << "writes that waited past the time-out while others wrote";
  for (pid_t pid : hogs) EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(RegistryTest, ChildForkedWithStoreOpenIsRefused) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"K", &k), KST_OK);
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t v;
    KstStatus r = reg_GetDword(&k, L"v", &v);
    reg_SetStorePath(path_);
    KstStatus r2 = reg_CreateKey(REG_HKLM, L"K2", &k);
    _exit(r == KST_E_FAIL && r2 == KST_E_FAIL ? 0 : 1);
  }
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(reg_SetDword(&k, L"v", 1), KST_OK) << "the parent's connection was disturbed";
}

TEST(RegistrySz, DecodeTellsRegularFromIrregular) {
  const struct { std::string bytes; std::wstring text; bool regular; } cases[] = {
      {reg_EncodeSz(L"a\U0001F600"), L"a\U0001F600", true},
      {reg_EncodeSz(L""), L"", true},
      {"", L"", false},
      {Bytes({'a', 0}), L"a", false},
      {Bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), L"a", false},
      {Bytes({'a', 0, 0, 0, 0}), L"a", false},
      {Bytes({0x00, 0xD8, 0, 0}), std::wstring(1, static_cast<wchar_t>(0xD800)), false},
  };
  for (const auto& c : cases) {
    std::wstring text;
    EXPECT_EQ(reg_DecodeSz(c.bytes, &text), c.regular) << c.bytes.size();
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(reg_EncodeSz(L"\U0001F600"), Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

}  // namespace
