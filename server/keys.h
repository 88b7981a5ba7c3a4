// The server's identity: its Ed25519 key pair and a self-signed certificate made from it (the
// agents pin the key, not the certificate). Files in the server folder: "srseckey.bin" (DER
// PKCS#8, mode 0600), "srpubkey.bin" (DER SubjectPublicKeyInfo, the file agents install),
// "server.crt" (PEM).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "libs/sign/sign.h"

struct SrvKeys {
  std::vector<uint8_t> privateDer, publicDer;
  std::string sKeyPem, sCertPem;  // for the TLS endpoint
  QrvPrivateKeyPtr priv;
  QrvPublicKeyPtr pub;
};

// Makes the three files; KST_E_EXISTS when "srseckey.bin" is already there.
KstStatus srv_CreateKeys(const std::string& dir);
KstStatus srv_LoadKeys(const std::string& dir, SrvKeys* out);
// A public key object from DER; null on failure.
QrvPublicKeyPtr srv_PublicKeyFromDer(const std::vector<uint8_t>& der);
