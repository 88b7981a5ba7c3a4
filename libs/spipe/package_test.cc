// The package container: filling, writing, reading back, information items.
#include "libs/spipe/package_test_util.h"

#include <cwchar>

namespace fs = std::filesystem;

namespace {

// The seed fixes the whole sequence, so a failing run repeats with the same bytes. One byte is
// kept of each 64-bit draw.
std::string Noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Bytes including the terminator, so the result depends on the platform's wchar_t: L"abc" gives 16
// where it is four bytes wide and 8 on Windows.
uint32_t WBytes(const wchar_t* s) { return static_cast<uint32_t>((std::wcslen(s) + 1) * sizeof(wchar_t)); }

// The checks after writing are made on the package read back, not on the one filled here, so
// names, flags and contents have all passed through the wire format.
TEST_F(PackageTest, RoundTripKeepsItemsBuffersAndFiles) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "[Section]\r\nKey" + std::to_string(i % 50) + "=value\r\n";
  const std::string noise = Noise(2'600'000, 7);  // incompressible, spans three chunks
  // The explicit length keeps the bytes after the embedded NUL, which a plain C string would lose.
  const std::string bufferBytes("buf\0fer", 7);
  fs::path textPath = WriteFile("src/props.ini", text);
  fs::path noisePath = WriteFile("src/blob.bin", noise);
  fs::path emptyPath = WriteFile("src/empty.evt", "");

  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_SetInfo(p.get(), L"PackageType", L"PropsResponse", WBytes(L"PropsResponse")), KST_OK);
  // The last character lies outside the 16-bit range, so on Windows it is a surrogate pair that
  // has to come out as one four-byte UTF-8 sequence.
  ASSERT_EQ(qvSPKG_SetInfo(p.get(), L"Name\u00e9", L"\u00e9t\u00e9 \U0001F600", WBytes(L"\u00e9t\u00e9 \U0001F600")), KST_OK);
  // The count of 1 covers just the terminator, which makes this an empty value and not a missing
  // one.
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "Empty", "", 1), KST_OK);
  ASSERT_EQ(qvSPKG_AddFile(p.get(), L"Props.ini", textPath.wstring().c_str(), 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddFile(p.get(), L"sub\\deep\\blob.bin", noisePath.wstring().c_str(), 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddFile(p.get(), L"sub/empty.evt", emptyPath.wstring().c_str(), SPKG_FILE_EVENT), KST_OK);
  ASSERT_EQ(qvSPKG_AddBuffer(p.get(), bufferBytes.data(), bufferBytes.size(), L"mem.bin", 0), KST_OK);

  fs::path pkgPath = dir_ / "out.pkg";
  ASSERT_EQ(qvSPKG_WriteToFile(p.get(), priv_.get(), pkgPath.string()), KST_OK);
  // The text is about 476,000 bytes, so a quarter allows it some 119,000. The noise counts in full
  // because it does not shrink, and 4096 is left for framing and signature.
  EXPECT_LT(fs::file_size(pkgPath), text.size() / 4 + noise.size() + 4096) << "text not compressed";

  SpkgPackage* raw = nullptr;
  ASSERT_EQ(qvSPKG_ReadFromFile(pkgPath.string(), pub_.get(), Spool().string(), SpkgLimits(), &raw), KST_OK);
  SpkgPackagePtr got(raw);

  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(qvSPKG_ListInfo(got.get(), &infos), KST_OK);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].sName, "PackageType");
  EXPECT_EQ(infos[1].sValue, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(infos[2].sValue, "");

  std::vector<SpkgFileEntry> files;
  ASSERT_EQ(qvSPKG_ListFiles(got.get(), &files), KST_OK);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].sName, "sub/deep/blob.bin");
  EXPECT_EQ(files[1].nSize, noise.size());
  EXPECT_EQ(files[2].nFlags, SPKG_FILE_EVENT);
  EXPECT_EQ(files[0].nFlags, 0u);

  fs::path out = dir_ / "unpacked";
  ASSERT_EQ(qvSPKG_Unpack(got.get(), out.wstring().c_str(), 0), KST_OK);
  EXPECT_EQ(ReadAll(out / "Props.ini"), text);
  EXPECT_EQ(ReadAll(out / "sub/deep/blob.bin"), noise);
  EXPECT_TRUE(fs::exists(out / "sub/empty.evt"));
  EXPECT_EQ(fs::file_size(out / "sub/empty.evt"), 0u);
  EXPECT_EQ(ReadAll(out / "mem.bin"), bufferBytes);
  EXPECT_EQ(CountFiles(out), 6u) << "four files, two folders and nothing left of the staging";

  std::string mem;
  // Names are looked up without regard to case; the file was added as mem.bin.
  EXPECT_EQ(qvSPKG_ReadFile(got.get(), "MEM.BIN", 100, &mem), KST_OK);
  EXPECT_EQ(mem, bufferBytes);
  // A file larger than the given limit is refused instead of being cut to 10 bytes.
  EXPECT_EQ(qvSPKG_ReadFile(got.get(), "Props.ini", 10, &mem), KST_E_MORE_DATA);
  ASSERT_EQ(qvSPKG_ExtractFile(got.get(), "sub\\deep\\blob.bin", (dir_ / "one.bin").string()), KST_OK);
  EXPECT_EQ(ReadAll(dir_ / "one.bin"), noise);

  // A received package can be sent on unchanged, and its spool goes with it.
  EXPECT_EQ(Serialise(got.get()).size(), fs::file_size(pkgPath));
  // One spool file per packaged file, the empty one included. The text arrived deflated, but its
  // ".z" tail file was removed when ExpandTails put the content into the spool file.
  EXPECT_EQ(CountFiles(Spool()), 4u);
  got.reset();
  EXPECT_EQ(CountFiles(Spool()), 0u);
}

