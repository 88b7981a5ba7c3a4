// The DER forms of Ed25519 keys (RFC 8410) for a back end that holds keys as raw bytes:
// PKCS#8 PrivateKeyInfo around the 32-byte seed, SubjectPublicKeyInfo around the 32-byte
// public key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t SIGN_ED25519_KEY_BYTES = 32;

std::vector<uint8_t> sign_Ed25519PrivateDer(const uint8_t seed[SIGN_ED25519_KEY_BYTES]);
std::vector<uint8_t> sign_Ed25519PublicDer(const uint8_t pub[SIGN_ED25519_KEY_BYTES]);
// False unless the whole buffer is one Ed25519 key of that kind. The private form may carry
// the optional attributes and public key of a version 2 key (RFC 5958); they are skipped.
bool sign_ParseEd25519PrivateDer(const uint8_t* der, size_t n, uint8_t seed[SIGN_ED25519_KEY_BYTES]);
bool sign_ParseEd25519PublicDer(const uint8_t* der, size_t n, uint8_t pub[SIGN_ED25519_KEY_BYTES]);
