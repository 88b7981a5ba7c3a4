// Tests of platform/dylib.h against the small libraries of testdata/.
#include "platform/dylib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    // create_directory returns false for a name already taken, so another run's directory is
    // neither adopted here nor deleted by the destructor.
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst-dylib-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) path = p;
    }
    EXPECT_FALSE(path.empty());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Dylib, LoadsAndFindsSymbols) {
  PDylib lib;
  PDylibError err;
  ASSERT_EQ(pdylib_Load(KST_TEST_DYLIB_SAMPLE, &lib, &err), KST_OK) << err.text;
  void* fn = nullptr;
  ASSERT_EQ(pdylib_Symbol(lib, "kst_sample_add", &fn), KST_OK);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(fn)(40, 2), 42);
  void* var = nullptr;
  ASSERT_EQ(pdylib_Symbol(lib, "kst_sample_value", &var), KST_OK);
  // Data symbols are looked up like functions; the result is the variable's address, so it is read
  // through an int pointer.
  EXPECT_EQ(*static_cast<int*>(var), 42);

  // Starts non-null, so the nullptr check below proves that the failed look-up wrote it.
  void* missing = &err;
  EXPECT_EQ(pdylib_Symbol(lib, "kst_sample_absent", &missing, &err), pdylib_StatusOf(PDYLIB_ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(err.nSystemError, PDYLIB_ERROR_PROC_NOT_FOUND);
  EXPECT_NE(err.text.find("kst_sample_absent"), std::string::npos) << err.text;

  // Addresses taken from the library may dangle from here on, so fn and var are used only before
  // this call.
  pdylib_Free(lib);
  EXPECT_EQ(lib.pHandle, nullptr);
  EXPECT_EQ(pdylib_Symbol(lib, "kst_sample_add", &fn), KST_E_INVALID_ARG);
}

TEST(Dylib, DependencyFoundBesideTheLibrary) {
  PDylib lib;
  PDylibError err;
  ASSERT_EQ(pdylib_Load(KST_TEST_DYLIB_NEEDS_DEP, &lib, &err), KST_OK) << err.text;
  void* fn = nullptr;
  ASSERT_EQ(pdylib_Symbol(lib, "kst_needs_dep_value", &fn), KST_OK);
  EXPECT_EQ(reinterpret_cast<int (*)()>(fn)(), 42);
}

// Only a library file that does not exist is 126: callers unregister a product for it, so a
// library that exists but cannot load must never be reported so.
TEST(Dylib, LoadFailuresAreToldApart) {
  TempDir tmp;
  fs::path text = tmp.path / "notes.so";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(text) << "not a library\n";
  fs::path empty = tmp.path / "empty.so";
  std::ofstream(empty).flush();
  fs::path lonely = tmp.path / "lonely.so";  // its dependency is not beside it
  // Only the library itself is copied. The file exists, so the failure must name the dependency
  // (1157) and not the library (126).
  fs::copy_file(KST_TEST_DYLIB_NEEDS_DEP, lonely);

  // Paths that lead to no file want 126, even with a missing parent directory or an empty path.
  // Things that exist but are no library, a directory included, want 193.
  struct Case {
    std::string path;
    uint32_t want;
  } cases[] = {
      {(tmp.path / "missing.so").string(), PDYLIB_ERROR_MOD_NOT_FOUND},
      {(tmp.path / "no-dir" / "x.so").string(), PDYLIB_ERROR_MOD_NOT_FOUND},
      {"kst-no-such-library.so", PDYLIB_ERROR_MOD_NOT_FOUND},
      {"", PDYLIB_ERROR_MOD_NOT_FOUND},
      {text.string(), PDYLIB_ERROR_BAD_EXE_FORMAT},
      {empty.string(), PDYLIB_ERROR_BAD_EXE_FORMAT},
      {tmp.path.string(), PDYLIB_ERROR_BAD_EXE_FORMAT},
      {lonely.string(), PDYLIB_ERROR_DLL_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // A new owner and error for each case, so no value left by an earlier failure can satisfy the
    // checks.
    PDylib lib;
    PDylibError err;
    // The status carries the error number in its low 16 bits: 126 is 0x7E, giving 0x8007007E.
    EXPECT_EQ(pdylib_Load(c.path, &lib, &err), pdylib_StatusOf(c.want)) << c.path << ": " << err.text;
    EXPECT_EQ(err.nSystemError, c.want) << c.path;
    EXPECT_FALSE(err.text.empty()) << c.path;
    EXPECT_EQ(lib.pHandle, nullptr);
  }
}

TEST(Dylib, MovedOwnerKeepsTheLibrary) {
  PDylib a;
  ASSERT_EQ(pdylib_Load(KST_TEST_DYLIB_SAMPLE, &a), KST_OK);
  // The move must null the source handle; otherwise both destructors would free the same
  // reference.
  PDylib b = std::move(a);
  EXPECT_EQ(a.pHandle, nullptr);
  void* fn = nullptr;
  EXPECT_EQ(pdylib_Symbol(b, "kst_sample_add", &fn), KST_OK);
}

}  // namespace
