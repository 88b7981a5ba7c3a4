// Key generation at the first start, the public-key package and the server key look-up.
#include "service/comm/asspipe_keys.h"

#include <algorithm>
#include <cstring>

#include "common/limits.h"
#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/sign/sign.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"

namespace {

std::string AgentFile(const wchar_t* name) { return text_WideToUtf8(comm_AgentPath(name)); }

// Writes a secret so that no other account can read it at any moment: a fresh 0600 file made
// exclusively beside the target, filled, then renamed over the target.
KstStatus WritePrivateFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The path must contain a slash. The temporary file is made in the target's own folder so that
  // the final rename stays within one file system and replaces the target in one step.
  std::string dir = path.substr(0, path.find_last_of('/'));
  std::string tmp;
  if (kst_failed(pfile_MakeTempName(dir, "ags", 0, &tmp))) return KST_E_FAIL;
  // The temporary name was made 0600 and empty; TRUNCATE keeps its mode.
  PFilePtr f;
  bool ok = pfile_Open(tmp, PFILE_OPEN_TRUNCATE | PFILE_OPEN_PRIVATE, &f) == KST_OK &&
            pfile_Write(f.get(), data.data(), data.size()) == KST_OK;
  // Closing can be where a write error first shows, so its result counts too. It also has to
  // happen before the rename, while f is empty if the open failed.
  if (f && kst_failed(pfile_Close(&f))) ok = false;
  // Until this rename succeeds, an existing target keeps its old content; on failure only the
  // temporary file goes.
  if (!ok || kst_failed(pfile_Move(tmp, path, true))) {
    kst_ignore(pfile_Delete(tmp), "clean-up of a failed write");
    return KST_E_FAIL;
  }
  return KST_OK;
}

// One read of at most KST_MAX_SERVER_PUBKEY bytes; an empty file is no key.
KstStatus ReadServerKeyFile(std::vector<uint8_t>* out) {
  PFilePtr f;
  // Any failure to open counts as not found; a read error or an empty file gives KST_E_FAIL
  // instead.
  if (pfile_Open(AgentFile(ASSPIPE_SERVER_KEY_FILE), PFILE_OPEN_READ, &f) != KST_OK)
    return KST_E_NOT_FOUND;
  std::vector<uint8_t> buf(KST_MAX_SERVER_PUBKEY);
  size_t n = 0;
  // A read may return less than asked for, so it goes on until the end of the file or until the
  // buffer is full. Content beyond KST_MAX_SERVER_PUBKEY is not read.
  while (n < buf.size()) {
    size_t got = 0;
    if (kst_failed(pfile_Read(f.get(), buf.data() + n, buf.size() - n, &got))) return KST_E_FAIL;
    if (got == 0) break;
    n += got;
  }
  buf.resize(n);
  if (buf.empty()) return KST_E_FAIL;
  *out = std::move(buf);
  return KST_OK;
}

std::string_view Bytes(const std::vector<uint8_t>& v) {
  // The view owns nothing and holds only as long as the vector is neither changed nor destroyed.
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// A private key buffer made, checked and protected; KST_OK with both forms.
KstStatus MakePrivateKey(QrvSignSession* s, QrvPrivateKeyPtr* key, std::vector<uint8_t>* der) {
  QrvPrivateKey* k = nullptr;
  if (kst_failed(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k))) return KST_E_FAIL;
  // Owned from here on, so each early return below frees the key.
  QrvPrivateKeyPtr made(k);
  uint32_t n = 0;
  if (kst_failed(qrvsign_GetPrivateKeyBufferSize(s, k, &n))) return KST_E_FAIL;
  // The buffer gets one byte more than the key needs, and resize(n) drops it again.
  std::vector<uint8_t> buf(n + 1);
  if (kst_failed(qrvsign_GetPrivateKeyBuffer(s, k, buf.data(), n + 1))) return KST_E_FAIL;
  buf.resize(n);
  QrvPrivateKey* check = nullptr;
  // Reads the exported bytes back to see that they form a key. Only the success matters, so the
  // second key is destroyed at once. The outputs are set after this check, and a failed attempt
  // leaves them as they were.
  if (kst_failed(qrvsign_GetPrivateKeyFromBuffer(s, buf.data(), n, &check))) return KST_E_FAIL;
  qrvsign_DestroyPrivateKey(check);
  *key = std::move(made);
  *der = std::move(buf);
  return KST_OK;
}

}  // namespace

