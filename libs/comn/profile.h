// qvcomn32 profile files: private-profile (INI) files read and written by section and key.
// The engine owns a per-process cache of parsed files, checked against the file's identity on
// every call, so another process's writes are seen at once. A write (outside a batch) is in the
// file, whole and visible to every process, when the call returns; writes of several processes to one file are
// serialised by a lock on the file's directory. Whether each write is also flushed to disk is
// the KST_PROFILE_SYNC setting (docs/profile-files.md). Any thread may call; calls are serialised.
// A batch (qrvmcomn_ProfileBeginBatch) gathers a run of writes to one file into one replace.
//
// Results (`int32_t`): >= 0 success, negative failure (common/status.h):
//   KST_E_NOT_FOUND   the file, section or key does not exist
//   KST_E_INVALID_ARG a null required argument, or a name or value that cannot be stored
//                     (a line break in any of them; '=' in a key; a key starting with ';' or '[')
//   others            the file could not be read or written (KST_E_ACCESS_DENIED, KST_E_FAIL)
//
// Text rules: section and key names compare without case; blanks around names and values are
// dropped; a value in matching single or double quotes loses them; ';' lines are comments.
// Lists ("name\0name\0\0") end with an empty name. A value cut to fit a buffer of `size`
// characters gets size-1 characters and a NUL (result size-1); a list cut to fit ends with two
// NULs (result size-2). Sizes count characters (wchar_t, or bytes for the A form).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Copies the value of `key` in `section` into buffer and gives its length in characters.
// key null: the section's key names as a list; section null: the file's section names as a
// list. On failure the buffer holds `def` (null: empty), cut to fit, followed by a second NUL
// when it has room. size 0 writes nothing. Trailing blanks of `def` are dropped.
int32_t qrvmcomn_GetProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                                   wchar_t* buffer, uint32_t size, const wchar_t* file);
// The same with every text, the path included, in the system code page.
int32_t qrvmcomn_GetProfileStringA(const char* section, const char* key, const char* def,
                                   char* buffer, uint32_t size, const char* file);

// Writes key = value into section, creating the section (at the end of the file), the key (at
// the end of its section) or the file as needed. value null removes the key; key null removes
// the section; section, key and value all null flush the file to disk (a no-op when every
// write is flushed already, KST_PROFILE_SYNC=full, or the file does not exist).
// KST_E_BUSY when another process held the file's lock for longer than 10 s.
// Removing what does not exist succeeds and leaves the file untouched.
int32_t qrvmcomn_WriteProfileStringW(const wchar_t* section, const wchar_t* key,
                                     const wchar_t* value, const wchar_t* file);

// The value read as a number by the run-time library's rule (text_ToInt); `def` when the file,
// section or key is missing.
int32_t qrvmcomn_GetProfileInt(const wchar_t* section, const wchar_t* key, int32_t def,
                               const wchar_t* file);
// Writes the value as decimal text.
int32_t qrvmcomn_WriteProfileInt(const wchar_t* section, const wchar_t* key, int32_t value,
                                 const wchar_t* file);

int32_t qrvmcomn_DeleteProfileKeyW(const wchar_t* section, const wchar_t* key, const wchar_t* file);
int32_t qrvmcomn_DeleteProfileSection(const wchar_t* section, const wchar_t* file);

// The file's section names as a list, each once, in file order.
int32_t qrvmcomn_GetProfileSectionNames(wchar_t* buffer, uint32_t size, const wchar_t* file);

// The section's keys as a list of "key=value" entries (names and values as the single-key read
// gives them), in file order. On failure the buffer holds an empty list.
int32_t qrvmcomn_GetProfileSectionW(const wchar_t* section, wchar_t* buffer, uint32_t size,
                                    const wchar_t* file);

// Vector forms of the two list reads: the number of entries; on failure the vector is empty.
int32_t qrvmcomn_ReadProfileSection(const wchar_t* section, const wchar_t* file,
                                    std::vector<std::pair<std::wstring, std::wstring>>* out);
int32_t qrvmcomn_ReadProfileSectionNames(const wchar_t* file, std::vector<std::wstring>* out);

// Batches: a run of writes to one file that forms one logical update, written with one replace.
// Between begin and end, writes to the file (from any thread of this process) change the cached
// copy only, and reads in this process see them; other processes see the file as it was until
// the end, then every write of the batch at once. The batch holds the file's directory lock
// from begin to end, so other processes' writes to any file of that directory wait (up to their
// 10 s time-out; keep batches short: a property collection is one). Writes of this process to
// other files of the directory do not wait. Batches nest by count per file; the outermost end
// writes, and only when a write changed something. A batch belongs to the process, not to the
// thread that began it. A batch never ended is never written and keeps the lock until the
// process ends: use ProfileBatch.
// Begin: KST_OK; KST_E_BUSY when another process held the lock past 10 s; a read failure of
// the existing file. Nothing is open on failure.
int32_t qrvmcomn_ProfileBeginBatch(const wchar_t* file);
// End: KST_OK when the batch is written (or had nothing to write, or an outer batch is still
// open); KST_E_INVALID_ARG without an open batch; KST_E_FAIL when the file changed behind the
// lock (a writer that ignores it), or the replace's failure. On failure the batch's writes are
// dropped and the file keeps its contents.
int32_t qrvmcomn_ProfileEndBatch(const wchar_t* file);

// Scoped batch: begins in the constructor, ends at End() or in the destructor (whose result is
// lost: call End() where the result matters). End() gives the begin's failure when it failed.
class ProfileBatch {
 public:
  explicit ProfileBatch(const wchar_t* file);
  ~ProfileBatch();
  ProfileBatch(const ProfileBatch&) = delete;
  ProfileBatch& operator=(const ProfileBatch&) = delete;
  int32_t Status() const { return status_; }  // of the begin, then of the end
  int32_t End();

 private:
  std::wstring file_;
  int32_t status_ = 0;
  bool open_ = false;
};

// Diagnostics for tests and benchmarks: how many times this process parsed a file and replaced
// one, and a way to forget every cached file (files in an open batch stay).
uint64_t qrvmcomn_ProfileParseCount();
uint64_t qrvmcomn_ProfileReplaceCount();
void qrvmcomn_ProfileCacheClear();

// Profile text held in memory: for a file the caller has read itself and must not open by name
// again (a file of a folder that every account may write). The rules of the calls above; the
// bytes keep their form (8-bit, UTF-8 or UTF-16LE with mark) through an edit.
// Get: KST_OK with *out the value; KST_E_NOT_FOUND when the section or key is missing.
int32_t qrvmcomn_GetProfileStringInBytes(std::string_view bytes, const wchar_t* section,
                                         const wchar_t* key, std::wstring* out);
// Set: value null removes the key. KST_OK whether or not the bytes changed; KST_E_INVALID_ARG
// for a name or value that cannot be stored.
int32_t qrvmcomn_WriteProfileStringInBytes(std::string* bytes, const wchar_t* section,
                                           const wchar_t* key, const wchar_t* value);
// A run of sets in one pass: the bytes are parsed once and rebuilt once, whatever the number of
// keys, with the result of the same sets made one by one. Nothing changes when one is refused.
struct ProfileEntry {
  const wchar_t* section;
  const wchar_t* key;
  const wchar_t* value;  // null removes the key
};
int32_t qrvmcomn_WriteProfileStringsInBytes(std::string* bytes, const ProfileEntry* entries, size_t count);
