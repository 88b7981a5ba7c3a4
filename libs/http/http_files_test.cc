/*
 * Checks target decoding against a table of raw targets, and the content type lookup on a few
 * names. Neither test touches the file system, and resolving a path under a folder is not
 * exercised here.
 */
#include "libs/http/http_files.h"

#include <gtest/gtest.h>

#include <string>

TEST(HttpFileDecode, DecodesOrRefusesTargets) {
  // A refused target has an empty path here, since the output must be empty on failure.
  struct Case {
    const char* raw;
    KstStatus status;
    const char* path;
  } cases[] = {
      {"/a.txt", KST_OK, "/a.txt"},
      {"/a%20b.txt?x=1#f", KST_OK, "/a b.txt"},
      {"/%41%6a", KST_OK, "/Aj"},
      {"/a..b/..c", KST_OK, "/a..b/..c"},  // dots inside names are fine
      {"/", KST_OK, "/"},
      {"/%", KST_E_INVALID_ARG, ""},
      {"/%4", KST_E_INVALID_ARG, ""},
      {"/%zz", KST_E_INVALID_ARG, ""},
      {"/..", KST_E_ACCESS_DENIED, ""},
      {"/../x", KST_E_ACCESS_DENIED, ""},
      {"/%2e%2E/x", KST_E_ACCESS_DENIED, ""},
      {"/a/%2E./x", KST_E_ACCESS_DENIED, ""},
      {"/a%2f..%2fb", KST_E_ACCESS_DENIED, ""},
      {"/a%5c..%5cb", KST_E_ACCESS_DENIED, ""},
      {"/a\\b", KST_E_ACCESS_DENIED, ""},
      {"/a.txt%00.png", KST_E_ACCESS_DENIED, ""},
      {"a.txt", KST_E_ACCESS_DENIED, ""},
      {"http://host/a.txt", KST_E_ACCESS_DENIED, ""},
      {"", KST_E_ACCESS_DENIED, ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty, so a refusal that left the old text in place would fail the second check.
    std::string out = "junk";
    EXPECT_EQ(httpfile_DecodeTarget(c.raw, &out), c.status) << c.raw;
    EXPECT_EQ(out, c.path) << c.raw;
  }
}

TEST(HttpFileType, ByExtensionWithoutCase) {
  EXPECT_STREQ(httpfile_ContentType("/d/LOG.HTM"), "text/html");
  // The only dot is in the folder name, so the fallback type is expected.
  EXPECT_STREQ(httpfile_ContentType("/d.txt/readme"), "application/octet-stream");
  EXPECT_STREQ(httpfile_ContentType("/d/x.Json"), "application/json");
  EXPECT_STREQ(httpfile_ContentType("/d/x.svg"), "image/svg+xml");
}
