// The reference server's profile (INI) texts: an ordered model with names compared without
// case, read from UTF-8 or UTF-16LE-with-mark text and written as UTF-8 with CRLF lines.
#pragma once
#include <string>
#include <utility>
#include <vector>

bool srv_SameName(const std::string& a, const std::string& b);

struct SrvIni {
  struct Section {
    std::string sName;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections;

  Section* Find(const std::string& name);
  Section& Get(const std::string& name);  // added at the end when missing
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // Removes a key; true when it was there.
  bool Unset(const std::string& section, const std::string& key);
  void Drop(const std::string& name);
  std::string Value(const std::string& section, const std::string& key);
};

// Sections and keys in file order; the first of repeated keys wins; ';' lines are comments.
SrvIni srv_ParseIni(const std::string& raw);
std::string srv_WriteIni(const SrvIni& ini);
