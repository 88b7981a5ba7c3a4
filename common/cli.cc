/*
 * Builds fixed texts for command-line programs and recognises their help and version words, as
 * plain string work that keeps no state.
 */
#include "common/cli.h"

std::string cli_VersionText(std::string_view program, std::string_view version,
                            std::string_view revision) {
  std::string s(program);
  s.append(" ").append(version).append(" (revision ").append(revision).append(")\n");
  return s;
}

std::string cli_WrongArgument(std::string_view program, std::string_view verb,
                              std::string_view problem) {
  std::string s(program);
  s.append(": ").append(problem).append("\nRun '").append(program);
  // With an empty verb no extra blank is added, so the hint reads 'kstctl --help'.
  if (!verb.empty()) s.append(" ").append(verb);
  s.append(" --help' for its usage.\n");
  return s;
}

bool cli_IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }
bool cli_IsVersion(std::string_view arg) { return arg == "--version"; }
