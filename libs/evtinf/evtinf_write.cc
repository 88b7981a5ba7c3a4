// The event file writer: name, keys, checksum, rename.
#include "libs/evtinf/evtinf.h"

#include <chrono>
#include <cwchar>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/machine.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace {

constexpr uint32_t kFactRoom = 260;

std::wstring Fact(int32_t (*get)(wchar_t*, uint32_t)) {
  wchar_t buf[kFactRoom] = {};
  if (get(buf, kFactRoom) < 0) return {};
  return buf;
}

std::wstring Decimal(int32_t n) { return std::to_wstring(n); }

// The mutex for one scope: owned once waited for, released and closed at the end.
class MutexScope {
 public:
  explicit MutexScope(SyncObject* m) : m_(m) {}
  bool Take() {
    if (!m_) return true;  // a writer without the mutex
    m_bOwned = sync_Wait(m_, EVTINF_MUTEX_WAIT_MS) == SYNC_WAIT_OBJECT_0;
    return m_bOwned;
  }
  void Release() {
    if (m_bOwned) kst_ignore(sync_ReleaseMutex(m_), "owned by this thread: cannot fail");
    m_bOwned = false;
  }
  ~MutexScope() { Release(); }

 private:
  SyncObject* m_;
  bool m_bOwned = false;
};

// The path with its last three characters replaced by `ext`.
std::string WithExtension(const std::string& tmp, const std::wstring& ext) {
  return tmp.substr(0, tmp.size() - 3) + text_WideToUtf8(ext);
}

bool NameTaken(const std::string& tmp) {
  for (const wchar_t* ext : {L"evt", L"tef"})
    if (pfile_KindOf(WithExtension(tmp, ext), false) != PFileKind::None) return true;
  return false;
}

// Reserves a temporary name "qrv<hex>.tmp" (created empty, so no other writer takes it) whose
// event names are both free: the numbers are tried once each from a point that differs from
// call to call, so a folder full of waiting events costs one pass, never a draw per name.
KstStatus ChooseName(const std::string& dir, uint32_t nFirst, std::string* tmp, PFilePtr* file) {
  const uint32_t start =
      nFirst ? nFirst - 1
             : static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                     reinterpret_cast<uintptr_t>(tmp));
  for (uint32_t i = 0; i < 0xFFFFu; ++i) {
    const uint32_t n = (start + i) % 0xFFFFu + 1;  // 1..0xFFFF
    if (kst_failed(pfile_MakeTempName(dir, "qrv", n, tmp))) break;
    if (NameTaken(*tmp)) continue;
    const KstStatus st = pfile_Open(*tmp, PFILE_OPEN_CREATE_NEW | PFILE_OPEN_PRIVATE, file);
    if (kst_succeeded(st)) return KST_OK;
    if (st != KST_E_EXISTS) break;
  }
  tmp->clear();
  return KST_E_FAIL;
}

struct Key {
  const wchar_t* section;
  const wchar_t* key;
  std::wstring value;
};

std::vector<Key> Keys(const EvtInfEvent& e) {
  std::tm utc{}, local{};
  const std::wstring gmt = pclock_ToUtc(e.tNow, &utc) ? evtinf_FormatTime(utc) : std::wstring();
  const std::wstring loc = pclock_ToLocal(e.tNow, &local) ? evtinf_FormatTime(local) : std::wstring();
  const std::wstring id = Decimal(e.nEventId);
  std::vector<Key> k = {
      {L"General", L"AppID", L"13"},
      {L"General", L"EventID", id},
      {L"General", L"AgentGUID", e.sAgentGuid},
      {L"QRVStandardMIB", L"SoftwareName", L"Kst Agent"},
      {L"QRVStandardMIB", L"SoftwareVersion", e.sSoftwareVersion},
      {L"QRVStandardMIB", L"GMTTime", gmt},
      {L"QRVStandardMIB", L"LocalTime", loc},
      {L"QRVStandardMIB", L"LongDescript", e.pszDescription},
      {L"QRVStandardMIB", L"Resolution", L""},
      {L"QRVStandardMIB", L"Severity", Decimal(e.nSeverity)},
      {L"QRVStandardMIB", L"ShortDescript", e.pszDescription},
      {L"QRVStandardMIB", L"ComputerName", Fact(qrvmcomn_get_computer_name)},
      {L"QRVStandardMIB", L"SourceIP", Fact(qrvmcomn_get_ip_addr)},
      {L"QRVStandardMIB", L"SourceMAC", Fact(qrvmcomn_get_net_addr)},
  };
  for (const wchar_t* n : {L"SourceSeg", L"TargetComputerName", L"TargetIP", L"TargetMAC", L"TargetURL"})
    k.push_back({L"QRVStandardMIB", n, L""});
  k.push_back({L"HWNStandardMIB", L"MessageID", id});
  for (const wchar_t* n : {L"EngineVersion", L"DatVersion", L"EngineStatus", L"VirusName", L"VirusType", L"FileName"})
    k.push_back({L"HWNStandardMIB", n, L""});
  k.push_back({L"HWNStandardMIB", L"UserName", Fact(qrvmcomn_get_user_name)});
  k.push_back({L"HWNStandardMIB", L"OSName", Fact(qrvmcomn_get_os_type)});
  for (const wchar_t* n : {L"ProcessorSerial", L"TaskName", L"NumVirusFound", L"NumVirusCleaned", L"NumVirusDeleted",
                           L"NumVirusQuarantined", L"ODSReturnCode", L"MailFromName", L"MailToName", L"MailCCName",
                           L"MailSubjectLine", L"MailIdentifierInfo", L"LanguageCode", L"ClientComputer",
                           L"ClientID", L"AccessProcessName", L"EventIDString", L"Info"})
    k.push_back({L"HWNStandardMIB", n, L""});
  k.push_back({L"AppStandardMIB", L"ApplicationID", L"13"});
  k.push_back({L"AppStandardMIB", L"MessageID", id});
  k.push_back({L"AppStandardMIB", L"Parameters", e.pszParameters});
  k.push_back({L"AppStandardMIB", L"MessageBody", L""});
  return k;
}

