// The string table: every log message, event text and user-interface string, by number.
// Formats take the arguments noted beside them (%ls wide text, %d integer), in that order.
// Numbers 67 and 0x43, and 138 and 0x8A, are the same string used in two places, so their
// texts fit both uses and take no arguments.
#include <algorithm>
#include <iterator>

#include "libs/agentres/agentres.h"
#include "libs/comn/plugin_version.h"

KST_PLUGIN_VERSION("2.0.0.0");

namespace {

struct Entry {
  uint32_t nId;
  const wchar_t* szText;
};

// Sorted by number, so that a lookup is a binary search.
constexpr Entry kStrings[] = {
    // Start-up, configuration and identity
    {0x01, L"A dial-up connection was found; sending the full properties to the server."},
    {0x02, L"First contact with the server in %d seconds."},                      // %d delay
    {0x03, L"The agent is shutting down."},
    {0x04, L"The agent's key pair could not be created."},
    {0x05, L"A new agent GUID could not be created."},
    {0x06, L"Telling the server that the agent is being removed."},
    {0x07, L"Request to unload the plugin of product %ls."},                      // Software ID
    {0x08, L"The plugin of product %ls was unloaded."},                           // Software ID
    {0x09, L"Request to load the plugin of product %ls."},                        // Software ID
    {0x0A, L"The plugin of product %ls was loaded."},                             // Software ID
    {0x0B, L"A message from the user interface was not recognised and was ignored."},
    {0x0C, L"Removing the agent: running \"%ls\"."},                              // command
    // Server communication
    {0x0D, L"Contacting the server."},
    {0x0E, L"Sending a package of type %ls."},                                    // type
    {0x0F, L"New server site information was received."},
    {0x10, L"New scheduled tasks were received."},
    {0x11, L"New policies were received."},
    // Deployment
    {0x12, L"Starting the installer: %ls"},                                       // command line
    {0x13, L"Running the preinstall library %ls."},                               // path
    {0x14, L"The preinstall library reported a failure for product %ls."},        // Software ID
    // Incoming packages and the exchange's outcome
    {0x15, L"A package of type %ls does not answer a request of this agent and was refused."},
    {0x16, L"A package of type %ls was received from the server."},               // type
    {0x17, L"A package of the unknown type %ls was ignored."},                    // type
    {0x18, L"More packages are waiting; contacting the server again."},
    {0x19, L"The server could not be reached."},
    {0x1A, L"The server refused the package; it will be sent again later."},
    {0x1B, L"The exchange with the server failed."},
    {0x1C, L"The connection to the server is closed."},
    {0x1D, L"The next attempt to reach the server is at %ls"},                    // time text
    {0x1E, L"The next contact with the server is at %ls"},                        // time text
    // Agent keys
    {0x1F, L"Generating the agent's key pair."},
    {0x20, L"An attempt to generate the agent's private key failed; trying again."},
    {0x21, L"The agent's private key was generated."},
    {0x22, L"The agent's key pair could not be generated."},
    // Plugins, policies, properties
    {0x23, L"Loading the list of product plugins."},
    {0x24, L"Collecting the properties of %ls."},                                 // product name
    {0x25, L"Enforcing the policy of %ls."},                                      // product name
    {0x26, L"Running a task of %ls."},                                            // product name
    {0x27, L"Collecting the properties of this computer and its products."},
    {0x28, L"The next policy enforcement is at %ls"},                             // time text
    // Scheduler
    {0x29, L"The task %ls was loaded."},                                          // task name
    {0x2A, L"The scheduled tasks could not be loaded."},
    {0x2B, L"Reloading the scheduled tasks."},
    {0x2D, L"The task %ls was stopped because the user is active again."},        // task name
    {0x2E, L"The task %ls has ended."},                                           // task name
    {0x2F, L"Starting the task %ls."},                                            // task name
    {0x30, L"The task %ls missed its scheduled time and runs now."},              // task name
    // Deployment and plugins
    {0x3E, L"Removing a product: running \"%ls\"."},                              // command
    {0x40, L"Unregistering product %ls."},                                        // Software ID
    // Agent life cycle
    {0x41, L"The Kestrane agent is starting."},
    {0x42, L"The agent has started."},
    {0x43, L"The agent is stopped."},                                             // also 67
    {0x44, L"Trying to reach the server again."},
    // Service installation and removal
    {0x45, L"The service \"%ls\" was installed."},                                // display name
    {0x46, L"The service could not be created: %ls"},                             // system error
    {0x47, L"The service manager could not be opened: %ls"},                      // system error
    {0x48, L"Stopping the service \"%ls\"."},                                     // display name
    {0x49, L"The service \"%ls\" was stopped."},                                  // display name
    {0x4A, L"The service \"%ls\" did not stop."},                                 // display name
    {0x4B, L"The service \"%ls\" was removed."},                                  // display name
    {0x4C, L"The service could not be removed: %ls"},                             // system error
    {0x4D, L"The service could not be opened: %ls"},                              // system error
    // Start-up failures
    {0x55, L"The agent's configuration could not be loaded; the agent stops."},
    {0x56, L"The network object could not be created."},
    {0x57, L"The secure connection to the server could not be set up; the agent stops."},
    {0x58, L"The service \"%ls\" could not be installed: the program's path is unknown (%ls)."},
    {0x59, L"Requesting the plugin library %ls from the server."},                // plugin name
    {0x5A, L"Checking the agent's identity."},
    {0x5C, L"The agent's identity was checked."},
    {0x5E, L"The server asked the agent to make contact."},
    {0x5F, L"Contacting the server in %d seconds."},                              // %d delay
    // User-interface strings
    {96, L"Kestrane Agent"},
    {104, L"Log files (*.log)|*.log|Text files (*.txt)|*.txt|All files (*.*)|*.*|"},
    {105, L"log"},
    {106, L"Save the agent log"},
    {107, L"The agent is running."},
    {108, L"Kestrane Agent Setup"},
    {109, L"The agent service could not be started."},
    {110, L"The agent service could not be created."},
    {111, L"The file %ls could not be copied to %ls in the folder %ls."},   // source, target, dir
    {112, L"The agent's registry entries could not be written."},
    {114, L"A newer version of the agent is already installed. Install this version over it?"},
    // Event texts (deployment and communication)
    {0x73, L"Computer %ls: the installation of product %ls failed."},             // computer, ID
    {0x74, L"Computer %ls: the installation of product %ls reached its retry limit."},
    {0x75, L"Computer %ls: there is not enough free disk space to install product %ls."},
    {0x76, L"Computer %ls: the server or the agent could not prove its identity."},  // computer
    {0x77, L"Product %ls is forced onto computer %ls, although its platform is not supported."},
    {120, L"Date"},
    {121, L"Time"},
    {122, L"Message"},
    {123, L"Some files will be replaced when the computer restarts. Restart the computer now?"},
    {124, L"The version cannot be read."},
    {125, L"QRV Management Agent Service"},
    {126, L"Keeps this computer's managed products in line with the policies of the management "
          L"server."},
    {0x7F, L"Updating the plugin library of %ls."},                               // product name
    {0x80, L"The plugin library of %ls was updated."},                            // product name
    {0x81, L"The agent's identity has changed; it takes a new agent GUID."},
    {135, L"Administrator rights are needed to install the agent."},
    {0x88, L"A new event filter was received."},
    {0x89, L"First start of the agent: it takes a new agent GUID."},
    {0x8A, L"The computer must be restarted to finish an installation. Restart it now?"},  // 138
    {0x90, L"The registry store %ls cannot be read (%ls); the agent stops and changes nothing."},
    // the tray program's windows, menu and dialogs
    {1100, L"Kestrane Agent Status"},
    {1101, L"Close"},
    {1102, L"Information..."},
    {1103, L"Send properties"},
    {1104, L"Start the agent"},
    {1105, L"Check in now"},
    {1106, L"Stop the agent"},
    {1107, L"Enforce policies"},
    {1108, L"Save the log..."},
    {1109, L"Clear the log"},
    {1110, L"Open the status window"},
    {1111, L"Information..."},
    {1112, L"Version..."},
    {1113, L"Save the log..."},
    {1114, L"Exit"},
    {1115, L"Kestrane Agent Information"},
    {1116, L"Computer name:"},
    {1117, L"User name:"},
    {1118, L"Agent GUID:"},
    {1119, L"Property refresh interval (minutes):"},
    {1120, L"Network message interval (minutes):"},
    {1121, L"Kestrane Agent Version"},
    {1122, L"Version:"},
    {1123, L"Exit the Kestrane Agent tray program"},
    {1124, L"Close the Kestrane agent's tray program? The agent itself keeps running unless you stop it below."},
    {1125, L"Stop the agent as well"},
    {1126, L"Yes"},
    {1127, L"No"},
    {1128, L"OK"},
    {1129, L"Restart the computer"},
    {1130, L"An installation needs the computer to restart. It restarts by itself in"},
    {1131, L"Restart now"},
    {1132, L"Not now"},
};

static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const Entry& a, const Entry& b) { return a.nId < b.nId; }),
              "the string table must be sorted by number");

const wchar_t* Find(uint32_t id) {
  if (id == AGENTRES_STR_AGENT_STOPPED) id = 0x43;  // one text for both uses
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const Entry& e, uint32_t n) { return e.nId < n; });
  if (it == std::end(kStrings) || it->nId != id) return nullptr;
  return it->szText;
}

}  // namespace

const wchar_t* agentres_GetString(uint32_t id) {
  const wchar_t* s = Find(id);
  return s ? s : L"";
}
