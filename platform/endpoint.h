// Named endpoints: the presence of a program that others find by a class name and may ask to
// close ("KSTSVCMainWndClass", "KSTAgent32Class"). On POSIX each is a UNIX stream socket
// "<runtime dir>/<class>.sock" served by a background thread inside the endpoint object; the
// owner learns of an accepted close request through a waitable event (platform/sync.h), so its
// wait for any of [stop event, close event] covers both.
//
// Wire form, one request per connection:
//   request: code (1 byte), payload length (4 bytes, little-endian, at most EP_MAX_PAYLOAD),
//            payload bytes;
//   answer:  one byte, EP_ANSWER_*.
// Codes: 1 = close (no payload). Other codes are answered EP_ANSWER_UNKNOWN until defined.
// A close request is honoured only from root or the owner's own account (the peer's
// credentials as the kernel reports them); any other account is answered EP_ANSWER_REFUSED.
//
// Each call names the scope of the class (platform/runtime_dir.h): the agent's endpoints by
// default, PrtScope::User for those of a program that runs as the desktop user.
//
// Threads: every call may be made from any thread. The endpoint's own thread only answers
// requests and sets the close event; it never calls back into the owner.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "platform/runtime_dir.h"
#include "platform/sync.h"

constexpr uint8_t EP_REQUEST_CLOSE = 1;
constexpr uint8_t EP_ANSWER_ACCEPTED = 0;
constexpr uint8_t EP_ANSWER_REFUSED = 1;
constexpr uint8_t EP_ANSWER_UNKNOWN = 2;  // unknown code or malformed request
constexpr uint32_t EP_MAX_PAYLOAD = 4096;
constexpr uint32_t EP_CLIENT_TIMEOUT_MS = 5000;  // a requester's wait for the answer

struct Endpoint;  // opaque; defined by the backend
struct EndpointDeleter {
  void operator()(Endpoint* p) const;
};
// Owns one endpoint; closing it stops its thread and removes the socket file (when the file is
// still this endpoint's own).
using EndpointHandle = std::unique_ptr<Endpoint, EndpointDeleter>;

// Creates the endpoint of a class (name: prt_IsValidObjectName). KST_E_EXISTS when an endpoint
// of the class accepts connections; a socket file left by an owner that died is replaced.
// KST_E_INVALID_ARG for a bad name or one too long for a socket path. *out only on KST_OK.
KstStatus ep_Create(const std::string& className, EndpointHandle* out,
                    PrtScope scope = PrtScope::Agent);

// True when an endpoint of the class accepts a connection.
bool ep_Exists(const std::string& className, PrtScope scope = PrtScope::Agent);

// Asks the endpoint of the class to close: KST_OK when accepted, KST_E_ACCESS_DENIED when
// refused, KST_E_NOT_FOUND when there is none, KST_E_FAIL for any other failure.
KstStatus ep_RequestClose(const std::string& className, PrtScope scope = PrtScope::Agent);

// Sends one request and gets its answer byte (*pAnswer on KST_OK only). KST_E_NOT_FOUND when
// there is no endpoint, KST_E_INVALID_ARG for a payload over EP_MAX_PAYLOAD.
KstStatus ep_SendRequest(const std::string& className, uint8_t code, std::string_view payload,
                         uint8_t* pAnswer, PrtScope scope = PrtScope::Agent);

// The endpoint's manual-reset event, set once a close request was accepted. Owned by the
// endpoint: valid until the handle is closed.
SyncObject* ep_CloseEvent(Endpoint* ep);
