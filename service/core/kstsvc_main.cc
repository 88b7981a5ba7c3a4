// kstsvc: the agent service, a plain program with -runasexe, and the install/remove commands.
#include "service/core/service_control.h"

int main(int argc, char** argv) { return service_Entry(argc, argv); }
