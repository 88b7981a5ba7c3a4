// Status codes shared by every module: a signed 32-bit value, 0 for success, negative for
// failure. Modules return these instead of throwing.
//
// KstStatus is [[nodiscard]]: the build treats a dropped status as an error. Where a result
// truly does not matter, say so with kst_ignore(s, "why"), so one grep finds every such place.
// It converts to and from int32_t, so the C-style exports and callbacks that carry 32-bit
// results take and return it unchanged; its layout is the 32-bit value.
#pragma once
#include <cstdint>

class [[nodiscard]] KstStatus {
 public:
  constexpr KstStatus() = default;
  constexpr KstStatus(int32_t v) : v_(v) {}  // NOLINT: the 32-bit code is the status
  constexpr operator int32_t() const { return v_; }

 private:
  int32_t v_ = 0;
};
static_assert(sizeof(KstStatus) == sizeof(int32_t));

// Drops a status on purpose; `why` says why the result may be ignored there.
constexpr void kst_ignore(KstStatus, const char* why) { (void)why; }

constexpr KstStatus kst_status(uint32_t v) { return KstStatus(static_cast<int32_t>(v)); }

constexpr KstStatus KST_OK = 0;
constexpr KstStatus KST_E_FAIL = kst_status(0x80000008u);        // the general failure
constexpr KstStatus KST_E_SCHED_FAIL = kst_status(0x80004005u);  // the scheduler classes' failure

// Secure pipe: results of an exchange (callback 0x2003) and of starting one.
constexpr KstStatus KST_SP_SUCCESS = kst_status(0x00120002u);          // exchange succeeded
constexpr KstStatus KST_SP_E_CONNECT = kst_status(0x80120001u);        // connection failed, time-out
constexpr KstStatus KST_SP_E_REFUSED = kst_status(0x80120002u);        // the server refused a package
constexpr KstStatus KST_SP_E_IDENTITY = kst_status(0x80120003u);       // a side's proof of identity failed
constexpr KstStatus KST_SP_PENDING = kst_status(0x800003E7u);          // started, completes later
// The agent's answer to a server package (0x2004) whose local handling failed: not taken, left
// unacknowledged so that the server sends it again.
constexpr KstStatus KST_SP_E_NOT_TAKEN = kst_status(0x80120004u);

constexpr bool kst_failed(KstStatus s) { return s < 0; }
constexpr bool kst_succeeded(KstStatus s) { return s >= 0; }

// Platform results that callers test for (the registry and file layers use these).
constexpr KstStatus KST_E_NOT_FOUND = kst_status(0x80070002u);   // file, key or value missing
constexpr KstStatus KST_E_MORE_DATA = kst_status(0x800700EAu);   // the caller's room is too small
constexpr KstStatus KST_E_NO_MORE_ITEMS = kst_status(0x80070103u);
constexpr KstStatus KST_E_INVALID_ARG = kst_status(0x80070057u);
constexpr KstStatus KST_E_ACCESS_DENIED = kst_status(0x80070005u);
constexpr KstStatus KST_E_BUSY = kst_status(0x800700AAu);        // locked longer than the time-out
constexpr KstStatus KST_E_CORRUPT = kst_status(0x800703F7u);     // a store that cannot be read
constexpr KstStatus KST_E_TIMEOUT = kst_status(0x800705B4u);
constexpr KstStatus KST_E_EXISTS = kst_status(0x800700B7u);