// Makes the key pair, seals the private half into its file, reads the server's key from disk and
// stores all three in the registry. The registry comes last, so a failure before it, such as a
// missing server key file, leaves the stored values untouched although the sealed key file may
// already be new.
KstStatus asspipe_GenerateKeys() {
  if (comm_Ctx().pfnInstallDir().empty()) return KST_E_FAIL;
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) {
    comm_Info(0x22);
    return KST_E_FAIL;
  }
  QrvSignSessionPtr session(s);
  // Sealing depends on this folder: asspipe_UnprotectAgentKey sets the same one before it opens
  // the key again.
  if (kst_failed(qrvsign_SetStateDirectory(s, text_WideToUtf8(comm_Ctx().pfnInstallDir())))) {
    comm_Info(0x22);
    return KST_E_FAIL;
  }

  QrvPrivateKeyPtr priv;
  std::vector<uint8_t> der;
  bool made = false;
  // Each round makes a new key from scratch and the first one that passes its check ends the loop.
  // Entropy is topped up only in rounds where the session reports too little.
  for (int attempt = 0; attempt < ASSPIPE_KEY_ATTEMPTS && !made; ++attempt) {
    comm_Info(0x1F);
    if (IsEnoughEntropy(s) == 0) {
      for (int i = 0; i < ASSPIPE_ENTROPY_SAMPLES; ++i) {
        int32_t xy[2] = {0, 0};
        // Entropy added is only a help: the key is made (and checked) below either way.
        if (kst_succeeded(qrvsign_RandomBytes(xy, sizeof xy)))
          kst_ignore(AddEntropyFromMouse(s, xy[0], xy[1]), "extra entropy, checked by the key's making");
      }
    }
    made = kst_succeeded(MakePrivateKey(s, &priv, &der));
    if (!made) comm_Info(0x20);
  }
  if (!made) {
    comm_Info(0x22);
    return KST_E_FAIL;
  }
  comm_Info(0x21);
  QrvPublicKey* p = nullptr;
  if (kst_failed(qrvsign_GeneratePublicKey(s, priv.get(), &p))) {
    comm_Info(0x22);
    return KST_E_FAIL;
  }
  QrvPublicKeyPtr pub(p);

  std::vector<uint8_t> sealed;
  KstStatus st = qrvsign_ProtectPrivateKeyBuffer(s, der.data(), static_cast<uint32_t>(der.size()),
                                                 &sealed);
  // The bare key is overwritten before st is looked at, so this happens when sealing failed as
  // well.
  std::fill(der.begin(), der.end(), 0);
  if (kst_failed(st)) return st;
  if (kst_failed(st = WritePrivateFile(AgentFile(ASSPIPE_SECKEY_FILE), sealed))) return st;

  uint32_t n = 0;
  if (kst_failed(st = qrvsign_GetPublicKeyBufferSize(s, p, &n))) return st;
  std::vector<uint8_t> pubBuf(n + 1);
  if (kst_failed(st = qrvsign_GetPublicKeyBuffer(s, p, pubBuf.data(), n + 1))) return st;
  pubBuf.resize(n);

  std::vector<uint8_t> serverKey;
  // The agent's own keys are of no use without the server's, so a missing or empty file ends the
  // set-up here.
  if (kst_failed(st = ReadServerKeyFile(&serverKey))) return st;

  RegKey key;
  // The key is created only when it cannot be opened; the first start finds none.
  if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key)) &&
      kst_failed(st = reg_CreateKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key)))
    return st;
  // The order of the values is that of the stored layout. A failed write is logged; the pipe's
  // set-up then finds the value missing and fails there.
  const KstStatus writes[] = {
      reg_SetDword(&key, L"SecKeyBuffSize", static_cast<uint32_t>(sealed.size())),
      reg_SetBinary(&key, L"AgentSecretKey", Bytes(sealed)),
      reg_SetDword(&key, L"PubKeyBuffSize", static_cast<uint32_t>(pubBuf.size())),
      reg_SetBinary(&key, L"AgentPublicKey", Bytes(pubBuf)),
      reg_SetDword(&key, L"ServerPubKeyBuffSize", static_cast<uint32_t>(serverKey.size())),
      reg_SetBinary(&key, L"ServerPublicKey", Bytes(serverKey))};
  // The six writes have already run, in the order of the list, since a braced list is evaluated
  // from left to right and one failure does not stop the next. This loop only looks for a failure
  // and logs the first.
  for (KstStatus w : writes)
    if (kst_failed(w)) {
      log_errorW(L"kstsvc", L"unable to store the agent's keys in the registry");
      break;
    }
  return KST_OK;
}

