// Identity of a process across backend restarts, and the start-up sweep that kills
// children a crashed backend left behind. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolva::store {
class Store;
}

namespace tolva::tools::terminal {

// A text that names when the process `pid` started, stable for its whole life and
// different for a later process that reuses the pid; nullopt when the process is gone
// or cannot be read. Linux reads /proc (boot id and start tick); elsewhere `ps -o
// lstart=` with a 5 s limit.
std::optional<std::string> process_lstart(pid_t pid);

// Kills every journaled child that still runs with its recorded start time, and the
// group of one whose leader is gone (TERM to the group, 0.5 s, then KILL); spares pids
// that now belong to something else, and empties the journal. Returns the number of
// children (or groups) signalled; never throws.
int sweep_orphaned_processes(store::Store& store);

}  // namespace tolva::tools::terminal
