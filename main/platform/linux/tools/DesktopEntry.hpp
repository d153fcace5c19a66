#pragma once

#include <string>
#include <vector>

namespace ovra::platform {

// A value of a desktop entry key ("\\", line breaks and tabs escaped).
std::string desktopValue(const std::string& text);

// The "Exec" value that runs `arguments` exactly, each one quoted. Throws std::invalid_argument for an
// argument with a line break, which the format cannot carry into a command line.
std::string desktopExec(const std::vector<std::string>& arguments);

// Writes the entry file atomically, creating its folder.
void writeDesktopEntry(const std::string& path, const std::string& content);

}  // namespace ovra::platform
