// The program's entry on POSIX systems.
#include "shell/agent_main.h"

int main(int argc, char** argv) { return agent::AgentMain(argc, argv); }
