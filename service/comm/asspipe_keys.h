// The agent's key material: the key pair made at the first start of a new installation (the
// private key only ever stored protected), the server's public key taken from "srpubkey.bin",
// their registry values under ASSPIPE_AGENT_KEY, the "AgentPubKey" package, and the answer to
// the pipe's request for the server key. Calls come from the start-up thread, the pipe's
// thread and the incoming-package handling; the registry serialises them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

constexpr const wchar_t* ASSPIPE_AGENT_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* ASSPIPE_SECKEY_FILE = L"agseckey.bin";
constexpr const wchar_t* ASSPIPE_PUBKEY_FILE = L"agpubkey.bin";
constexpr const wchar_t* ASSPIPE_SERVER_KEY_FILE = L"srpubkey.bin";
constexpr int ASSPIPE_KEY_ATTEMPTS = 10;
constexpr int ASSPIPE_ENTROPY_SAMPLES = 500;

// First start: makes the key pair, writes the protected private key to "agseckey.bin" (owner
// only) and all three keys with their sizes to the registry. The machine key that protects it
// is "machine.key" in the agent directory unless KST_MACHINE_KEY_FILE names another.
// 0, or a negative code (nothing is written to the registry then).
KstStatus asspipe_GenerateKeys();

// Puts an "AgentPubKey" package ("Props.ini" = FullProps.ini, "agpubkey.bin") at the head of
// the send queue, rewriting "agpubkey.bin" from the registry, and notes in the registry that
// the registration is pending until the server takes the key. 0 or a negative code.
KstStatus asspipe_QueueAgentPubKey();

// "RegistrationPending" under ASSPIPE_AGENT_KEY: 1 from the queuing of the public key until an
// exchange that carried it went through, so that a registration that never got through (a stop
// before the first contact, an outage, a refused token) is made again at a later start.
constexpr const wchar_t* ASSPIPE_REGISTRATION_PENDING = L"RegistrationPending";
bool asspipe_IsRegistrationPending();
KstStatus asspipe_SetRegistrationPending(bool bPending);
// At a start of a known agent: queues the public key again when its registration is pending.
// 0 (also when nothing was pending) or a negative code.
KstStatus asspipe_ResumeRegistration();

// The stored server key into buffer: at most min(stored size, *size) bytes; *size = bytes
// copied. 0, or KST_E_FAIL (buffer and *size then untouched).
KstStatus asspipe_GetServerPubKey(uint8_t* buffer, uint32_t* size);

// Reads a key value the way start-up does: the 32-bit size value, then the binary value into
// room of that size plus 1. KST_E_NOT_FOUND (*out empty, *bytesRead 0) when the size value is
// missing, KST_E_FAIL when the key value is missing or larger than its size says.
KstStatus asspipe_ReadKeyValue(const wchar_t* sizeName, const wchar_t* valueName,
                               std::vector<uint8_t>* out, uint32_t* bytesRead);
// The agent's private key for the pipe: the stored value unprotected (a value from an earlier
// installation without protection is used as it stands). Never logged.
KstStatus asspipe_UnprotectAgentKey(const std::vector<uint8_t>& stored, std::vector<uint8_t>* bare);
