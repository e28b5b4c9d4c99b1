#pragma once
// Nothing a run started outlives it. A run that asks for it (ChildSpec::end_descendants)
// carries a mark in its environment, "VIGIL_RUN=<agent pid>-<n>", that every descendant
// inherits, and the agent is a child subreaper (prctl PR_SET_CHILD_SUBREAPER, set on the
// first such run): a descendant whose parent ends, also one that left the process group
// with setsid, becomes a child of the agent instead of init's. When the run's direct
// child has been reaped, EndRunDescendants kills every child of the agent that carries
// the run's mark, together with everything below it, and reaps them.
//
// Only the runner reaps: the children it started are registered while they live (under
// the spawn lock, so that no sweep sees one unregistered), and a sweep reaps only
// children that are not registered: descendants it killed, and adopted ones that ended
// by themselves.
//
// A descendant that gave up its environment by starting a program with another one and
// whose parent has ended is not recognised (it cannot be told from another run's).
#include <sys/types.h>

#include <shared_mutex>
#include <string>

namespace vigil {

// Held shared around starting a child and registering it; a sweep holds it exclusively.
std::shared_mutex& SpawnLock();
void RegisterRunnerChild(pid_t pid);
void UnregisterRunnerChild(pid_t pid);

// A new mark for a run ("VIGIL_RUN=<pid>-<n>", the whole environment entry); makes the
// agent a child subreaper on first use.
std::string NewRunMark();

// Kills every child of the agent that carries `mark` in its environment, and all their
// descendants, then reaps the killed children (waiting up to about a second), and reaps
// every other unregistered child that has ended. Returns the number of processes killed.
int EndRunDescendants(const std::string& mark);

}  // namespace vigil
