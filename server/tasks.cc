/*
 * Keeps scheduled tasks as .tsk files, in one folder for all agents and one for each agent that
 * has its own. Adding a task checks its text and stores it unchanged; listing and removing work
 * straight on the folders, which are the only state. When a package is built for an agent, the two
 * folders are merged, each task is stamped with its full ID and the version, and the results go
 * into the package with an index, TPath.ini.
 */
#include "server/tasks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "\r" counts as blank because getline leaves it at the end of CRLF lines.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The value of section/key of INI text (names without case), or "".
std::string Value(const std::string& text, const std::string& section, const std::string& key) {
  // The first match wins. A missing key and an empty value both give "", and srv_TaskAdd refuses
  // either one for the keys it needs.
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[Task]" the bracket is at 5, so four characters are taken from position 1. Without a
      // "]" the rest of the line is the name.
      current = Lower(Trim(line.substr(1, line.find(']') - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos && current == Lower(section) && Lower(Trim(line.substr(0, eq))) == Lower(key))
      return Trim(line.substr(eq + 1));
  }
  return "";
}

// The text with [Task] TaskID and Version set (other [Task] keys kept).
std::string WithIdAndVersion(const std::string& text, const std::string& id, uint64_t version) {
  // With the ID "SMPLW01:main" and version 7, a [Task] section holding TaskID=SMPLW01 and
  // TaskName=Scan becomes TaskID=SMPLW01:main, Version=7, TaskName=Scan. Lines end in CRLF
  // afterwards, whatever they had before.
  std::istringstream in(text);
  std::string line, out, current;
  bool inserted = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (!t.empty() && t[0] == '[') {
      current = Lower(Trim(t.substr(1, t.find(']') - 1)));
      out += t + "\r\n";
      // The flag keeps a second [Task] header from getting the two keys again.
      if (current == "task" && !inserted) {
        out += "TaskID=" + id + "\r\nVersion=" + std::to_string(version) + "\r\n";
        inserted = true;
      }
      continue;
    }
    const size_t eq = t.find('=');
    const std::string k = eq == std::string::npos ? "" : Lower(Trim(t.substr(0, eq)));
    // The old values are left out, as the new ones already stand under the header.
    if (current == "task" && (k == "taskid" || k == "version")) continue;
    out += t + "\r\n";
  }
  // Text without a [Task] section, even empty text, still gets one.
  if (!inserted) out = "[Task]\r\nTaskID=" + id + "\r\nVersion=" + std::to_string(version) + "\r\n" + out;
  return out;
}

std::vector<fs::path> TaskFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".tsk") out.push_back(it->path());
  // Directory order is unspecified; sorting makes lists and packages come out the same each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the characters, not the layout. No slash or dot can pass, so the result is a single
// folder name, and "all" fails because "l" is no hex digit, so no agent's folder can be the shared
// one.
bool IsGuid(const std::string& g) {
  if (g.empty() || g.size() > 64) return false;
  for (char c : g)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-' && c != '{' && c != '}') return false;
  return true;
}

std::string ReadText(const fs::path& p) {
  std::string s;
  kst_ignore(pfile_ReadAll(p.string(), &s), "a missing file reads as empty");
  return s;
}

}  // namespace

