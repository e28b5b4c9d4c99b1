#pragma once
// The one way the agent ends itself outside main's return: the file logger writes what it
// holds, standard output and error are flushed, and the process ends without running
// static destructors, which tasks that are still running may depend on.
namespace vigil {

[[noreturn]] void ExitProcess(int status);

}  // namespace vigil
