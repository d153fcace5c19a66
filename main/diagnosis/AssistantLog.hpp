#pragma once

#include <cstddef>
#include <string>

namespace ovra {

// Where the resident assistant's standard error goes when nobody listens to it:
// home + "/Library/Logs/Ovra Plugin Assistant/assistant.log".
std::string assistantLogPath();

// Points standard error at the log when it leads nowhere (closed, or /dev/null as for an application started
// by the system), so what the assistant told the user is still there for a support report. A log grown past
// 1 MiB starts over and keeps its predecessor as "assistant.previous.log". Errors leave standard error as it
// is.
void keepUnheardErrorsInLog();

// The last `lines` lines of the file `path`, read from at most its last `window` bytes, each line cut to
// 1,000 bytes; empty when the file cannot be read. Reads only a regular file, never through a link.
std::string lastLines(const std::string& path, size_t lines, size_t window);

}  // namespace ovra
