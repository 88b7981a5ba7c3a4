// qvcomn32 files: the directory search with its fixed record, directory creation up to the
// last separator, file copies and tree removal, all on wide paths. Paths use "/" as the only
// separator: a "\" is an ordinary character of a name on this system, so a path taken from a
// stored file must already be in "/" form. Any thread may call; none throws.
#pragma once
#include <cstdint>

#include "common/limits.h"
#include "common/status.h"

constexpr uint32_t QRVM_FILE_ATTR_READONLY = 0x01;
constexpr uint32_t QRVM_FILE_ATTR_HIDDEN = 0x02;
constexpr uint32_t QRVM_FILE_ATTR_DIRECTORY = 0x10;
constexpr uint32_t QRVM_FILE_ATTR_NORMAL = 0x80;

// One entry of a search. Times are seconds since 1970-01-01 00:00 UTC; the creation time is
// the birth time where the file system keeps one, else the write time. The size of a file of
// 4 GiB or more reads as 0xFFFFFFFF (never a wrapped, smaller number); directories have 0.
struct QrvmFindDataW {
  uint32_t attrib;
  int64_t time_create;
  int64_t time_access;
  int64_t time_write;
  uint32_t size;
  wchar_t name[KST_MAX_PATH];  // the name alone, cut to 259 characters
};

// Search handles are numbers from a table, so a stale or made-up handle fails instead of
// crashing. A handle is used by one thread at a time.
using QrvmFindHandle = intptr_t;

// Starts a search: pattern = directory + "/" + wildcard ("dir/*.ini"; '*' and '?', without
// regard to case, "*.*" matching every name). "." and ".." are found like other names when
// the wildcard matches them. Gives a handle and fills *record with the first entry; 0 when
// nothing matches, the directory is missing or an argument is null (*record unspecified).
QrvmFindHandle qrvmcomn_findfirstW(const wchar_t* pattern, QrvmFindDataW* record);
// The next entry: nonzero with *record filled while there is one, 0 at the end or for an
// unknown handle.
int qrvmcomn_findnextW(QrvmFindHandle handle, QrvmFindDataW* record);
// Ends the search: 0 when the handle was open, -1 for an unknown handle.
int qrvmcomn_findclose(QrvmFindHandle handle);

// Makes every directory of `path` up to its LAST "/": "a/b/c/" makes a, a/b and a/b/c;
// "a/b/f.txt" makes a and a/b only; a path without "/" makes nothing. Existing directories
// are no failure. KST_OK; KST_E_INVALID_ARG for a null path; else the failure of the first
// directory that could not be made (a file in the way gives KST_E_EXISTS).
KstStatus qrvmcomn_MakeRecursiveDirectoryW(const wchar_t* path);

// Copies the file (contents, permission bits, write time). bReplace nonzero replaces an
// existing target atomically; 0 fails with KST_E_EXISTS when the target exists.
// KST_E_NOT_FOUND for a missing source or target directory; KST_E_INVALID_ARG for null.
KstStatus qrvmcomn_copy_file(const wchar_t* from, const wchar_t* to, int bReplace);

// Removes the directory with everything in it (KST_OK when nothing is there); delsubtree
// removes the contents and keeps the directory (KST_E_NOT_FOUND when it is missing).
// Symbolic links inside are removed, never followed. Both go on past entries they cannot
// remove and give the first failure. An empty path, or one naming the root directory ("/",
// "//", "/./"), is refused with KST_E_INVALID_ARG: no caller means to empty the machine.
KstStatus qrvmcomn_deltree(const wchar_t* directory);
KstStatus qrvmcomn_delsubtree(const wchar_t* directory);
