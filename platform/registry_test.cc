// Tests of the machine registry's keys and values, the same on every backend.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_test_util.h"

namespace {

// The label does double duty as trace text and as the registry value's name. The bytes sit in a
// std::string, so zero bytes inside them count towards the size.
struct ValueCase {
  const char* label;
  uint32_t type;
  std::string bytes;
};

// Takes ints so that bytes above 0x7F, such as 0xff, can be listed without a narrowing error, and
// appends one at a time so that zero bytes are kept rather than ending the string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Writes each case through the raw call and reads it back in two steps, size first and then data.
// The values stay in the key, and the typed helpers below read them by label.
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
    // Widening char by char is enough only while the labels are plain ASCII.
    std::wstring name(c.label, c.label + std::strlen(c.label));
    ASSERT_EQ(reg_SetValue(&k, name, c.type, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), KST_OK);
    uint32_t type = 0, size = 0;
    // A null buffer makes this a size query: it succeeds and fills in type and size without
    // reporting MORE_DATA.
    ASSERT_EQ(reg_QueryValue(&k, name, &type, nullptr, &size), KST_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    // Four spare filler bytes prove that the call lowers room to the real size. For "dword" the
    // buffer has 8 bytes and room must come back as 4; otherwise the substr below would include
    // 0x55 bytes and differ.
    std::string got(size + 4, '\x55');
    uint32_t room = static_cast<uint32_t>(got.size());
    ASSERT_EQ(reg_QueryValue(&k, name, &type, got.data(), &room), KST_OK);
    EXPECT_EQ(got.substr(0, room), c.bytes);
  }
  // The typed helpers read what the raw calls wrote, and write what they read.
  std::wstring text;
  EXPECT_EQ(reg_GetString(&k, L"sz-non-ascii", &text), KST_OK);
  EXPECT_EQ(text, L"Grüße \u4e2d \U0001F600");
  // These four raw bytes have no terminator, yet both characters must come back: the reader may
  // not drop the last unit on the assumption that it is a NUL.
  EXPECT_EQ(reg_GetString(&k, L"sz-unterminated", &text), KST_OK);
  EXPECT_EQ(text, L"ab");
  uint32_t dw = 0;
  uint64_t qw = 0;
  EXPECT_EQ(reg_GetDword(&k, L"dword", &dw), KST_OK);
  // The bytes 78 56 34 12 are stored least significant first, so they read as 0x12345678. The
  // qword below works the same way, its last byte 0x80 becoming the top one.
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
  // The explicit length 3 matters: the bytes are NUL, 'x', NUL, and a plain literal would convert
  // to an empty string.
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
  // One byte less than the value needs: "{0123}" is six UTF-16 units plus the terminator, 7 * 2 =
  // 14.
  char buf[13];
  std::memset(buf, 'x', sizeof buf);
  uint32_t type = 0, size = sizeof buf;
  // On MORE_DATA the caller still learns the type and the full size, so it can allocate and retry,
  // while the buffer keeps its 'x' filler.
  EXPECT_EQ(reg_QueryValue(&k, L"Guid", &type, buf, &size), KST_E_MORE_DATA);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x')) << "buffer written on MORE_DATA";
  std::wstring text;
  // The last argument is a limit in bytes that includes the terminator, so 13 fails and exactly 14
  // passes.
  EXPECT_EQ(reg_GetString(&k, L"Guid", &text, 13), KST_E_MORE_DATA);
  EXPECT_EQ(reg_GetString(&k, L"Guid", &text, 14), KST_OK);
  // A buffer without a size pointer is refused, because the call could not know how much room it
  // has.
  EXPECT_EQ(reg_QueryValue(&k, L"Guid", &type, buf, nullptr), KST_E_INVALID_ARG);

  // An arbitrary non-zero marker, to show that a failed lookup leaves the caller's size alone.
  size = 77;
  EXPECT_EQ(reg_QueryValue(&k, L"Missing", &type, nullptr, &size), KST_E_NOT_FOUND);
  EXPECT_EQ(size, 77u);
  RegKey none;
  // Here the parent exists and only the last part is missing; the "Nope\\A" case below fails at
  // the first part. Both give the same status.
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"A\\B", &none), KST_E_NOT_FOUND);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(reg_OpenKey(REG_HKLM, L"Nope\\A", &none), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteValue(&k, L"Missing"), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"Nope"), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_DeleteTree(REG_HKLM, L"Nope"), KST_E_NOT_FOUND);
}

