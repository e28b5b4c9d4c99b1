#pragma once
// Keeps the plugin directory free of scripts no longer listed: an entry stays when its
// name occurs as a substring of the ScriptName text of any item of the answer; every
// other entry directly inside the directory is removed (a symbolic link itself, never
// what it points at; an empty sub-directory; a non-empty one fails). Each removal prints
// one line to standard output (the name escaped). The temporary file of a download in
// progress stays, and so does the agent's folder of verified copies.
#include <functional>
#include <string>

#include "log/stdout_line.h"
#include "vigil3.pb.h"

namespace vigil {

// A line to standard output (the text ends with its line break); the default is
// PrintToStdout.
using OutputLine = std::function<void(const std::string& line)>;

// False when the directory cannot be read (its line printed): the sync then ends.
bool CleanPluginDir(const std::string& dir, const vigil3::MonitorItemsResponse& answer,
                    const OutputLine& out = PrintToStdout);

}  // namespace vigil
