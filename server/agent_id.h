// The one spelling of an agent GUID on the server. Agents compare GUIDs without regard to case
// and make them in upper case, so the server folds every GUID it is given (request header,
// command argument) to upper case before it looks it up, stores it or makes a path of it:
// a case variant is the registered agent, never a second one.
#pragma once
#include <string>

// `guid` with its hexadecimal digits in upper case (anything else left as it is).
std::string srv_FoldGuid(const std::string& guid);
