#pragma once
// Ending the process from any task. The file logger writes the lines it holds and standard
// output and error are flushed; then the process ends at once, without running static
// destructors, which other tasks may still be using.
namespace vigil {

[[noreturn]] void ExitProcess(int status);

}  // namespace vigil