KstStatus asspipe_ReadKeyValue(const wchar_t* sizeName, const wchar_t* valueName,
                               std::vector<uint8_t>* out, uint32_t* bytesRead) {
  // Both outputs are reset first. A missing key or size value gives KST_E_NOT_FOUND with bytesRead
  // 0; if only the value itself cannot be read or is not binary, the result is KST_E_FAIL and
  // bytesRead already holds the stored size.
  out->clear();
  *bytesRead = 0;
  RegKey key;
  if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) return KST_E_NOT_FOUND;
  uint32_t size = 0;
  if (kst_failed(reg_GetDword(&key, sizeName, &size))) return KST_E_NOT_FOUND;
  *bytesRead = size;
  std::vector<uint8_t> buf(static_cast<size_t>(size) + 1);
  uint32_t room = size + 1, type = 0;
  if (kst_failed(reg_QueryValue(&key, valueName, &type, buf.data(), &room)) || type != REG_BINARY)
    return KST_E_FAIL;
  // The length comes from the query, not from the size value, so it can differ from bytesRead.
  buf.resize(room);
  *out = std::move(buf);
  return KST_OK;
}

KstStatus asspipe_UnprotectAgentKey(const std::vector<uint8_t>& stored, std::vector<uint8_t>* bare) {
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return KST_E_FAIL;
  QrvSignSessionPtr session(s);
  // Must be the folder that was set when the key was sealed in asspipe_GenerateKeys.
  KstStatus st = qrvsign_SetStateDirectory(s, text_WideToUtf8(comm_Ctx().pfnInstallDir()));
  if (kst_failed(st)) return st;
  return qrvsign_UnprotectPrivateKeyBuffer(s, stored.data(), static_cast<uint32_t>(stored.size()),
                                           bare, nullptr);
}

