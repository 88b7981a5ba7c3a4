// kstctl's deployment command: every product's deployment state as the agent keeps it in its
// history file, with the installed version from the plugin registry and what the policy forces.
// Read only: neither file nor the registry is written.
#pragma once
#include <ostream>
#include <string>

// agentDir: the agent directory (holding history.log and AgentDB). 2 when it is not known.
int kstctl_Deployments(const std::string& agentDir, bool bJson, std::ostream& out, std::ostream& err);
