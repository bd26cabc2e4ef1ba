// The program's entry: command line, start-up in its fixed order, then the run cycle on the
// ticker until SIGINT or SIGTERM asks the agent to stop.
#pragma once

namespace quillmere::agent {

// Returns the exit status: 0 after -version, -h/-help or an orderly stop; 1 after a fatal
// start-up error; 2 after a command-line error.
int Main(int argc, char** argv);

}  // namespace quillmere::agent
