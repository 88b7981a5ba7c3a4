// Work queue, network object and pipe set-up.
#include "service/comm/asspipe_pipe.h"

#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/workqueue.h"
#include "libs/spipe/spipe.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_incoming.h"
#include "service/comm/asspipe_keys.h"

namespace {

constexpr const wchar_t* kMod = L"kstsvc";
// With the terminating zero that SetText adds, a GUID option is at most 1000 bytes long.
constexpr size_t kMaxGuidBytes = 999;

// The length passed includes the terminating zero, so an empty text still goes to the pipe as one
// byte.
KstStatus SetText(QvSpipe* pipe, uint32_t option, const std::string& text) {
  return qvSPIPE_SetOption(pipe, option, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// One failure of the set-up: its text (when it has one), message 0x57, the pipe let go.
KstStatus Fail(QvSpipe* pipe) {
  comm_Error(0x57);
  // The handle in the service core is cleared together with the release, so neither the shut-down
  // nor asspipe_SetAgentGuid can reach a pipe that is gone.
  kst_ignore(qvSPIPE_Release(pipe), "the set-up failed already; the pipe is let go either way");
  *comm_Ctx().phSpipe = nullptr;
  return KST_E_FAIL;
}

// A missing, unreadable or empty file gives an empty text, and callers treat these alike. The text
// ends at the first zero byte ("ab", zero, "cd" gives "ab"); without one, find gives npos and
// substr keeps everything.
std::string ReadText(const std::wstring& path) {
  std::string text;
  if (kst_failed(pfile_ReadAll(text_WideToUtf8(path), &text))) return {};
  return text.substr(0, text.find('\0'));
}

}  // namespace

KstStatus agent_CreateWorkQueue() {
  QVWQHANDLE q = nullptr;
  if (kst_failed(qvWQ_Create(&q))) return KST_E_FAIL;
  // The thread count is set before the start, and the handle is published only once the queue
  // runs; a failure therefore leaves phWorkQueue as it was.
  if (kst_failed(qvWQ_SetOption(q, QVWQ_OPT_THREADS, 3, 0)) || kst_failed(qvWQ_Start(q))) {
    kst_ignore(qvWQ_Release(q), "clean-up of a failed start");
    return KST_E_FAIL;
  }
  *comm_Ctx().phWorkQueue = q;
  return KST_OK;
}

// Needs agent_CreateWorkQueue to have succeeded, since the network object is built on the handle
// it stored.
KstStatus agent_CreateNet() {
  QvNet* net = nullptr;
  if (kst_failed(qvNET_Create(&net, *comm_Ctx().phWorkQueue))) {
    comm_Error(0x56);
    return KST_E_FAIL;
  }
  *comm_Ctx().phNet = net;
  return KST_OK;
}

// Runs after agent_CreateWorkQueue and agent_CreateNet, whose handles it reads, and after the keys
// are in the registry. The pipe is published in phSpipe before its options are set, so every later
// failure must return through Fail, which takes it back.
KstStatus asspipe_Init() {
  const CommContext& c = comm_Ctx();
  QvSpipe* pipe = nullptr;
  const std::string archive = text_WideToUtf8(comm_AgentPath(L"AgArchv"));
  // Here no pipe exists yet, so the failure reports 0x57 itself instead of calling Fail.
  if (kst_failed(qvSPIPE_Init(static_cast<QvNet*>(*c.phNet), *c.phWorkQueue, archive.c_str(), &pipe))) {
    comm_Error(0x57);
    return KST_E_FAIL;
  }
  *c.phSpipe = pipe;

  const std::wstring sitePath = comm_AgentPath(L"SiteInfo.ini");
  const std::string site = ReadText(sitePath);
  if (site.empty()) {
    log_errorW(kMod, L"unable to open config file: %ls", sitePath.c_str());
    return Fail(pipe);
  }
  if (kst_failed(SetText(pipe, QVSPIPE_OPT_SITE_INFO, site))) {
    log_errorW(kMod, L"unable to set spipe options");
    return Fail(pipe);
  }
  // The network settings (proxy, its bypass list, the time-out) hold from the first contact,
  // not only after a reload; without Agent.ini the pipe's defaults hold.
  const std::string config = ReadText(comm_AgentPath(L"Agent.ini"));
  if (!config.empty() && kst_failed(SetText(pipe, QVSPIPE_OPT_AGENT_CONFIG, config)))
    log_errorW(kMod, L"unable to set the network settings of Agent.ini; the defaults hold");
  // These options take a pointer as it stands, not a text, hence the length 0. The pipe is its own
  // callback context.
  if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_CALLBACK,
                                   reinterpret_cast<const void*>(&asspipe_Callback), 0)) ||
      kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_CONTEXT, pipe, 0)) ||
      kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_HTTP_LISTENER, *c.phHttpServer, 0)))
    return Fail(pipe);
  std::string guid = StandardUtoA(c.pfnAgentGuid());
  if (guid.size() > kMaxGuidBytes) guid.resize(kMaxGuidBytes);
  if (kst_failed(SetText(pipe, QVSPIPE_OPT_AGENT_GUID, guid))) {
    log_errorW(kMod, L"unable to set GUID");
    return Fail(pipe);
  }

  {
    // Opened only to give a missing key its own log text; asspipe_ReadKeyValue would report it no
    // differently from a missing size value. The block ends the handle's life before the values
    // are read.
    RegKey key;
    if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) {
      log_errorW(kMod, L"key values are not found in the registry");
      return Fail(pipe);
    }
  }
  std::vector<uint8_t> stored, bare;
  uint32_t read = 0;
  KstStatus st = asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &stored, &read);
  if (kst_failed(st)) {
    if (st == KST_E_NOT_FOUND)
      log_errorW(kMod, L"error reading sec key buff size from registry: bytes read: %d", 0);
    else
      log_errorW(kMod, L"error reading sec key buff from registry: bytes read: %d", int(read));
    return Fail(pipe);
  }
  // The outcome is kept in a flag instead of returning at once, so that success and failure both
  // pass through the two fills below. When the key cannot be unprotected, the && keeps the pipe
  // from being given anything.
  const bool bKeyOk = kst_succeeded(asspipe_UnprotectAgentKey(stored, &bare)) &&
                      kst_succeeded(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_PRIVATE_KEY, bare.data(),
                                                      static_cast<uint32_t>(bare.size())));
  std::fill(bare.begin(), bare.end(), 0);
  std::fill(stored.begin(), stored.end(), 0);
  if (!bKeyOk) {
    log_errorW(kMod, L"unable to set private key");
    return Fail(pipe);
  }

  std::vector<uint8_t> server;
  st = asspipe_ReadKeyValue(L"ServerPubKeyBuffSize", L"ServerPublicKey", &server, &read);
  // KST_E_NOT_FOUND means that the size value is missing, so no byte of the key was read and the
  // text reports 0.
  if (st == KST_E_NOT_FOUND) {
    log_errorW(kMod, L"error reading server pub key buff size from registry: bytes read: %d", 0);
    return Fail(pipe);
  }
  if (kst_failed(st)) return Fail(pipe);
  if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_SERVER_KEY, server.data(),
                                   static_cast<uint32_t>(server.size())))) {
    log_errorW(kMod, L"unable to set public key");
    return Fail(pipe);
  }
  return KST_OK;
}

// Without a pipe there is nothing to change: asspipe_Init asks pfnAgentGuid for the GUID itself
// when it makes one. The cut to kMaxGuidBytes must match the one there. A GUID the pipe refuses,
// such as an empty one, comes back as a failure.
KstStatus asspipe_SetAgentGuid(const std::wstring& guid) {
  auto* pipe = static_cast<QvSpipe*>(*comm_Ctx().phSpipe);
  if (!pipe) return KST_OK;
  std::string g = StandardUtoA(guid);
  if (g.size() > kMaxGuidBytes) g.resize(kMaxGuidBytes);
  return SetText(pipe, QVSPIPE_OPT_AGENT_GUID, g);
}

// An unreadable or empty file leaves the pipe's present settings in force, and a refused text is
// only logged, so a reload never costs the pipe.
void asspipe_ReloadAgentConfig() {
  auto* pipe = static_cast<QvSpipe*>(*comm_Ctx().phSpipe);
  const std::string text = ReadText(comm_AgentPath(L"Agent.ini"));
  if (pipe && !text.empty() && kst_failed(SetText(pipe, QVSPIPE_OPT_AGENT_CONFIG, text)))
    log_errorW(kMod, L"unable to set spipe options");
}
