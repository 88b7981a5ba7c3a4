// The agent log. Line formatting, the fan-out of a line to the UIs, the trace and the logs,
// the HTML log's header, the resource library's texts, and the whole-file helpers.
#include "service/core/agentlog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "libs/agentres/agentres.h"
#include "libs/comn/files.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_paths.h"

namespace {

std::atomic<AgentResGetStringFn> g_pfnGetString{nullptr};
std::atomic<bool> g_bEcho{false};
std::atomic<FILE*> g_pJournal{nullptr};  // null: standard error

// In service mode every line also goes to the journal: systemd reads a "<N>" prefix on the
// service's standard error as the line's priority (3 error, 6 information). One line each.
void ToJournal(const std::wstring& line, bool bError) {
  if (!g_bServiceMode || line.empty()) return;
  std::string u = text_WideToUtf8(line);
  for (char& c : u)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  FILE* f = g_pJournal.load();
  if (!f) f = stderr;
  fprintf(f, "<%d>%s\n", bError ? 3 : 6, u.c_str());
  fflush(f);
}
std::mutex g_mu;             // guards the two texts below
std::wstring g_szHtmlPath;
std::wstring g_szHeader;

constexpr const wchar_t* kHeaderFormat =
    L" <HTML> <TITLE> Kestrane Agent Log </TITLE><font face='Verdana' size='4' color='blue'> "
    L"Kestrane Agent Version - %ls </FONT> <br> <HR SIZE = 2> <br>";

void Deliver(const std::wstring& line, bool bError) {
  if (!line.empty()) SendMessageToAgentUI(0, line.c_str(), uint32_t(line.size() + 1));
  ToJournal(line, bError);
  if (g_bEcho) {
    std::string u = text_WideToUtf8(line);
    fprintf(stdout, "%s\n", u.c_str());
    fflush(stdout);
  }
  if (bError) {
    log_errorW(L"Agent", L"%ls", line.c_str());
    return;
  }
  qrvmcomn_TracePrintfW(L"Agent", L"%ls", line.c_str());
  std::wstring path = agentlog_HtmlPath();
  if (!path.empty()) {
    std::wstring html = line + L"<br>";
    if (html.size() >= AGENTLOG_HTML_CHARS) html.resize(AGENTLOG_HTML_CHARS - 1);
    log_fileW(path.c_str(), L"Agent", html.c_str());
  }
}

// The agent's version for the header: "Version" of its plugin entry; "2.0" when the entry
// exists without a readable value; empty without the entry.
std::wstring AgentVersion(const std::wstring& softwareId) {
  RegKey key;
  std::wstring path = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\" + softwareId;
  if (softwareId.empty() || reg_OpenKey(REG_HKLM, path, &key) != KST_OK) return L"";
  std::wstring version;
  if (reg_GetString(&key, L"Version", &version, 520) != KST_OK) return L"2.0";
  return version;
}

}  // namespace

KstStatus agent_LoadResources(const std::string& dir) {
  PDylib lib;
  KstStatus r = pdylib_Load(dir + "/" + AGENTRES_FILE_NAME, &lib);
  if (r != KST_OK) return r;
  void* sym = nullptr;
  r = pdylib_Symbol(lib, AGENTRES_GETSTRING_NAME, &sym);
  if (r != KST_OK) return r;
  g_hResModule = std::move(lib);
  g_pfnGetString = reinterpret_cast<AgentResGetStringFn>(sym);
  return KST_OK;
}

void agent_FreeResources() {
  g_pfnGetString = nullptr;
  pdylib_Free(g_hResModule);
}

std::wstring agentlog_GetText(uint32_t n) {
  AgentResGetStringFn fn = g_pfnGetString.load();
  if (!fn) return L"";
  const wchar_t* s = fn(n);
  std::wstring text = s ? s : L"";
  if (text.size() >= AGENTLOG_TEXT_CHARS) text.resize(AGENTLOG_TEXT_CHARS - 1);
  return text;
}

std::wstring agentlog_FormatV(const wchar_t* format, va_list args) {
  if (!format) return L"";
  // swprintf fails rather than cuts when the room is short, so grow the room, then cut.
  std::vector<wchar_t> buf(AGENTLOG_LINE_CHARS * 2);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n >= 0) {
      std::wstring line(buf.data(), size_t(n));
      if (line.size() >= AGENTLOG_LINE_CHARS) line.resize(AGENTLOG_LINE_CHARS - 1);
      return line;
    }
    if (buf.size() >= 1u << 20) return L"";  // an encoding failure, not a short room
    buf.resize(buf.size() * 4);
  }
}

void agentlog_Info(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring line = agentlog_FormatV(format, args);
  va_end(args);
  Deliver(line, false);
}

void agentlog_Error(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring line = agentlog_FormatV(format, args);
  va_end(args);
  Deliver(line, true);
}

void agentlog_MakeLogDir() {
  std::wstring dir = text_Utf8ToWide(agent_ProgramDir()) + L"/AgentDB/Log/";
  if (dir.size() < 260) kst_ignore(qrvmcomn_MakeRecursiveDirectoryW(dir.c_str()), "the log write reports a directory it cannot use");
}

KstStatus agentlog_Init() {
  std::wstring dir = text_Utf8ToWide(agent_ProgramDir());
  // One spelling of the database directory: file names are case-sensitive here.
  std::wstring logDir = dir + L"/AgentDB/Log";
  std::wstring path = logDir + L"/default.htm";
  if (path.size() >= 260) path.clear();
  wchar_t id[260] = {0};
  std::wstring ini = dir + L"/Agent.ini";
  qrvmcomn_GetProfileStringW(L"Agent", L"SoftwareID", L"", id, 260, ini.c_str());
  std::wstring version = AgentVersion(id);
  if (path.empty()) return KST_OK;
  kst_ignore(qrvmcomn_MakeRecursiveDirectoryW(path.c_str()), "up to the file's directory; the write reports one it cannot use");
  wchar_t header[1024];
  swprintf(header, 1024, kHeaderFormat, version.c_str());
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_szHtmlPath = path;
    g_szHeader = header;
  }
  set_log_file(path.c_str());
  set_log_file_headerW(path.c_str(), header);
  return KST_OK;
}

std::wstring agentlog_HtmlPath() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_szHtmlPath;
}

std::wstring agentlog_Header() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_szHeader;
}

void agentlog_Reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_szHtmlPath.clear();
  g_szHeader.clear();
}

void agentlog_SetEcho(bool bEcho) { g_bEcho = bEcho; }

void agentlog_SetJournalStreamForTest(FILE* f) { g_pJournal = f; }

uint8_t* file_ReadAll(const std::wstring& path, uint32_t* size) {
  std::string data;
  if (pfile_ReadAll(text_WideToUtf8(path), &data) != KST_OK || data.empty() ||
      data.size() > 0xFFFFFFF0u)
    return nullptr;
  auto* buf = static_cast<uint8_t*>(calloc(data.size() + 2, 1));
  if (!buf) return nullptr;
  memcpy(buf, data.data(), data.size());
  if (size) *size = uint32_t(data.size());
  return buf;
}

bool file_WriteAll(const std::wstring& path, const void* data, uint32_t size) {
  if (size && !data) return false;
  return pfile_ReplaceAtomic(text_WideToUtf8(path),
                             std::string_view(static_cast<const char*>(data), size)) == KST_OK;
}

void file_Free(uint8_t* buffer) { free(buffer); }
