// One event file of AgentDB/Event, a folder that every account may write: read without
// following a link, only when it is a regular file of one name, with its size checked before
// reading; written back only through the descriptor it was read from (never through a link,
// never truncating anything else). The collection and the recovery use nothing else on these files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/file.h"

constexpr uint64_t EVT_MAX_FILE_BYTES = 5000;  // a larger event file is deleted unsent

enum class EvtFileState {
  kRead,      // bytes hold the file
  kGone,      // nothing there any more
  kTooLarge,  // a regular file above EVT_MAX_FILE_BYTES; not read
  kRefused,   // a link, FIFO, device, directory or a file with a second name
  kFailed,    // could not be read
};

struct EvtFile {
  std::string sPath;
  EvtFileState state = EvtFileState::kFailed;
  std::string bytes;
  PFilePtr file;  // open on the file that was read, for the write-back
};

void evt_ReadFile(const std::string& path, EvtFile* out);
// The [General] value as a number (0 when missing).
int32_t evt_GetGeneralInt(const EvtFile& f, const wchar_t* key);
// Sets [General] key = value in the bytes (null removes it).
KstStatus evt_SetGeneral(EvtFile* f, const wchar_t* key, const wchar_t* value);
// Replaces the contents of the file that was read (not of whatever its name names now) with
// f.bytes.
KstStatus evt_WriteBack(EvtFile* f);

// The paths that "*.<ext>" matches in dir (without regard to case, as the wildcard rule has
// it), in name order.
std::vector<std::string> evt_ListFiles(const std::string& dir, const char* ext);
