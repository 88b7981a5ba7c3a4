// What the fuzz targets behind a signature share: the fixed test key, the signing of an input
// as a package body, and the writing of a package as a body, for the seeds.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/spipe/package.h"

// PKCS#8 of the Ed25519 key whose 32-byte seed is 0x01, 0x02, ..., 0x20.
inline std::string fuzz_TestKeyDer() {
  std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  for (int i = 1; i <= 32; ++i) der.push_back(static_cast<char>(i));
  return der;
}

// The test key as a private key object; aborts when it cannot be made (a broken build).
inline QrvPrivateKeyPtr fuzz_TestKey(QrvSignSession* session) {
  std::string der = fuzz_TestKeyDer();
  QrvPrivateKey* k = nullptr;
  if (kst_failed(qrvsign_GetPrivateKeyFromBuffer(session, reinterpret_cast<const uint8_t*>(der.data()),
                                                 static_cast<uint32_t>(der.size()), &k)))
    std::abort();
  return QrvPrivateKeyPtr(k);
}

// A package body signed as version 1 (the digest being the body's SHA-256): the package.
inline std::string fuzz_Sign(std::string wire, const QrvPrivateKey* key) {
  if (wire.size() >= 6) wire[4] = 1, wire[5] = 0;
  uint8_t digest[QRVSIGN_SHA256_BYTES], sig[QRVSIGN_SIGNATURE_BYTES];
  if (kst_failed(qrvsign_Sha256(wire.data(), wire.size(), digest)) ||
      kst_failed(qrvsign_Sign(key, digest, sizeof digest, sig)))
    std::abort();
  wire.append(reinterpret_cast<const char*>(sig), sizeof sig);
  return wire;
}

// The writer's package without its signature: a body for fuzz_Sign.
inline std::string fuzz_Body(const SpkgPackage* p, const QrvPrivateKey* key) {
  std::ostringstream out;
  if (kst_failed(qvSPKG_WriteToStream(p, key, out))) std::abort();
  std::string s = out.str();
  return s.substr(0, s.size() - QRVSIGN_SIGNATURE_BYTES);
}

inline void fuzz_Must(KstStatus st) {
  if (kst_failed(st)) std::abort();
}

inline void fuzz_WriteSeed(const std::filesystem::path& dir, const char* name, const std::string& data) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << data;
}
