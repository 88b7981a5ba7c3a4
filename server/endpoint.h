// The server's HTTPS endpoint (libmicrohttpd over GnuTLS, 127.0.0.1 only): the exchange and
// acknowledgement requests of docs/exchange.md. Every agent package is verified before it is
// stored; a new agent registers with a signed "AgentPubKey" package (and the enrolment token
// when one is set). Requests run on the endpoint's pool of threads; Start and Stop on one
// thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "libs/spipe/package.h"
#include "server/keys.h"
#include "server/store.h"

// A test switch: answer every exchange as refused, as an identity failure, or by dropping the
// connection without an answer; kDropKept drops only an exchange that comes on a connection
// kept from an earlier request (what a server closing idle connections does to a request
// that arrives as it closes) and serves the others.
enum class SrvFailMode { kNone, kRefuse, kIdentity, kDrop, kDropKept };

struct SrvConfig {
  std::string sDir;
  uint16_t nPort = 8443;
  // The IPv4 address served: loopback unless a test gives the address of a network namespace
  // of its own.
  std::string sAddress = "127.0.0.1";
  std::string sToken;  // empty: any agent registers
  SrvFailMode eFailMode = SrvFailMode::kNone;
  SpkgLimits limits;
  std::string sLogPath;  // the log goes to standard output and, when set, is appended here
  // Connections: served by a fixed pool of event-loop threads (epoll, or poll where epoll is
  // missing: never select, so far more than FD_SETSIZE connections), at most nMaxConnections
  // in all and nPerPeer from one address; a request's headers must arrive within
  // nHeaderSeconds (a kept connection may first wait nIdleSeconds), its body within
  // nBodySeconds after them; a connection with no traffic for nIdleSeconds is closed.
  unsigned nThreads = 4;
  unsigned nMaxConnections = 8192;
  unsigned nPerPeer = 64;
  unsigned nHeaderSeconds = 20;
  unsigned nBodySeconds = 300;
  unsigned nIdleSeconds = 60;
};

struct SrvEndpoint;
// Starts serving; *out is null on failure (KST_E_FAIL, e.g. the port is taken).
KstStatus srv_StartEndpoint(const SrvConfig& config, SrvKeys* keys, SrvStore* store,
                            SrvEndpoint** out);
void srv_StopEndpoint(SrvEndpoint* ep);  // null is allowed
