// Property copies, "RequestProps" and "PropsResponse".
#include "server/props.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// An ordered profile text: sections in file order, keys in section order, names without case.
struct Ini {
  struct Section {
    std::string sName;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections;

  Section* Find(const std::string& name) {
    for (auto& s : sections)
      if (SameName(s.sName, name)) return &s;
    return nullptr;
  }
  Section& Get(const std::string& name) {
    if (Section* s = Find(name)) return *s;
    sections.push_back({name, {}});
    return sections.back();
  }
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    Section& s = Get(section);
    for (auto& kv : s.keys)
      if (SameName(kv.first, key)) {
        kv.second = value;
        return;
      }
    s.keys.emplace_back(key, value);
  }
  void Drop(const std::string& name) {
    for (auto it = sections.begin(); it != sections.end(); ++it)
      if (SameName(it->sName, name)) {
        sections.erase(it);
        return;
      }
  }
  std::string Value(const std::string& section, const std::string& key) {
    if (Section* s = Find(section))
      for (auto& kv : s->keys)
        if (SameName(kv.first, key)) return kv.second;
    return {};
  }
};

// Text of a property file as the agent sends it: UTF-8, or UTF-16LE after a byte-order mark.
std::string AsUtf8(const std::string& data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xFE)
    return data;
  std::string out;
  for (size_t i = 2; i + 1 < data.size(); i += 2) {
    uint32_t c = static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < data.size()) {
      uint32_t lo = static_cast<unsigned char>(data[i + 2]) | (static_cast<unsigned char>(data[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Ini Parse(const std::string& raw) {
  Ini ini;
  const std::string text = AsUtf8(raw);
  Ini::Section* cur = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) continue;
      cur = &ini.Get(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (!cur || eq == std::string::npos || eq == 0) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    bool found = false;
    for (auto& kv : cur->keys)
      if (SameName(kv.first, key)) found = true;  // the first of repeated keys wins
    if (!found) cur->keys.emplace_back(key, value);
  }
  return ini;
}

std::string Write(const Ini& ini) {
  std::string out;
  for (const auto& s : ini.sections) {
    out += "[" + s.sName + "]\r\n";
    for (const auto& [k, v] : s.keys) out += k + "=" + v + "\r\n";
    out += "\r\n";
  }
  return out;
}

uint64_t ReadNumber(const std::string& path) {
  std::string text;
  if (kst_failed(pfile_ReadAll(path, &text))) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::string SetInfo(SpkgPackage* p, const char* name, const std::string& value) {
  return kst_succeeded(qvSPKG_SetInfoA(p, name, value.c_str(), static_cast<uint32_t>(value.size() + 1)))
             ? std::string()
             : std::string("cannot set ") + name;
}

// Every file of the repository, by its name relative to it ("Policy/PROD.ini").
KstStatus AddRepository(SpkgPackage* p, const std::string& repo, size_t* count) {
  std::error_code ec;
  *count = 0;
  for (fs::recursive_directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = fs::relative(it->path(), repo, ec).generic_string();
    if (ec || kst_failed(qvSPKG_AddFileA(p, rel.c_str(), it->path().string().c_str(), 0))) return KST_E_FAIL;
    ++*count;
  }
  return ec ? KST_E_FAIL : KST_OK;
}

}  // namespace

std::string srv_MergeProps(const std::string& held, const std::string& report, bool bFull) {
  Ini in = Parse(report);
  if (bFull) return Write(in);
  Ini copy = Parse(held);
  for (const auto& s : in.sections) {
    bool bDrop = false;
    for (const auto& [k, v] : s.keys)
      if (SameName(k, "##Delete##") && std::atol(v.c_str()) != 0) bDrop = true;
    if (bDrop) {
      copy.Drop(s.sName);
      continue;
    }
    copy.Get(s.sName);
    for (const auto& [k, v] : s.keys)
      if (!SameName(k, "##Delete##")) copy.Set(s.sName, k, v);
  }
  return Write(copy);
}

std::string srv_PropsVersion(const std::string& props) {
  return Parse(props).Value("PropsVersion", "Version");
}

std::string srv_PropsValue(const std::string& props, const std::string& section, const std::string& key) {
  return Parse(props).Value(section, key);
}

KstStatus srv_QueuePackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type, const SpkgPackage* package) {
  std::string outbox = dir + "/agents/" + guid + "/outbox", path;
  if (kst_failed(pfile_CreateDirs(outbox)) || kst_failed(pfile_MakeTempName(outbox, "pkg", 0, &path)))
    return KST_E_FAIL;
  uint64_t id = 0;
  if (kst_failed(qvSPKG_WriteToFile(package, keys->priv.get(), path)) ||
      kst_failed(store->Enqueue(guid, type, path, static_cast<int64_t>(std::time(nullptr)), &id))) {
    kst_ignore(pfile_Delete(path), "clean-up of a failed queueing");
    return KST_E_FAIL;
  }
  return KST_OK;
}

KstStatus srv_PublishRepository(const std::string& dir, uint64_t* version) {
  if (!pfile_IsDirectory(dir + "/" + SRV_REPOSITORY_DIR)) return KST_E_NOT_FOUND;
  const std::string path = dir + "/" + SRV_REPOSITORY_VERSION;
  const uint64_t v = ReadNumber(path) + 1;
  KstStatus st = pfile_ReplaceAtomic(path, std::to_string(v) + "\n");
  if (kst_succeeded(st)) *version = v;
  return st;
}

void srv_AfterAgentPackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type,
                           const SpkgPackage* package, const std::function<void(const std::string&)>& log) {
  const std::string agentDir = dir + "/agents/" + guid;
  const std::string propsPath = agentDir + "/" + SRV_PROPS_FILE;
  std::string held;
  kst_ignore(pfile_ReadAll(propsPath, &held), "a missing file: none held yet");

  if (type == "FullProps" || type == "IncProps" || type == "UpdateProps") {
    std::string report;
    if (kst_failed(qvSPKG_ReadFile(package, SRV_PROPS_FILE, 64u << 20, &report))) {
      log("props " + guid + " " + type + " without Props.ini");
    } else if (kst_failed(pfile_CreateDirs(agentDir)) ||
               kst_failed(pfile_ReplaceAtomic(propsPath, srv_MergeProps(held, report, type == "FullProps")))) {
      log("props " + guid + " not stored");
    } else {
      kst_ignore(pfile_ReadAll(propsPath, &held), "read back only for the log line");
      log("props " + guid + " " + type + " applied, version " + srv_PropsVersion(held));
    }
  } else if (type == "PropsVersion") {
    char buf[256];
    uint32_t n = sizeof buf;
    std::string theirs = kst_succeeded(qvSPKG_GetInfoA(package, "PropsVersion", buf, &n)) ? buf : "";
    const std::string mine = srv_PropsVersion(held);
    if (theirs != mine) {
      SpkgPackage* raw = nullptr;
      if (kst_succeeded(qvSPKG_Create(&raw))) {
        SpkgPackagePtr p(raw);
        if (SetInfo(raw, "PackageType", "RequestProps").empty() && SetInfo(raw, "PropsVersion", mine).empty() &&
            kst_succeeded(srv_QueuePackage(dir, keys, store, guid, "RequestProps", raw)))
          log("props " + guid + " at " + theirs + ", server holds " + (mine.empty() ? "none" : mine) +
              ": RequestProps queued");
      }
    }
  }

  // The repository goes out once per publication.
  const uint64_t published = ReadNumber(dir + "/" + SRV_REPOSITORY_VERSION);
  const std::string sentPath = agentDir + "/" + SRV_REPOSITORY_SENT;
  if (published == 0 || ReadNumber(sentPath) >= published) return;
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return;
  SpkgPackagePtr p(raw);
  size_t files = 0;
  if (!SetInfo(raw, "PackageType", "PropsResponse").empty() ||
      kst_failed(AddRepository(raw, dir + "/" + SRV_REPOSITORY_DIR, &files)) ||
      kst_failed(pfile_CreateDirs(agentDir)) ||
      kst_failed(srv_QueuePackage(dir, keys, store, guid, "PropsResponse", raw))) {
    log("repository " + std::to_string(published) + " not queued for " + guid);
    return;
  }
  if (kst_failed(pfile_ReplaceAtomic(sentPath, std::to_string(published) + "\n")))
    log("repository " + std::to_string(published) + " not marked as sent to " + guid);
  log("repository " + std::to_string(published) + " queued for " + guid + " (" + std::to_string(files) +
      " files)");
}