// Sends the key that is stored in the registry; it never makes one. Up to the queueing, each
// failure frees the item before returning.
KstStatus asspipe_QueueAgentPubKey() {
  if (!comm_SendQueue()) return KST_E_FAIL;
  File2SendItem* pkg = asspipe_NewFile2SendItem(L"AgentPubKey");
  if (!pkg) return KST_E_FAIL;
  std::vector<uint8_t> pub;
  {
    RegKey key;
    if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) {
      asspipe_FreeFile2SendItem(pkg);
      return KST_E_FAIL;
    }
    uint32_t size = 0;
    if (kst_failed(reg_GetDword(&key, L"PubKeyBuffSize", &size))) {
      log_errorW(L"kstsvc", L"error reading pub key buff size from registry: bytes read: %d", 0);
      asspipe_FreeFile2SendItem(pkg);
      return KST_E_FAIL;
    }
    std::string bytes;
    // The key file is written anew from the registry each time, so the two cannot drift apart. The
    // content is cut to the stored size; a size beyond the data simply gives all of it.
    if (kst_failed(reg_GetBinary(&key, L"AgentPublicKey", &bytes)) ||
        kst_failed(pfile_ReplaceAtomic(AgentFile(ASSPIPE_PUBKEY_FILE),
                                       std::string_view(bytes).substr(0, size)))) {
      qrvmcomn_TracePrintfW(L"kstsvc", L"unable to generate public key file..");
      asspipe_FreeFile2SendItem(pkg);
      return KST_E_FAIL;
    }
  }
  if (kst_failed(asspipe_AddFile(pkg, ASSPIPE_PUBKEY_FILE, comm_AgentPath(ASSPIPE_PUBKEY_FILE)))) {
    asspipe_FreeFile2SendItem(pkg);
    return KST_E_FAIL;
  }
  // The properties travel first. Without a property file yet the key alone is sent: a file
  // that is missing at send time would keep the package at the head of the queue forever.
  const std::wstring props = comm_AgentPath(L"FullProps.ini");
  if (pfile_Exists(text_WideToUtf8(props))) {
    if (kst_failed(asspipe_AddFile(pkg, L"Props.ini", props, true))) {
      asspipe_FreeFile2SendItem(pkg);
      return KST_E_FAIL;
    }
  } else
    qrvmcomn_TracePrintfW(L"kstsvc", L"no property file yet; the public key is sent alone");
  KstStatus st = asspipe_QueuePackage(pkg);  // at the head, whatever the duplicate check says
  // The flag is set only once the package is queued. If storing the flag fails, that failure is
  // returned although the package is already in the queue.
  if (kst_succeeded(st)) st = asspipe_SetRegistrationPending(true);
  return st;
}

// A missing registry key or value reads as not pending, the same as a stored 0.
bool asspipe_IsRegistrationPending() {
  RegKey key;
  uint32_t v = 0;
  return kst_succeeded(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key)) &&
         kst_succeeded(reg_GetDword(&key, ASSPIPE_REGISTRATION_PENDING, &v)) && v != 0;
}

KstStatus asspipe_SetRegistrationPending(bool bPending) {
  RegKey key;
  // Opens the key but does not create it, so this fails until asspipe_GenerateKeys has made it.
  KstStatus st = reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key);
  if (kst_failed(st)) return st;
  return reg_SetDword(&key, ASSPIPE_REGISTRATION_PENDING, bPending ? 1 : 0);
}

KstStatus asspipe_ResumeRegistration() {
  // The flag lives in the registry and so outlasts a restart, while a package that was only queued
  // in memory may not.
  if (!asspipe_IsRegistrationPending()) return KST_OK;
  qrvmcomn_TracePrintfW(L"kstsvc", L"the server has not taken the agent's key yet; registering again");
  return asspipe_QueueAgentPubKey();
}

KstStatus asspipe_GetServerPubKey(uint8_t* buffer, uint32_t* size) {
  if (!buffer || !size) return KST_E_FAIL;
  RegKey key;
  if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) return KST_E_FAIL;
  uint32_t stored = 0;
  if (kst_failed(reg_GetDword(&key, L"ServerPubKeyBuffSize", &stored))) return KST_E_FAIL;
  std::string bytes;
  if (kst_failed(reg_GetBinary(&key, L"ServerPublicKey", &bytes))) return KST_E_FAIL;
  // The smallest of the three lengths bounds the copy: 44 stored bytes and room for 64 give 44,
  // while room for 20 gives the first 20, still with KST_OK. The caller learns the copied length
  // from size.
  size_t n = std::min<size_t>({stored, *size, bytes.size()});
  std::memcpy(buffer, bytes.data(), n);
  *size = static_cast<uint32_t>(n);
  return KST_OK;
}