// The deflater's window is sized to the package's largest chunk: content of every size up to
// a chunk, alone or beside a larger file, still deflates and reads back byte for byte.
TEST_F(PackageTest, SmallContentDeflatesAndReadsBackAtEverySize) {
  std::string text;
  for (int i = 0; text.size() < 600'000; ++i) text += "Key" + std::to_string(i % 97) + "=some value\r\n";
  for (size_t n : {65u, 250u, 4096u - 262u, 4096u, 40'000u, 600'000u}) {
    SCOPED_TRACE(n);
    const std::string content = text.substr(0, n);
    SpkgPackagePtr p = NewPackage();
    ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), static_cast<uint32_t>(n), "a.ini", 0), KST_OK);
    // A second, smaller file shares the package: for n = 65 it holds 21 bytes.
    ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), static_cast<uint32_t>(n / 3), "b.ini", 0), KST_OK);
    const std::string bytes = Serialise(p.get());
    // The bound covers both files: at 4096 there are 5461 bytes of content, and the whole package
    // must still be under 4096. For smaller n, framing and signature could outweigh the saving.
    if (n >= 4096) {
      EXPECT_LT(bytes.size(), n) << "not deflated";
    }
    SpkgPackagePtr got;
    ASSERT_EQ(Parse(bytes, &got), KST_OK);
    std::string a, b;
    // A limit equal to the file's exact size is enough.
    EXPECT_EQ(qvSPKG_ReadFile(got.get(), "a.ini", n, &a), KST_OK);
    EXPECT_EQ(qvSPKG_ReadFile(got.get(), "b.ini", n, &b), KST_OK);
    EXPECT_EQ(a, content);
    EXPECT_EQ(b, content.substr(0, n / 3));
  }
}

