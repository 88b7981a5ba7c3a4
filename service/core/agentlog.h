// The agent log: numbered messages of the resource library, formatted and sent to the user
// interfaces (message 0), the trace and the HTML log "default.htm" (information lines) or the
// error log (error lines); the resource library itself; and three small file helpers.
// Any thread may log. A finished line is handed on as data, never as a format.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/status.h"

constexpr size_t AGENTLOG_LINE_CHARS = 2000;   // a formatted line, terminator included
constexpr size_t AGENTLOG_HTML_CHARS = 2500;   // the line with "<br>"
constexpr size_t AGENTLOG_TEXT_CHARS = 300;    // a loaded text, terminator included

// Loads agentres.so from `dir` into g_hResModule. KST_OK, or the loader's failure.
KstStatus agent_LoadResources(const std::string& dir);
void agent_FreeResources();

// The text of message n, at most 299 characters; empty when the library has no such string or
// is not loaded.
std::wstring agentlog_GetText(uint32_t n);

// Formats (swprintf rules; %ls for wide arguments) and logs one line. Lines longer than 1,999
// characters are cut.
void agentlog_Info(const wchar_t* format, ...);
void agentlog_Error(const wchar_t* format, ...);

// Makes AgentDB/Log in the agent directory before the run's first line, so the trace and the
// error log (whose folder is chosen at their first use) go there from the very first start.
void agentlog_MakeLogDir();
// Sets up the HTML log of the agent directory; always 0.
KstStatus agentlog_Init();
// The HTML log's path (empty before agentlog_Init) and its header line.
std::wstring agentlog_HtmlPath();
std::wstring agentlog_Header();
// Forgets the HTML log path (at the end of a run).
void agentlog_Reset();

// Also writes every line to standard output (the install and remove commands).
void agentlog_SetEcho(bool bEcho);
// In service mode (g_bServiceMode) every line also goes to standard error with its journal
// priority as a "<N>" prefix (3 for errors, 6 for information); tests point it elsewhere
// (null: standard error again).
void agentlog_SetJournalStreamForTest(FILE* f);

// The line formatting alone, for tests: the line as agentlog_Info would send it.
std::wstring agentlog_FormatV(const wchar_t* format, va_list args);

// Whole-file helpers. file_ReadAll gives a new buffer of the file's bytes and two zero bytes
// (free with file_Free), or null for a missing, unreadable or empty file; *size = the bytes.
uint8_t* file_ReadAll(const std::wstring& path, uint32_t* size);
// Replaces the file with `size` bytes of data; true when every byte was written.
bool file_WriteAll(const std::wstring& path, const void* data, uint32_t size);
void file_Free(uint8_t* buffer);
