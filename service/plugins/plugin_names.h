// The checks that keep names from the registry and from the server inside the folder they are
// put into, and the folder of a library path.
#pragma once
#include <string>

// A name that becomes one path component: not empty, not "." or "..", no "/" or "\", no
// control characters.
bool pluginname_IsSafeName(const std::wstring& name);
// A full path: begins with "/", has no "." or ".." component and no control characters.
bool pluginname_IsSafePath(const std::wstring& path);
// The path cut before its last "/" (the whole path when it has none).
std::wstring pluginname_Folder(const std::wstring& path);
