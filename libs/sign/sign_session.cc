// Sessions, and the small helpers every back end's callers share: key files and labelled
// digests.
#include <new>

#include "libs/sign/sign_internal.h"
#include "platform/file.h"

// Creates and releases sessions, which carry the state directory, and supplies two helpers for key
// files: one reads a bounded file, the other turns its bytes into a key.
KstStatus qrvsign_CreateSignSession(QrvSignSession** out) {
  if (!out) return KST_E_INVALID_ARG;
  auto* s = new (std::nothrow) QrvSignSession;
  if (!s) return KST_E_FAIL;
  *out = s;
  return KST_OK;
}

void qrvsign_ReleaseSignSession(QrvSignSession* session) { delete session; }

// The sample is ignored; only a null session fails.
KstStatus AddEntropyFromMouse(QrvSignSession* session, int32_t, int32_t) {
  return session ? KST_OK : KST_E_INVALID_ARG;
}

KstStatus qrvsign_SetStateDirectory(QrvSignSession* session, const std::string& dir) {
  if (!session) return KST_E_INVALID_ARG;
  try {
    session->sStateDir = dir;
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
  return KST_OK;
}

// *out changes only on success. A file of exactly maxBytes is accepted, one byte more is refused.
bool sign_ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out) {
  PFilePtr f;
  if (pfile_Open(path, PFILE_OPEN_READ, &f) != KST_OK) return false;
  std::string data;
  char buf[4096];
  size_t n = 0;
  bool ok = true;
  while ((ok = pfile_Read(f.get(), buf, sizeof buf, &n) == KST_OK) && n > 0) {
    if (data.size() + n > maxBytes) {
      sign_Wipe(data.data(), data.size());
      sign_Wipe(buf, sizeof buf);
      return false;
    }
    data.append(buf, n);
  }
  sign_Wipe(buf, sizeof buf);
  if (ok) out->swap(data);
  // After the swap this wipes what *out held before; after a read error, the partial data.
  sign_Wipe(data.data(), data.size());
  return ok;
}

// Hashes the label followed by the data, so different labels draw different keys from one file.
bool sign_LabelledDigest(const char* label, const std::string& data, unsigned char out[32]) {
  QrvSha256* h = nullptr;
  if (qrvsign_Sha256Create(&h) != KST_OK) return false;
  QrvSha256Ptr owner(h);
  return qrvsign_Sha256Update(h, label, std::char_traits<char>::length(label)) == KST_OK &&
         qrvsign_Sha256Update(h, data.data(), data.size()) == KST_OK &&
         qrvsign_Sha256Final(h, out) == KST_OK;
}