// Two handles opened under different spellings must reach one key, and values written through
// either must be seen through the other. The first spelling is the one that enumeration reports.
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
  // "Größe" was written as 1 and then as 4 through the other handle, and "GRÖSSE" as 2 and then 3.
  // Reading 4 and 3 shows that there are two values, each holding its latest write.
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(reg_GetDword(&k, L"grösse", &v), KST_OK);
  EXPECT_EQ(v, 3u);
  std::wstring name;
  // The root lists exactly one key, which relies on the fixture's fresh store and on "SOFTWARE"
  // having resolved to the existing "Software".
  ASSERT_EQ(reg_EnumKey(REG_HKLM, 0, &name), KST_OK);
  EXPECT_EQ(name, L"Software");
  ASSERT_EQ(reg_EnumKey(REG_HKLM, 1, &name), KST_E_NO_MORE_ITEMS);
  RegKey sw;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"software", &sw), KST_OK);
  ASSERT_EQ(reg_EnumKey(&sw, 0, &name), KST_OK);
  EXPECT_EQ(name, L"Äpfel Und Öl");
  std::vector<RegValue> values;
  ASSERT_EQ(reg_ReadValues(&k, &values), KST_OK);
  std::vector<std::wstring> names;
  for (const RegValue& value : values) names.push_back(value.szName);
  // Sorting makes the check independent of listing order. 'R' (0x52) sorts before 'r' (0x72),
  // hence "GRÖSSE" first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"GRÖSSE", L"Größe"}))
      << "a later write under another spelling renamed a value";
}

TEST_F(RegistryTest, EnumerationOrderCountsAndEnd) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Order", &k), KST_OK);
  // The names are created out of order on purpose, so that creation order cannot pass for sorted
  // order.
  for (const wchar_t* n : {L"beta", L"Ärger", L"Alpha", L"gamma", L"alpha2", L"_x"}) {
    RegKey sub;
    ASSERT_EQ(reg_CreateKey(&k, n, &sub), KST_OK);
  }
  // Folded order: "_" sorts after the letters (0x5F > 'Z'), Ä (0xC4) after both.
  const std::vector<std::wstring> wantKeys = {L"Alpha", L"alpha2", L"beta", L"gamma", L"_x", L"Ärger"};
  std::vector<std::wstring> keys;
  std::wstring name;
  KstStatus r;
  // The status is kept in r so that the check after the loop can tell a normal end of the list
  // from an error that stopped it early.
  for (uint32_t i = 0; (r = reg_EnumKey(&k, i, &name)) == KST_OK; ++i) keys.push_back(name);
  EXPECT_EQ(r, KST_E_NO_MORE_ITEMS);
  EXPECT_EQ(keys, wantKeys);
  std::vector<std::wstring> whole;
  ASSERT_EQ(reg_ReadSubKeyNames(&k, &whole), KST_OK);
  EXPECT_EQ(whole, wantKeys) << "the one-pass list keeps the enumeration's order";

  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&k, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, 6u);
  // The longest name is "alpha2", counted in characters without a terminator. That it equals the
  // number of subkeys is a coincidence.
  EXPECT_EQ(info.nMaxSubKeyLen, 6u);
}

// Values follow creation order, unlike subkeys, which are sorted. The writes here cover a rewrite
// with another spelling and type, and a delete followed by a new set.
TEST_F(RegistryTest, ValuesListInTheOrderTheyWereFirstSet) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"Order", &k), KST_OK);
  std::wstring name;
  KstStatus r;
  ASSERT_EQ(reg_SetDword(&k, L"z", 1), KST_OK);
  // Written as five binary bytes first, so that the rewrite as "A" below has to replace type and
  // data while the name stays "a".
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
  // "Z" shows its new spelling because the old "z" was deleted first; "a" was only overwritten and
  // keeps its old one.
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
  EXPECT_EQ(info.nValues, 3u);
  EXPECT_EQ(info.nMaxValueNameLen, 1u);
  // Sizes are in bytes: three units of two bytes each, which exceeds the 4 bytes of the two
  // dwords.
  EXPECT_EQ(info.nMaxValueLen, 6u);  // "xy" and its terminator
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndTreeDeletesOnlyItsSubtree) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"P\\Doomed\\Child\\Grandchild", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 1), KST_OK);
  RegKey sibling, doomed;
  // "Doomed2" begins with the doomed key's name, so a tree delete that matched by bare prefix,
  // without regard to the separator, would take it too.
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"P\\Doomed2", &sibling), KST_OK);
  ASSERT_EQ(reg_SetDword(&sibling, L"keep", 1), KST_OK);
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"P\\Doomed", &doomed), KST_OK);
  ASSERT_EQ(reg_SetDword(&doomed, L"v", 1), KST_OK);

  // "Doomed" still has the subkey "Child", and a plain delete works only on a key without subkeys.
  // The grandchild, which has a value but no subkeys, can be deleted below.
  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"P\\Doomed"), KST_E_ACCESS_DENIED);
  uint32_t v = 0;
  EXPECT_EQ(reg_GetDword(&doomed, L"v", &v), KST_OK) << "a refused delete removed values";
  EXPECT_EQ(reg_DeleteKey(REG_HKLM, L"P\\Doomed\\Child\\Grandchild"), KST_OK);
  EXPECT_EQ(reg_GetDword(&k, L"v", &v), KST_E_NOT_FOUND);

  // Reuses k, whose key has just been deleted, and gives the tree delete two levels to remove
  // again.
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
  // Both counts are unsigned, so barring wrap-around a zero sum means both are zero: the subkey
  // "Doomed2" and the value "x" are gone while the handle still works.
  EXPECT_EQ(info.nSubKeys + info.nValues, 0u);
}

