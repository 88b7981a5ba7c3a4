// Status codes shared by every module: a signed 32-bit value, 0 for success, negative for
// failure. Modules return these instead of throwing.
#pragma once
#include <cstdint>

using KstStatus = int32_t;

constexpr KstStatus kst_status(uint32_t v) { return static_cast<KstStatus>(v); }

constexpr KstStatus KST_OK = 0;
constexpr KstStatus KST_E_FAIL = kst_status(0x80000008u);        // the general failure
constexpr KstStatus KST_E_SCHED_FAIL = kst_status(0x80004005u);  // the scheduler classes' failure

// Secure pipe: results of an exchange (callback 0x2003) and of starting one.
constexpr KstStatus KST_SP_SUCCESS = kst_status(0x00120002u);          // exchange succeeded
constexpr KstStatus KST_SP_E_CONNECT = kst_status(0x80120001u);        // connection failed, time-out
constexpr KstStatus KST_SP_E_REFUSED = kst_status(0x80120002u);        // the server refused a package
constexpr KstStatus KST_SP_E_IDENTITY = kst_status(0x80120003u);       // a side's proof of identity failed
constexpr KstStatus KST_SP_PENDING = kst_status(0x800003E7u);          // started, completes later

constexpr bool kst_failed(KstStatus s) { return s < 0; }
constexpr bool kst_succeeded(KstStatus s) { return s >= 0; }
