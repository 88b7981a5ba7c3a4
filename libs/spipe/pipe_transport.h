// The exchange's HTTPS transport: one POST to a server, its body streamed from a channel or
// given whole, the answer's body streamed into a channel, the server proven by its pinned
// key before anything of the request leaves. One backend per system: net_curl.cc (libcurl)
// on POSIX, net_win32.cc (WinHTTP) on Windows. Used by pipe.cc and pipe_exchange.cc only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "libs/spipe/pipe_channel.h"
#include "libs/spipe/site.h"

struct QvNet;
struct QvSpipe;
// A pipe's kept connection state (the backend's handles), made with the pipe.
struct SpipeConn;

// Both directions of one request, shared by the exchange and its transfer thread.
struct SpipeTransfer {
  static constexpr size_t kChannelBytes = 4u << 20;
  SpipeChannel up{kChannelBytes};    // the request body when streamed
  SpipeChannel down{kChannelBytes};  // the answer body of a 200
  long nStatus = 0;        // the answer's status code
  std::string sErrorBody;  // the start of a non-200 body, for the trace
  std::string sAckToken;   // the answer's acknowledgement token (at most 128 bytes)
};

// What the transport takes of an answer: its status line's code, a header and body bytes.
void spipe_OnStatus(SpipeTransfer* t, long status);
void spipe_OnHeader(SpipeTransfer* t, std::string_view name, std::string_view value);
// False when this side stops the read (the exchange found a bad frame or ended).
bool spipe_OnBody(SpipeTransfer* t, const uint8_t* p, size_t n);

struct SpipeRequest {
  const SpipeServer* server = nullptr;
  const SpipeAgentConfig* config = nullptr;  // time-out and proxy
  const char* path = "";
  std::string sPin;                  // "sha256//" + base64 of the server key's SHA-256
  std::vector<std::string> headers;  // "Name: value", the content type among them
  bool bStreamed = false;            // body from SpipeTransfer::up, sent chunked
  std::string sBody;                 // otherwise the whole body (may be empty)
};

enum class SpipeNetCode {
  kOk,           // the answer came whole
  kUnreachable,  // no connection, a time-out, the line broke, or an abort cut it short
  kPinMismatch,  // the server did not show the pinned key: nothing was sent
  kStopped,      // this side stopped reading the answer body
  kFail,         // anything else
};

struct SpipeOutcome {
  SpipeNetCode code = SpipeNetCode::kFail;
  long nStatus = 0;            // 0: no answer came
  uint64_t nAnswerBytes = 0;   // body bytes received
  // The request went out on a kept connection that broke before a byte of an answer came.
  bool bKeptConnectionBroke = false;
  std::string sLocalIp;        // the connection's local address, when known
};

// The network object's transport state (qvNET_Create / qvNET_Release).
KstStatus spipe_NetStart(QvNet* net);
void spipe_NetEnd(QvNet* net);

// Null when it cannot be made.
SpipeConn* spipe_ConnCreate(QvNet* net);
void spipe_ConnRelease(SpipeConn* conn);  // null is allowed
// Ends the running request at once (it gives kUnreachable); any thread. The pipe's bAbort
// keeps later requests from starting until the next exchange is posted.
void spipe_ConnWake(SpipeConn* conn);

// Runs the request on the pipe's connection state (one at a time). A streamed body is read
// from t->up until it is closed; the answer goes through spipe_OnStatus, spipe_OnHeader and
// spipe_OnBody.
SpipeOutcome spipe_Post(QvSpipe* pipe, const SpipeRequest& req, SpipeTransfer* t);
