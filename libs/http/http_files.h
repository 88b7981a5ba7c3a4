// The listener's mapping from a request target to a file of the document folder, and the
// content type of a served file. Pure functions of their arguments and the file system; any
// thread may call.
#pragma once
#include <string>
#include <string_view>

#include "common/status.h"

// The file served for "/".
constexpr const char* HTTPFILE_INDEX = "default.htm";

// Decodes the path of a raw request target (query cut off, %XX decoded) into *out.
// KST_E_INVALID_ARG for a malformed escape; KST_E_ACCESS_DENIED for a target that does not
// start with "/" or whose decoded path holds NUL, a backslash or a ".." segment.
// *out is empty on failure.
KstStatus httpfile_DecodeTarget(std::string_view raw, std::string* out);

// Resolves a decoded path under `docFolder`: "/" means HTTPFILE_INDEX; symbolic links are
// followed and the result must still lie inside the folder and be a regular file.
// KST_OK and the canonical file path, else KST_E_NOT_FOUND (missing, directory, outside the
// folder, folder missing) with *out empty.
KstStatus httpfile_Resolve(const std::string& docFolder, std::string_view path, std::string* out);

// The content type for a file name, by its extension without regard to case.
const char* httpfile_ContentType(std::string_view name);
