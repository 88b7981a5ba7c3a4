// The policy version the agent reports with its properties: the server's version of the whole
// policy ("PPath.ini" [Policy] "PolicyVersion") when every part that "Path" names is stored at
// that version or below, else "0". Runs inside a property collection, under its lock.
#pragma once
#include <string>

#include "common/status.h"

// Writes [PolicyVersion] "Version" into the incremental file and then the full file (paths),
// after removing the section's deletion marker from the incremental file. policyDir is the
// "Policy" folder of the database directory. Always 0.
KstStatus policy_ReportVersion(const std::wstring& fullFile, const std::wstring& incFile,
                               const std::wstring& policyDir);
