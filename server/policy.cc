/*
 * Keeps policy values on disk as profile files and gathers them again for one agent. An edit
 * checks its names, reads the whole part, changes it in memory and passes it to WritePart, which
 * stores the part and its list under a fresh number from DIR/policy.version. Nothing is cached
 * between calls, so the files are the state the functions share. The reading side lays the agent's
 * part over the common one and reports the larger of the two version numbers.
 */
#include "server/policy.h"

#include <algorithm>
#include <cstdlib>

#include "platform/file.h"
#include "server/ini.h"

namespace {

// An empty guid selects the common part. PartName and PartId branch on the same test, so folder,
// file name and PolicyID agree as long as the three get the same guid.
std::string PartDir(const std::string& dir, const std::string& guid) {
  return guid.empty() ? dir + "/repository/Policy" : dir + "/agents/" + guid + "/Policy";
}
std::string PartName(const std::string& guid) { return guid.empty() ? "plcy0000.ini" : "plcy0001.ini"; }
const char* PartId(const std::string& guid) { return guid.empty() ? SRV_POLICY_ALL_ID : SRV_POLICY_AGENT_ID; }

SrvIni ReadIni(const std::string& path) {
  std::string text;
  // Dropping the status lets the first edit of a part take the same path as later ones: it starts
  // from empty text.
  kst_ignore(pfile_ReadAll(path, &text), "a missing file is an empty policy");
  return srv_ParseIni(text);
}

// Text without leading digits gives 0, and parsing stops at the first other character, so the line
// break that NextVersion stores does no harm.
uint64_t Number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// The next version of the server's one counter.
KstStatus NextVersion(const std::string& dir, uint64_t* out) {
  std::string text;
  kst_ignore(pfile_ReadAll(dir + "/policy.version", &text), "none yet: the first version is 1");
  const uint64_t v = Number(text) + 1;
  // The counter is stored before the number is handed out. If writing the part fails later, that
  // number is used up: after "7" a failed edit takes 8 and the next one gets 9.
  if (KstStatus st = pfile_ReplaceAtomic(dir + "/policy.version", std::to_string(v) + "\n"); kst_failed(st)) return st;
  *out = v;
  return KST_OK;
}

// Writes the part (its identity section first) and its part list at a new version.
KstStatus WritePart(const std::string& dir, const std::string& guid, SrvIni part, uint64_t* version) {
  const std::string pdir = PartDir(dir, guid);
  if (kst_failed(pfile_CreateDirs(pdir))) return KST_E_FAIL;
  uint64_t v = 0;
  if (KstStatus st = NextVersion(dir, &v); kst_failed(st)) return st;
  // The identity read from the old file goes first, so that the section built below, with the new
  // version, is the one that gets written.
  part.Drop("Policy");
  SrvIni out;
  out.Set("Policy", "PolicyID", PartId(guid));
  out.Set("Policy", "Version", std::to_string(v));
  for (auto& s : part.sections)
    if (!s.keys.empty()) out.sections.push_back(s);
  SrvIni list;
  list.Set("Policy", "Path", std::string(PartId(guid)) + ":0");
  list.Set("Policy", "PolicyVersion", std::to_string(v));
  // The part goes before its list, so PPath.ini does not announce a version whose part is not yet
  // in place. The caller's version is set after both writes succeed.
  if (KstStatus st = pfile_ReplaceAtomic(pdir + "/" + PartName(guid), srv_WriteIni(out)); kst_failed(st)) return st;
  if (KstStatus st = pfile_ReplaceAtomic(pdir + "/PPath.ini", srv_WriteIni(list)); kst_failed(st)) return st;
  *version = v;
  return KST_OK;
}

bool Printable(const std::string& s) {
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and be refused as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

bool srv_PolicyNameOk(const std::string& softwareId, const std::string& section, const std::string& key) {
  // A backslash is refused because srv_PolicySection joins with it: ID "A\B" with section "."
  // would name the same section as ID "A" with section "B".
  if (softwareId.empty() || softwareId.size() > 63 || !Printable(softwareId) ||
      softwareId.find_first_of(" \\/[]=;:,") != std::string::npos)
    return false;
  if (section.empty() || section.size() > 200 || !Printable(section) || section.find_first_of("[]=;") != std::string::npos)
    return false;
  // A ";" or "[" matters only at the start of a key, where the line would look like a comment or a
  // section header; "=" is refused anywhere because it ends the key.
  if (key.empty() || key.size() > 200 || !Printable(key) || key.find('=') != std::string::npos || key[0] == ';' ||
      key[0] == '[' || key.find_first_not_of(' ') == std::string::npos)
    return false;
  return true;
}

bool srv_PolicyValueOk(const std::string& value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string srv_PolicySection(const std::string& softwareId, const std::string& section) {
  return section == "." ? softwareId : softwareId + "\\" + section;
}

KstStatus srv_PolicySet(const std::string& dir, const std::string& guid, const std::string& softwareId,
                        const std::string& section, const std::string& key, const std::string& value,
                        uint64_t* version) {
  if (!srv_PolicyNameOk(softwareId, section, key) || !srv_PolicyValueOk(value)) return KST_E_INVALID_ARG;
  SrvIni part = ReadIni(PartDir(dir, guid) + "/" + PartName(guid));
  // An existing "0" is not empty, so later edits leave a product that was switched off as it is.
  // An edit of the switch itself is exempt from the default.
  if (part.Value(softwareId, "EnforcePolicy").empty() && !(section == "." && srv_SameName(key, "EnforcePolicy")))
    part.Set(softwareId, "EnforcePolicy", "1");
  part.Set(srv_PolicySection(softwareId, section), key, value);
  return WritePart(dir, guid, std::move(part), version);
}

KstStatus srv_PolicyUnset(const std::string& dir, const std::string& guid, const std::string& softwareId,
                          const std::string& section, const std::string& key, uint64_t* version) {
  if (!srv_PolicyNameOk(softwareId, section, key)) return KST_E_INVALID_ARG;
  const std::string path = PartDir(dir, guid) + "/" + PartName(guid);
  if (!pfile_Exists(path)) return KST_E_NOT_FOUND;
  SrvIni part = ReadIni(path);
  // A value that is not there returns before WritePart, so the counter stays put. Removing a
  // product's other values leaves its EnforcePolicy key in place.
  if (!part.Unset(srv_PolicySection(softwareId, section), key)) return KST_E_NOT_FOUND;
  return WritePart(dir, guid, std::move(part), version);
}

std::string srv_PolicyShow(const std::string& dir, const std::string& guid) {
  SrvIni all = ReadIni(PartDir(dir, "") + "/plcy0000.ini");
  uint64_t v = Number(ReadIni(PartDir(dir, "") + "/PPath.ini").Value("Policy", "PolicyVersion"));
  if (!guid.empty()) {
    SrvIni own = ReadIni(PartDir(dir, guid) + "/plcy0001.ini");
    for (const auto& s : own.sections)
      if (!srv_SameName(s.sName, "Policy"))
        for (const auto& [k, val] : s.keys) all.Set(s.sName, k, val);
    // Both parts draw from one counter, so the larger number belongs to the latest edit of either:
    // common 3 and own 2 show 3.
    v = std::max(v, Number(ReadIni(PartDir(dir, guid) + "/PPath.ini").Value("Policy", "PolicyVersion")));
  }
  all.Drop("Policy");
  return "; policy version " + std::to_string(v) + (guid.empty() ? " (all agents)" : " (agent " + guid + ")") +
         "\r\n" + srv_WriteIni(all);
}

KstStatus srv_PolicyInit(const std::string& dir, const std::string& id) {
  // Starts from an empty part instead of reading the stored one, so values already in the common
  // part are replaced.
  SrvIni part;
  part.Set(id, "EnforcePolicy", "1");
  part.Set(id + "\\General", "PropsRefreshInterval", "7200");
  part.Set(id + "\\Network", "CheckNetworkMessageInterval", "3600");
  part.Set(id + "\\Network", "bEnableAgentPing", "0");
  uint64_t v = 0;
  return WritePart(dir, "", std::move(part), &v);
}

KstStatus srv_PolicyFilesFor(const std::string& dir, const std::string& guid,
                             std::vector<std::pair<std::string, std::string>>* files) {
  files->clear();
  const std::string allDir = PartDir(dir, ""), ownDir = PartDir(dir, guid);
  const bool allList = pfile_Exists(allDir + "/PPath.ini"), ownList = pfile_Exists(ownDir + "/PPath.ini");
  if (!allList && !ownList) return KST_OK;
  std::string path;
  uint64_t v = 0;
  if (pfile_Exists(allDir + "/plcy0000.ini")) {
    files->emplace_back("Policy/plcy0000.ini", allDir + "/plcy0000.ini");
    path = std::string(SRV_POLICY_ALL_ID) + ":0";
    v = Number(ReadIni(allDir + "/PPath.ini").Value("Policy", "PolicyVersion"));
  }
  if (pfile_Exists(ownDir + "/plcy0001.ini")) {
    files->emplace_back("Policy/plcy0001.ini", ownDir + "/plcy0001.ini");
    // With both parts present this gives "All:0;Agent:0"; with the agent's part alone there is no
    // leading ";".
    path += (path.empty() ? "" : ";") + std::string(SRV_POLICY_AGENT_ID) + ":0";
    v = std::max(v, Number(ReadIni(ownDir + "/PPath.ini").Value("Policy", "PolicyVersion")));
  }
  // The list both parts share, beside the agent's files (its folder exists once it enrolled).
  SrvIni list;
  list.Set("Policy", "Path", path);
  list.Set("Policy", "PolicyVersion", std::to_string(v));
  const std::string sendDir = dir + "/agents/" + guid;
  if (kst_failed(pfile_CreateDirs(sendDir))) return KST_E_FAIL;
  // The combined list has its own file name on disk, so the agent's Policy/PPath.ini, which holds
  // the version of its own part, is not overwritten.
  if (KstStatus st = pfile_ReplaceAtomic(sendDir + "/PPath.sent.ini", srv_WriteIni(list)); kst_failed(st)) return st;
  files->emplace_back("Policy/PPath.ini", sendDir + "/PPath.sent.ini");
  return KST_OK;
}
