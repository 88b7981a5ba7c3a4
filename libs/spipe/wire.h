// The exchange's wire protocol, shared by the pipe and the reference server: request paths,
// header names, HTTP statuses and the framing of the server's answer (docs/exchange.md).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

constexpr const char* SPW_PATH_EXCHANGE = "/kst/v1/exchange";  // POST: agent package or empty
constexpr const char* SPW_PATH_ACK = "/kst/v1/ack";            // POST: what the agent took

// The package an agent with nothing to send posts instead: signed, so it proves the agent.
constexpr const char* SPW_TYPE_POLL = "AgentPoll";
// The answer's token that the acknowledgement must carry (so only the receiver can ack).
constexpr const char* SPW_HDR_ACK_TOKEN = "X-Kst-Ack-Token";

constexpr const char* SPW_HDR_AGENT = "X-Kst-Agent";        // the agent GUID
constexpr const char* SPW_HDR_AGENT_KEY = "X-Kst-Agent-Key";  // base64 of the agent's DER key
constexpr const char* SPW_HDR_TOKEN = "X-Kst-Enrolment-Token";
constexpr const char* SPW_HDR_REASON = "X-Kst-Reason";      // why a request was refused

// Answer statuses of the exchange and their results at the agent.
constexpr long SPW_HTTP_OK = 200;         // the answer body holds the server's packages
constexpr long SPW_HTTP_IDENTITY = 401;   // agent proof refused       -> 0x80120003
constexpr long SPW_HTTP_REFUSED = 422;    // the agent package refused -> 0x80120002
constexpr long SPW_HTTP_TOO_LARGE = 413;  // over the server's bound   -> 0x80120002
KstStatus spw_ResultOfHttpStatus(long status);

// The answer body is a sequence of frames, ended by the end of the body:
//   frame = id u64 (nonzero, little-endian) | package
constexpr size_t SPW_ID_BYTES = 8;
void spw_PutId(uint64_t id, uint8_t out[SPW_ID_BYTES]);
uint64_t spw_GetId(const uint8_t in[SPW_ID_BYTES]);

// The acknowledgement body: one line "<id> <0|1>\n" per received frame, 1 = accepted.
struct SpwAck {
  uint64_t nId = 0;
  bool bAccepted = false;
};
std::string spw_FormatAck(const std::vector<SpwAck>& acks);
// KST_E_CORRUPT for anything but well-formed lines (at most maxLines of them).
KstStatus spw_ParseAck(std::string_view text, size_t maxLines, std::vector<SpwAck>* out);

// Base64 (standard alphabet, padded) for headers and the key pin.
std::string spw_Base64(const uint8_t* data, size_t n);
bool spw_Unbase64(std::string_view text, std::vector<uint8_t>* out);
// libcurl's pin of a DER SubjectPublicKeyInfo: "sha256//" + base64(SHA-256(der)).
std::string spw_PinOfKey(const uint8_t* der, size_t n);
// The DER SubjectPublicKeyInfo of a DER X.509 certificate, byte for byte as the certificate
// holds it (so its pin is the server key's). False for anything that is not such a
// certificate; *spki is then untouched.
bool spw_KeyOfCertificate(const uint8_t* der, size_t n, std::vector<uint8_t>* spki);

// GUID form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case): the only
// agent names the server turns into paths.
bool spw_IsGuid(std::string_view s);
