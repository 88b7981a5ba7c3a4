// kstserver: the reference management server (see commands.cc for its verbs).
#include "server/commands.h"

int main(int argc, char** argv) { return srv_Main(argc, argv); }
