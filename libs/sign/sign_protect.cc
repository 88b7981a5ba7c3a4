// Protection of the private key buffer at rest: AES-256-GCM under a per-machine key file,
// behind an 8-byte header ("KSPK", version, zeros) that tells it from a bare DER key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libs/sign/sign_internal.h"
#include "platform/file.h"

namespace {

constexpr unsigned char kMagic[4] = {'K', 'S', 'P', 'K'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeader = 8, kNonce = 12, kTag = 16;
constexpr size_t kMachineKeyBytes = 32;
constexpr size_t kMaxMachineKeyFile = 4096;
constexpr const char* kLabel = "kestrane machine key v1";
// Where the key file's folder ends: on Windows a backslash ends it as well as "/".
#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

std::string MachineKeyPath(const QrvSignSession* session) {
  const char* env = std::getenv("KST_MACHINE_KEY_FILE");
  if (env && *env) return env;
  if (session->sStateDir.empty()) return {};
  return session->sStateDir + "/machine.key";
}

// The key file must be readable by its owner only: anything else would let another account
// open every protected key on the machine.
bool IsPrivateFile(const std::string& path) {
  uint32_t mode = 0;
  if (pfile_KindOf(path, true) != PFileKind::File || pfile_GetMode(path, &mode) != KST_OK) return false;
  return (mode & 077) == 0;
}

// Creates the key file once: written under a temporary name with mode 0600, then linked to
// its name, which fails when another process got there first (its file is then used).
KstStatus CreateMachineKey(const std::string& path) {
  unsigned char key[kMachineKeyBytes];
  if (kst_failed(qrvsign_RandomBytes(key, sizeof key))) return KST_E_FAIL;
  unsigned char tag[8];
  if (kst_failed(qrvsign_RandomBytes(tag, sizeof tag))) return KST_E_FAIL;
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", tag[i]);
  std::string tmp = path + "." + hex + ".tmp";
  if (auto slash = path.find_last_of(kSeparators); slash != std::string::npos && slash > 0)
    kst_ignore(pfile_CreateDirs(path.substr(0, slash)), "a missing folder shows as the open below failing");
  KstStatus st = KST_E_FAIL;
  {
    PFilePtr f;
    if (pfile_Open(tmp, PFILE_OPEN_CREATE_NEW | PFILE_OPEN_PRIVATE, &f) == KST_OK &&
        pfile_Write(f.get(), key, sizeof key) == KST_OK && pfile_Close(&f) == KST_OK)
      st = KST_OK;
  }
  sign_Wipe(key, sizeof key);
  if (st == KST_OK && pfile_HardLink(tmp, path) != KST_OK && !pfile_Exists(path)) st = KST_E_FAIL;
  kst_ignore(pfile_Delete(tmp), "the temporary name goes as far as it can");
  return st;
}

// The AES key derived from the machine key file; create makes the file when it is missing.
KstStatus LoadMachineKey(const QrvSignSession* session, bool create, unsigned char out[32]) {
  std::string path = MachineKeyPath(session);
  if (path.empty()) return KST_E_NOT_FOUND;
  if (!pfile_Exists(path)) {
    if (!create) return KST_E_NOT_FOUND;
    KstStatus st = CreateMachineKey(path);
    if (kst_failed(st)) return st;
  }
  if (!IsPrivateFile(path)) return KST_E_ACCESS_DENIED;
  std::string data;
  if (!sign_ReadSmallFile(path, kMaxMachineKeyFile, &data)) return KST_E_FAIL;
  KstStatus st = data.size() >= kMachineKeyBytes ? KST_OK : KST_E_CORRUPT;
  if (st == KST_OK && !sign_LabelledDigest(kLabel, data, out)) st = KST_E_FAIL;
  sign_Wipe(data.data(), data.size());
  return st;
}

}  // namespace

bool qrvsign_IsProtectedKeyBuffer(const uint8_t* buffer, uint32_t size) {
  return buffer && size >= sizeof kMagic && std::memcmp(buffer, kMagic, sizeof kMagic) == 0;
}

KstStatus qrvsign_ProtectPrivateKeyBuffer(QrvSignSession* session, const uint8_t* key,
                                          uint32_t size, std::vector<uint8_t>* out) {
  if (!session || !key || !size || !out) return KST_E_INVALID_ARG;
  unsigned char aes[32];
  KstStatus st = LoadMachineKey(session, true, aes);
  if (kst_failed(st)) return st;
  std::vector<uint8_t> sealed(kHeader + kNonce + size + kTag, 0);
  std::memcpy(sealed.data(), kMagic, sizeof kMagic);
  sealed[4] = kVersion;
  unsigned char* nonce = sealed.data() + kHeader;
  unsigned char* body = nonce + kNonce;
  bool ok = kst_succeeded(qrvsign_RandomBytes(nonce, kNonce)) &&
            sign_AesGcmSeal(aes, nonce, sealed.data(), kHeader, key, size, body, body + size);
  sign_Wipe(aes, sizeof aes);
  if (!ok) return KST_E_FAIL;
  out->swap(sealed);
  return KST_OK;
}

KstStatus qrvsign_UnprotectPrivateKeyBuffer(QrvSignSession* session, const uint8_t* buffer,
                                            uint32_t size, std::vector<uint8_t>* out,
                                            bool* wasProtected) {
  if (!session || !buffer || !size || !out) return KST_E_INVALID_ARG;
  if (!qrvsign_IsProtectedKeyBuffer(buffer, size)) {
    out->assign(buffer, buffer + size);
    if (wasProtected) *wasProtected = false;
    return KST_OK;
  }
  if (size < kHeader + kNonce + kTag + 1 || buffer[4] != kVersion || buffer[5] || buffer[6] ||
      buffer[7])
    return KST_E_CORRUPT;
  unsigned char aes[32];
  KstStatus st = LoadMachineKey(session, false, aes);
  if (kst_failed(st)) return st;
  size_t bodyLen = size - kHeader - kNonce - kTag;
  const uint8_t* nonce = buffer + kHeader;
  const uint8_t* body = nonce + kNonce;
  std::vector<uint8_t> plain(bodyLen);
  bool ok = sign_AesGcmOpen(aes, nonce, buffer, kHeader, body, bodyLen, body + bodyLen, plain.data());
  sign_Wipe(aes, sizeof aes);
  if (!ok) {
    sign_Wipe(plain.data(), plain.size());
    return KST_E_CORRUPT;
  }
  out->swap(plain);
  sign_Wipe(plain.data(), plain.size());
  if (wasProtected) *wasProtected = true;
  return KST_OK;
}