// The ID becomes a file name and a part of TPath.ini's Path, so the separators "/", ":" and ";"
// must stay out, as they do here.
bool srv_IsTaskId(const std::string& id) {
  if (id.empty() || id.size() > 9) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

KstStatus srv_TaskAdd(const std::string& dir, const std::string& file, const std::string& guid,
                      std::string* taskId, std::string* why) {
  std::string text;
  if (kst_failed(pfile_ReadAll(file, &text))) {
    *why = "cannot read " + file;
    return KST_E_NOT_FOUND;
  }
  // Handed out before the checks, so the caller has the ID even when the task is refused.
  const std::string id = Value(text, "Task", "TaskID");
  *taskId = id;
  if (!srv_IsTaskId(id)) {
    *why = "[Task] TaskID must be 1 to 9 letters, digits, \"-\" or \"_\"";
    return KST_E_INVALID_ARG;
  }
  if (Value(text, "Task", "TaskName").empty()) {
    *why = "[Task] TaskName is missing";
    return KST_E_INVALID_ARG;
  }
  if (Value(text, "Schedule", "Type").empty()) {
    *why = "[Schedule] Type is missing";
    return KST_E_INVALID_ARG;
  }
  if (!guid.empty() && !IsGuid(guid)) {
    *why = "--agent wants an agent GUID";
    return KST_E_INVALID_ARG;
  }
  // A task with the same ID in the same folder is replaced.
  const fs::path folder = fs::path(dir) / SRV_TASKS_DIR / (guid.empty() ? "all" : guid);
  if (kst_failed(pfile_CreateDirs(folder.string())) ||
      kst_failed(pfile_ReplaceAtomic((folder / (id + ".tsk")).string(), text))) {
    *why = "cannot store the task";
    return KST_E_FAIL;
  }
  return KST_OK;
}

KstStatus srv_TaskRemove(const std::string& dir, const std::string& taskId, const std::string& guid) {
  // Both names are checked before they form a path, which keeps the delete inside the tasks
  // folder.
  if (!srv_IsTaskId(taskId) || (!guid.empty() && !IsGuid(guid))) return KST_E_INVALID_ARG;
  const fs::path f = fs::path(dir) / SRV_TASKS_DIR / (guid.empty() ? "all" : guid) / (taskId + ".tsk");
  if (!pfile_Exists(f.string())) return KST_E_NOT_FOUND;
  return pfile_Delete(f.string());
}

std::vector<SrvTaskRow> srv_TaskList(const std::string& dir) {
  std::vector<SrvTaskRow> rows;
  std::error_code ec;
  std::vector<fs::path> scopes;
  for (fs::directory_iterator it(fs::path(dir) / SRV_TASKS_DIR, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) scopes.push_back(it->path());
  std::sort(scopes.begin(), scopes.end());
  for (const fs::path& s : scopes)
    for (const fs::path& f : TaskFiles(s)) {
      const std::string text = ReadText(f);
      // The ID shown is the file's name, the one srv_TaskRemove goes by.
      rows.push_back({s.filename().string(), f.stem().string(), Value(text, "Task", "TaskName"),
                      Value(text, "Schedule", "Type")});
    }
  return rows;
}

KstStatus srv_AddAgentTasks(SpkgPackage* p, const std::string& dir, const std::string& guid,
                            uint64_t version, size_t* count) {
  *count = 0;
  const fs::path root = fs::path(dir) / SRV_TASKS_DIR;
  // Without a tasks folder the package gets nothing, not even TPath.ini, and *count stays 0.
  if (!pfile_IsDirectory(root.string())) return KST_OK;
  const fs::path out = fs::path(dir) / "agents" / guid / "task-out";
  std::error_code ec;
  // Clears the parts of an earlier build, which may belong to tasks removed since.
  fs::remove_all(out, ec);
  if (kst_failed(pfile_CreateDirs(out.string()))) return KST_E_FAIL;
  std::string path;
  // The agent's own task of an ID replaces the one for all agents.
  std::vector<fs::path> files = TaskFiles(root / "all");
  if (IsGuid(guid))
    for (const fs::path& f : TaskFiles(root / guid)) {
      // With A and B for all agents and an own B, the list becomes A, then the agent's B.
      files.erase(std::remove_if(files.begin(), files.end(), [&](const fs::path& a) { return a.stem() == f.stem(); }),
                  files.end());
      files.push_back(f);
    }
  for (const fs::path& f : files) {
    const std::string id = f.stem().string();
    // Skips a file put there by hand under a name that is no valid ID.
    if (!srv_IsTaskId(id)) continue;
    const fs::path part = out / (id + ".ini");
    if (kst_failed(pfile_ReplaceAtomic(part.string(), WithIdAndVersion(ReadText(f), id + ":main", version))) ||
        kst_failed(qvSPKG_AddFileA(p, ("Task/" + id + ".ini").c_str(), part.string().c_str(), 0)))
      return KST_E_FAIL;
    // Tasks A and B give "A:main:0;B:main:0".
    path += (path.empty() ? "" : ";") + id + ":main:0";
    ++*count;
  }
  const fs::path tpath = out / "TPath.ini";
  // Written even when no task is left, with an empty Path.
  const std::string text = "[Task]\r\nPath=" + path + "\r\nTaskVersion=" + std::to_string(version) + "\r\n";
  if (kst_failed(pfile_ReplaceAtomic(tpath.string(), text)) ||
      kst_failed(qvSPKG_AddFileA(p, "Task/TPath.ini", tpath.string().c_str(), 0)))
    return KST_E_FAIL;
  // TPath.ini counts too, so two tasks give 3.
  ++*count;
  return KST_OK;
}

// Has the keys srv_TaskAdd asks for and an ID of seven characters, within its limit of nine.
std::string srv_SampleTask() {
  return "; A task for the wide sample plugin: runs daily at StartDateTime (local time), each run\r\n"
         "; lasting RunSeconds and stopped after StopAfterMinutes. Add it with\r\n"
         ";   kstserver task add DIR DIR/samples/KstSmplW.tsk\r\n"
         "; then kstserver publish DIR.\r\n"
         "[Task]\r\nTaskID=SMPLW01\r\nTaskName=Sample scan\r\nSoftwareID=KstSmplW2100\r\nTaskPriority=50\r\n"
         "[Settings]\r\nEnabled=1\r\nStopAfterMinutes=10\r\nRunSeconds=5\r\nExitCode=0\r\n"
         "[Schedule]\r\nType=0\r\nStartDateTime=202601010300\r\nRepeatDays=1\r\nRunIfMissed=1\r\n";
}