TEST_F(PackageTest, GetInfoReportsLengthsAndRefusesTooSmallRoom) {
  SpkgPackagePtr p = NewPackage();
  const wchar_t* v = L"gr\u00fc\u00dfe";  // 5 characters, 7 bytes in UTF-8
  ASSERT_EQ(qvSPKG_SetInfo(p.get(), L"Greeting", v, WBytes(v)), KST_OK);

  // Room and size count characters for wide text and bytes otherwise. Success reports the length
  // without the terminator, while KST_E_MORE_DATA reports the room needed with it: 5 and 6 wide, 7
  // and 8 in UTF-8.
  struct Case { uint32_t flag, room; KstStatus st; uint32_t size; };
  for (const Case& c : {Case{SPKG_TEXT_WIDE, 260, KST_OK, 5}, Case{SPKG_TEXT_WIDE, 6, KST_OK, 5},
                        Case{SPKG_TEXT_WIDE, 5, KST_E_MORE_DATA, 6}, Case{SPKG_TEXT_WIDE, 0, KST_E_MORE_DATA, 6},
                        Case{0, 8, KST_OK, 7}, Case{0, 7, KST_E_MORE_DATA, 8}}) {
    wchar_t wbuf[260];
    char abuf[260];
    // Non-zero markers, so that the check after a refusal shows the call itself wrote the
    // terminator.
    wbuf[0] = L'x';
    abuf[0] = 'x';
    void* buf = c.flag == SPKG_TEXT_WIDE ? static_cast<void*>(wbuf) : abuf;
    uint32_t size = c.room;
    EXPECT_EQ(qvSPKG_GetInfo(p.get(), L"greeting", buf, &size, c.flag), c.st) << c.flag << "/" << c.room;
    EXPECT_EQ(size, c.size) << c.flag << "/" << c.room;
    if (c.st == KST_OK && c.flag == SPKG_TEXT_WIDE) {
      EXPECT_EQ(std::wstring(wbuf), v);
    }
    if (c.st == KST_OK && c.flag != SPKG_TEXT_WIDE) {
      // The literal is split because a hex escape takes in as many hex digits as follow, and "e"
      // would otherwise join \x9F.
      EXPECT_EQ(std::string(abuf), "gr\xC3\xBC\xC3\x9F" "e");
    }
    // With no room at all even a terminator would be out of bounds, so that case is left out.
    if (c.st != KST_OK && c.room > 0) {
      EXPECT_EQ(c.flag == SPKG_TEXT_WIDE ? wbuf[0] : abuf[0], 0);
    }
  }
  uint32_t size = 260;
  wchar_t buf[260];
  EXPECT_EQ(qvSPKG_GetInfo(p.get(), L"Missing", buf, &size, SPKG_TEXT_WIDE), KST_E_NOT_FOUND);

  // The byte count bounds the value; setting a name again replaces it in place.
  ASSERT_EQ(qvSPKG_SetInfo(p.get(), L"Cut", L"abcdef", 3 * sizeof(wchar_t)), KST_OK);
  // Eleven bytes take in the text after the embedded NUL and the final terminator, yet the value
  // ends at the first NUL. The name differs from Greeting in case alone, so it replaces that item
  // and keeps its place ahead of Cut.
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "GREETING", "hi\0ignored", 11), KST_OK);
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(qvSPKG_ListInfo(p.get(), &infos), KST_OK);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].sValue, "hi");
  EXPECT_EQ(infos[1].sValue, "abc");
  EXPECT_EQ(qvSPKG_SetInfo(p.get(), L"", L"x", WBytes(L"x")), KST_E_INVALID_ARG);
}

