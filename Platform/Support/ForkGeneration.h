#pragma once

namespace platform {

// Counts the forks this process was made by, in the child: what a thread
// keeps for itself (a socket, drawn random bytes) it must not share with a
// process forked from it, which tells so without asking the kernel its id.
unsigned forkGeneration();

}  // namespace platform
