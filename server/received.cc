/*
 * Sorts an agent's package by its type and keeps what that type calls for. Event files go to the
 * store, types the server deals with elsewhere leave no content, and an unknown type is unpacked
 * into a folder of its own. The count is raised last, so a package that could not be kept is not
 * counted.
 */
#include "server/received.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "libs/spipe/wire.h"
#include "platform/file.h"

namespace {

constexpr uint64_t kMaxEventBytes = 1u << 20;  // one event file, as the agent caps them

bool HandledHere(const std::string& type) {
  for (const char* t : {SPW_TYPE_POLL, "PropsVersion", "FullProps", "IncProps", "UpdateProps", "AgentPubKey"})
    if (type == t) return true;
  return false;
}

// Dropping everything but letters and digits keeps the type from adding a path separator or a dot:
// "Foo/../Bar" becomes "FooBar".
std::string SafeType(const std::string& type) {
  std::string s;
  for (char ch : type)
    if (std::isalnum(static_cast<unsigned char>(ch))) s += ch;
  return s.empty() || s.size() > 64 ? "Package" : s;
}

// Tells apart folders of one type that arrive in the same second.
std::string Tag() {
  uint8_t r[4];
  char h[9];
  if (kst_failed(qrvsign_RandomBytes(r, sizeof r))) return "0";
  std::snprintf(h, sizeof h, "%02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
  return h;
}

// A failure part way leaves the earlier events stored. That does no harm when the package comes
// again, because AddEvent skips the ones it already holds.
KstStatus KeepEvents(SrvStore* store, const std::string& guid, const SpkgPackage* package, int64_t now) {
  std::vector<SpkgFileEntry> files;
  if (kst_failed(qvSPKG_ListFiles(package, &files))) return KST_E_FAIL;
  for (const auto& f : files) {
    std::string data;
    if (kst_failed(qvSPKG_ReadFile(package, f.sName, kMaxEventBytes, &data)) ||
        kst_failed(store->AddEvent(guid, now, f.sName, data)))
      return KST_E_FAIL;
  }
  return KST_OK;
}

KstStatus FileAsItCame(const std::string& dir, const std::string& guid, const std::string& type,
                       const SpkgPackage* package, int64_t now) {
  std::string target = dir + "/agents/" + guid + "/received/" + std::to_string(now) + "-" + Tag() + "-" + SafeType(type);
  if (kst_failed(pfile_CreateDirs(target)) || kst_failed(qvSPKG_UnpackA(package, target + "/files", 0)))
    return KST_E_FAIL;
  std::vector<SpkgInfoEntry> infos;
  std::string text = "[Info]\r\n";
  if (kst_succeeded(qvSPKG_ListInfo(package, &infos)))
    for (const auto& i : infos) text += i.sName + "=" + i.sValue + "\r\n";
  // Written after the unpacking, so a folder with info.ini has its files.
  return pfile_ReplaceAtomic(target + "/info.ini", text);
}

}  // namespace

KstStatus srv_KeepReceived(const std::string& dir, SrvStore* store, const std::string& guid,
                           const std::string& type, const SpkgPackage* package, int64_t now) {
  KstStatus st = KST_OK;
  if (type == "Event") st = KeepEvents(store, guid, package, now);
  else if (!HandledHere(type)) st = FileAsItCame(dir, guid, type, package, now);
  if (kst_failed(st)) return st;
  return type == SPW_TYPE_POLL ? KST_OK : store->CountReceived(guid, type, now);
}