TEST_F(PackageTest, AnyChangedByteOrWrongKeyFailsVerification) {
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "PackageType", "AgentPing", 10), KST_OK);
  std::string content;
  for (int i = 0; i < 40; ++i) content += "line " + std::to_string(i) + "\n";  // deflated
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), content.size(), "a/b.txt", 0), KST_OK);
  // Three bytes cannot become a shorter zlib stream, so this file travels stored and the flips
  // below reach both kinds of chunk.
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "xyz", 3, "c.bin", SPKG_FILE_EVENT), KST_OK);
  const std::string good = Serialise(p.get());
  ASSERT_EQ(Parse(good, nullptr), KST_OK);

  // The exact code is left open because it depends on the byte: damaged framing can stop the parse
  // with KST_E_CORRUPT, while damaged content shows only when the signature is verified.
  for (size_t pos = 0; pos < good.size(); ++pos) {
    for (uint8_t mask : {0x01, 0x80}) {
      std::string bad = good;
      bad[pos] = static_cast<char>(bad[pos] ^ mask);
      SpkgPackagePtr out;
      EXPECT_TRUE(kst_failed(Parse(bad, &out))) << "byte " << pos;
      EXPECT_EQ(out, nullptr);
    }
  }
  for (size_t len = 0; len < good.size(); ++len)
    EXPECT_TRUE(kst_failed(Parse(good.substr(0, len), nullptr))) << "cut at " << len;
  EXPECT_EQ(CountFiles(Spool()), 0u) << "a refused package leaves no spool file";

  // The bytes are intact, so parsing succeeds and the result of the signature check is passed on
  // as it is.
  EXPECT_EQ(Parse(good, nullptr, otherPub_.get()), KST_SP_E_IDENTITY);

  // Packages may follow one another in a stream; a file holds exactly one.
  std::istringstream two(good + good);
  // This works because reading stops right after the signature and takes nothing ahead, leaving
  // the stream at the start of the second package.
  for (int i = 0; i < 2; ++i) {
    SpkgPackage* raw = nullptr;
    ASSERT_EQ(qvSPKG_ReadFromStream(two, pub_.get(), Spool().string(), SpkgLimits(), &raw), KST_OK);
    qvSPKG_Free(raw);
  }
  fs::path file = WriteFile("two.pkg", good + "x");
  SpkgPackage* raw = nullptr;
  // The package in front of the "x" verifies, but the file reader then finds a further byte, frees
  // the package and leaves raw as it was.
  EXPECT_EQ(qvSPKG_ReadFromFile(file.string(), pub_.get(), Spool().string(), SpkgLimits(), &raw), KST_E_CORRUPT);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(PackageTest, AddFileChecksSourceNameAndFlag) {
  fs::path src = WriteFile("f.txt", "hello");
  SpkgPackagePtr p = NewPackage();
  const std::wstring path = src.wstring();
  EXPECT_EQ(qvSPKG_AddFile(p.get(), L"x", (dir_ / "absent").wstring().c_str(), 0), KST_E_NOT_FOUND);
  EXPECT_EQ(qvSPKG_AddFile(p.get(), L"x", dir_.wstring().c_str(), 0), KST_E_INVALID_ARG);
  EXPECT_EQ(qvSPKG_AddFile(p.get(), L"x", path.c_str(), 2), KST_E_INVALID_ARG);
  // NameSet folds this to the file DIR/A.TXT and the folder DIR. Of the names below, the first
  // equals the file, the second equals the folder, and the third has the file as its prefix.
  ASSERT_EQ(qvSPKG_AddFile(p.get(), L"Dir/A.txt", path.c_str(), 0), KST_OK);
  // Names that would overwrite one another on unpacking.
  for (const wchar_t* clash : {L"dir/a.TXT", L"DIR", L"dir\\a.txt\\b"})
    EXPECT_EQ(qvSPKG_AddFile(p.get(), clash, path.c_str(), 0), KST_E_EXISTS) << clash;
  // Sharing a folder is no clash: DIR is known as a folder, and a prefix clashes only when it is a
  // file.
  ASSERT_EQ(qvSPKG_AddFile(p.get(), L"dir/b.txt", path.c_str(), 0), KST_OK);

  // A source that changes size between adding and writing fails the write.
  WriteFile("f.txt", "hello, longer now");
  std::ostringstream out;
  // The size was taken as 5 bytes on adding; the source now has 17, and 3 in the next round, so
  // growing and shrinking are both covered.
  EXPECT_EQ(qvSPKG_WriteToStream(p.get(), priv_.get(), out), KST_E_CORRUPT);
  WriteFile("f.txt", "hel");
  EXPECT_EQ(qvSPKG_WriteToStream(p.get(), priv_.get(), out), KST_E_CORRUPT);
  EXPECT_EQ(qvSPKG_WriteToFile(p.get(), priv_.get(), (dir_ / "p.pkg").string()), KST_E_CORRUPT);
  EXPECT_FALSE(fs::exists(dir_ / "p.pkg"));
  // The one entry left is f.txt.
  EXPECT_EQ(CountFiles(dir_), 1u) << "no temporary file left behind";
}

}  // namespace
