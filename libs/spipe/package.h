// The package container of qrvsp32: named information items (text) and files, written as one
// signed stream (docs/protocol.md, "Package container") and read back only after the sender's
// signature over the whole body has been verified. File contents are streamed from and to
// disk, never held whole in memory; received files wait in a spool directory.
// A package object belongs to one thread at a time. Every call returns a KstStatus; on
// failure out-parameters are untouched and the package is unchanged.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "libs/sign/sign.h"

struct SpkgPackage;

// Bounds on what one package may hold, on writing and on reading alike.
struct SpkgLimits {
  uint64_t nMaxItemBytes = uint64_t{1} << 20;     // one information item's value
  uint64_t nMaxFileBytes = uint64_t{4} << 30;     // one file's content
  uint64_t nMaxPackageBytes = uint64_t{8} << 30;  // all values and contents together
  uint32_t nMaxEntries = 10000;                   // information items plus files
};
// The defaults above, each overridden by its setting when that is a decimal number:
// KST_SPKG_MAX_ITEM_BYTES, KST_SPKG_MAX_FILE_BYTES, KST_SPKG_MAX_PACKAGE_BYTES,
// KST_SPKG_MAX_ENTRIES.
SpkgLimits qvSPKG_LimitsFromSettings();

// File flag: the file is an event file of the agent or a product (the server files it with
// the machine's events rather than as a report). The only flag there is.
constexpr uint32_t SPKG_FILE_EVENT = 1;
// GetInfo's last argument for wide text; any other value reads 8-bit (UTF-8) text.
constexpr uint32_t SPKG_TEXT_WIDE = 2;

// An empty package with the limits of the settings, or with the given ones.
KstStatus qvSPKG_Create(SpkgPackage** out);
KstStatus qvSPKG_CreateWithLimits(const SpkgLimits& limits, SpkgPackage** out);
// Frees the package and deletes its spool files. Null is allowed.
void qvSPKG_Free(SpkgPackage* package);

// One named text item; bytes is the size of value including its terminator (the value ends
// at the first zero within it). Setting a name again (compared without case) replaces the
// value in place. KST_E_INVALID_ARG for an empty or over-long name, a value over the limits.
KstStatus qvSPKG_SetInfo(SpkgPackage* package, const wchar_t* name, const wchar_t* value,
                         uint32_t bytes);
KstStatus qvSPKG_SetInfoA(SpkgPackage* package, const char* name, const char* value,
                          uint32_t bytes);

// Reads an item (name compared without case). size: in, the room in characters including
// the terminator; out, the value's length in characters without it. With SPKG_TEXT_WIDE the
// buffer is wchar_t[], else char[] (UTF-8). KST_E_NOT_FOUND when there is no such item;
// KST_E_MORE_DATA when the room is too small: *size then holds the room needed (terminator
// included), the buffer an empty text when it has any room. A value is never cut.
KstStatus qvSPKG_GetInfo(const SpkgPackage* package, const wchar_t* name, void* buffer,
                         uint32_t* size, uint32_t flag);
KstStatus qvSPKG_GetInfoA(const SpkgPackage* package, const char* name, char* buffer,
                          uint32_t* size);

// Adds the file at path under name (see qvSPKG_NormaliseName) with flag 0 or SPKG_FILE_EVENT.
// The file must exist and stay the same size until the package is written; its contents are
// read only then. KST_E_NOT_FOUND when it is missing, KST_E_INVALID_ARG for a bad name or
// flag or a size over the limits, KST_E_EXISTS when the name clashes with one in the package.
KstStatus qvSPKG_AddFile(SpkgPackage* package, const wchar_t* name, const wchar_t* path,
                         uint32_t flag);
KstStatus qvSPKG_AddFileA(SpkgPackage* package, const char* name, const char* path, uint32_t flag);
// Adds a copy of bytes of data as the file name; flag as for AddFile.
KstStatus qvSPKG_AddBuffer(SpkgPackage* package, const void* data, uint32_t bytes,
                           const wchar_t* name, uint32_t flag);
KstStatus qvSPKG_AddBufferA(SpkgPackage* package, const void* data, uint32_t bytes,
                            const char* name, uint32_t flag);

// File names inside a package are relative paths with "/" between folders; "\" counts as a
// separator too and becomes "/". Refused: empty names and components ("a//b", "/abs",
// "a/"), "." and ".." and other all-dot components, ":" (drives, streams), control
// characters including NUL, invalid UTF-8, more than 259 bytes. KST_OK and the normal form,
// else KST_E_INVALID_ARG.
KstStatus qvSPKG_NormaliseName(std::string_view name, std::string* out);

// Writes every file under directory (made when missing) by its name, subfolders included,
// replacing files there. All names are checked first, and nothing is written when any is bad
// or would land on a symbolic link, a folder or below a file. Files are written under a
// staging folder inside directory and renamed into place only when all are complete.
// flag must be 0.
KstStatus qvSPKG_Unpack(const SpkgPackage* package, const wchar_t* directory, uint32_t flag);
KstStatus qvSPKG_UnpackA(const SpkgPackage* package, const std::string& directory, uint32_t flag);

// What a package holds, in the order of the package.
struct SpkgInfoEntry {
  std::string sName;   // UTF-8
  std::string sValue;  // UTF-8
};
struct SpkgFileEntry {
  std::string sName;  // normal form
  uint64_t nSize = 0;
  uint32_t nFlags = 0;
};
KstStatus qvSPKG_ListInfo(const SpkgPackage* package, std::vector<SpkgInfoEntry>* out);
KstStatus qvSPKG_ListFiles(const SpkgPackage* package, std::vector<SpkgFileEntry>* out);
// One file's content: into memory when it is at most maxBytes (KST_E_MORE_DATA otherwise), or
// to path (replaced whole). KST_E_NOT_FOUND when the package has no such file.
KstStatus qvSPKG_ReadFile(const SpkgPackage* package, std::string_view name, uint64_t maxBytes,
                          std::string* out);
KstStatus qvSPKG_ExtractFile(const SpkgPackage* package, std::string_view name,
                             const std::string& path);

// Writes the package, signed with the sender's private key. A source file that changed size
// since it was added fails the write (KST_E_CORRUPT). WriteToFile replaces path whole.
KstStatus qvSPKG_WriteToStream(const SpkgPackage* package, const QrvPrivateKey* key,
                               std::ostream& out);
KstStatus qvSPKG_WriteToFile(const SpkgPackage* package, const QrvPrivateKey* key,
                             const std::string& path);

// Reads one package and verifies it with the sender's public key before handing it out; file
// contents go to spool files in spoolDir (made when missing), deleted with the package or at
// once on failure. ReadFromStream stops right after the package, so packages can follow one
// another in one stream; ReadFromFile wants nothing after it. KST_E_CORRUPT for a malformed
// package, a bad name or one over the limits; KST_SP_E_IDENTITY when the signature is not the
// key's; KST_E_FAIL when the spool cannot be written.
KstStatus qvSPKG_ReadFromStream(std::istream& in, const QrvPublicKey* key,
                                const std::string& spoolDir, const SpkgLimits& limits,
                                SpkgPackage** out);
KstStatus qvSPKG_ReadFromFile(const std::string& path, const QrvPublicKey* key,
                              const std::string& spoolDir, const SpkgLimits& limits,
                              SpkgPackage** out);

struct SpkgDeleter {
  void operator()(SpkgPackage* p) const { qvSPKG_Free(p); }
};
using SpkgPackagePtr = std::unique_ptr<SpkgPackage, SpkgDeleter>;
