/*
 * Upper-cases ASCII hexadecimal letters in a copy, whatever the locale.
 */
#include "server/agent_id.h"

std::string srv_FoldGuid(const std::string& guid) {
  std::string s = guid;
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