// A handle belongs to the key it opened, not to the path. Once that key is deleted, each call
// through the handle gives NOT_FOUND, even when a new key has the same path and a value of the
// same name.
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
  // Creating below a dead handle must fail too, rather than bring the parent back.
  EXPECT_EQ(reg_CreateKey(&k, L"Sub", &sub), KST_E_NOT_FOUND);
  EXPECT_EQ(reg_GetDword(&again, L"v", &v), KST_OK);
  EXPECT_EQ(v, 2u);
}

TEST_F(RegistryTest, InvalidNamesTypesAndSizesAreRefusedAndWriteNothing) {
  // One character over the limit and exactly at it, so that both sides of the boundary are tested.
  const std::wstring longName(KST_MAX_REG_NAME + 1, L'n');
  const std::wstring maxName(KST_MAX_REG_NAME, L'n');
  const std::wstring withNul(L"a\0b", 3);
  // A high surrogate with no low one after it is not valid UTF-16.
  const std::wstring loneSurrogate(1, static_cast<wchar_t>(0xD800));
  // The first three have an empty part in the middle, at the start and at the end. In "x\\" +
  // longName only the second part is bad, so the whole path must be checked before "x" is created;
  // the root's subkey count below confirms it.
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
  // The backslash separates parts in key paths only; in a value name it is an ordinary character.
  EXPECT_EQ(reg_SetDword(&k, L"back\\slash ok in values", 1), KST_OK);

  // The first four pair a known type with a wrong size: a dword needs 4 bytes, a qword 8, and a
  // string an even count. The last three are type numbers that are refused whatever the size.
  struct { uint32_t type; uint32_t size; } bad[] = {
      {REG_DWORD, 3}, {REG_DWORD, 8}, {REG_QWORD, 4}, {REG_SZ, 3}, {2, 4}, {7, 4}, {0, 4}};
  const char data[8] = {};
  for (auto b : bad) EXPECT_EQ(reg_SetValue(&k, L"bad", b.type, data, b.size), KST_E_INVALID_ARG) << b.type;
  EXPECT_EQ(reg_SetValue(&k, L"bad", REG_BINARY, nullptr, 5), KST_E_INVALID_ARG);
  EXPECT_EQ(reg_SetString(&k, L"bad", withNul), KST_E_INVALID_ARG);

  RegKeyInfo info;
  ASSERT_EQ(reg_QueryInfoKey(&k, &info), KST_OK);
  // Just the maxName and "back\\slash" values, so none of the refused "bad" writes left anything
  // behind.
  EXPECT_EQ(info.nValues, 2u);
  ASSERT_EQ(reg_QueryInfoKey(REG_HKLM, &info), KST_OK);
  EXPECT_EQ(info.nSubKeys, 1u) << "a refused path left keys behind";

  RegKey closed;
  uint32_t v;
  // A handle that was never opened is a caller's mistake and gives INVALID_ARG, unlike a handle to
  // a deleted key, which gives NOT_FOUND.
  EXPECT_EQ(reg_GetDword(&closed, L"x", &v), KST_E_INVALID_ARG);
}

// The result is true only for well-formed text with a single terminator at its end. Irregular
// bytes still yield text, cut at the first NUL: 'a', NUL, 'b', NUL gives "a" and false. A missing
// terminator, an odd trailing byte or a lone surrogate also gives false.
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
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten 0x200
  // give 0xDE00. Each unit is stored low byte first, then the two-byte terminator follows.
  EXPECT_EQ(reg_EncodeSz(L"\U0001F600"), Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

}  // namespace
