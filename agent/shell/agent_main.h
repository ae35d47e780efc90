// The agent's one entry, shared by the program's entry points: main on
// POSIX, WinMain on Windows (a GUI-subsystem program has no main).
#pragma once

namespace agent {

// Runs the agent with the program's arguments; returns its exit status.
// `argc` and `argv` must outlive the call (the face keeps them).
int AgentMain(int argc, char** argv);

}  // namespace agent