// The file's bytes as the profile writer makes them, key by key in the order of the table.
KstStatus BuildBytes(const EvtInfEvent& e, std::string* bytes) {
  bytes->clear();
  const std::vector<Key> keys = Keys(e);
  std::vector<ProfileEntry> entries;
  entries.reserve(keys.size());
  for (const Key& k : keys) entries.push_back({k.section, k.key, k.value.c_str()});
  return qrvmcomn_WriteProfileStringsInBytes(bytes, entries.data(), entries.size()) < 0 ? KST_E_FAIL : KST_OK;
}

// The checksum of the finished bytes, as the key "CRC" of [General].
KstStatus AddChecksum(std::string* bytes) {
  uint32_t crc = 0;
  if (kst_failed(qrvmcomn_CrcBuffer(bytes->data(), bytes->size(), &crc))) return KST_E_FAIL;
  const std::wstring text = std::to_wstring(crc);  // "%u"
  return qrvmcomn_WriteProfileStringInBytes(bytes, L"General", L"CRC", text.c_str()) < 0 ? KST_E_FAIL : KST_OK;
}

}  // namespace

std::wstring evtinf_FormatTime(const std::tm& t) {
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%4d %2d %2d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

KstStatus evtinf_WriteEventFile(const EvtInfEvent& e, std::wstring* outPath) {
  if (outPath) outPath->clear();
  if (!e.pszDescription || !e.pszParameters || e.sDir.empty() || e.sExtension.size() != 3) return KST_E_FAIL;
  SyncHandle mutex;
  const KstStatus ms = sync_CreateNamedMutex(EVTINF_MUTEX_NAME, false, &mutex);
  if (kst_failed(ms) && (e.bMutexRequired || ms != KST_E_ACCESS_DENIED)) return KST_E_FAIL;
  const std::string dir = text_WideToUtf8(e.sDir);
  if (kst_failed(pfile_CreateDirs(dir))) return KST_E_FAIL;

  MutexScope lock(mutex.get());
  std::string tmp;
  PFilePtr file;
  if (!lock.Take() || kst_failed(ChooseName(dir, e.nFirstNumber, &tmp, &file))) return KST_E_FAIL;
  lock.Release();

  // Written whole through the descriptor that reserved the name, so nothing put at the name
  // meanwhile is written through; flushed to disk as every profile file is (the rename keeps
  // it whole, docs/profile-files.md).
  std::string bytes;
  KstStatus st = BuildBytes(e, &bytes);
  if (kst_succeeded(st)) st = AddChecksum(&bytes);
  if (kst_succeeded(st)) st = pfile_Write(file.get(), bytes.data(), bytes.size());
  if (kst_succeeded(st)) st = pfile_Close(&file);
  file.reset();
  const std::string final = WithExtension(tmp, e.sExtension);
  if (kst_succeeded(st)) {
    // A file put in the way since the name was drawn (by a writer without the mutex) keeps it.
    if (!lock.Take() || kst_failed(pfile_Move(tmp, final, false))) st = KST_E_FAIL;
    lock.Release();
  }
  if (kst_failed(st)) {
    kst_ignore(pfile_Delete(tmp), "our own temporary file; a leftover is never collected");
    return KST_E_FAIL;
  }
  if (outPath) *outPath = text_Utf8ToWide(final);
  return KST_OK;
}
