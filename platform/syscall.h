// Failures a test can cause. The backend makes its file, registry, process and library calls
// through one replaceable call table (posix/syscall_table.h); a test arms a failure of the
// Nth call of a kind from now, and that call fails with the given system error as if the
// system had refused it, so the caller's error path runs for real (rollback, cleanup, status).
// The registry's store routes its own file opens and writes through the same table.
//
// Any thread may call. Counting is process-wide: a test that arms a failure keeps other
// threads of its process from making calls of that kind meanwhile, or counts them in.
#pragma once
#include <cstdint>

enum class PSysCall : uint8_t {
  Open,         // opening or creating a file (also the registry store's files)
  Read,         // reading from a file
  Write,        // writing to a file (also the registry store's writes)
  Rename,       // renaming a file into place
  Sync,         // flushing a file or directory to disk
  Spawn,        // starting a process
  LoadLibrary,  // loading a dynamic library
};
constexpr int PSYS_CALL_KINDS = 7;

// The nNth call (1 = the next one) of `call` from now fails with system error nError (the
// backend's own number, errno on POSIX; 0 gives a plain input/output failure). nRepeat calls
// in a row fail (at least one). Arming again replaces the earlier failure of that kind.
void psys_FailNth(PSysCall call, uint32_t nNth, int nError = 0, uint32_t nRepeat = 1);

// Disarms every failure and sets every count to zero.
void psys_ClearFaults();

// Calls of `call` made since the last psys_ClearFaults (or the start), failed ones included.
uint64_t psys_CallCount(PSysCall call);
