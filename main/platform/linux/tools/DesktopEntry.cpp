/*
 * Builds the text of desktop entries and puts it on disk. A command line passes through two
 * layers: desktopExec first quotes each argument, then hands the whole line to desktopValue, which
 * escapes it again as a plain value. A reader undoes the layers in the opposite order, so their
 * order here matters.
 */
#include "platform/linux/tools/DesktopEntry.hpp"

#include <filesystem>
#include <stdexcept>

#include "Core/Files.hpp"

namespace ovra::platform {

std::string desktopValue(const std::string& text) {
    std::string value;
    for (char character : text) {
        switch (character) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\r':
                value += "\\r";
                break;
            case '\t':
                value += "\\t";
                break;
            default:
                value += character;
        }
    }
    return value;
}

std::string desktopExec(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (argument.find_first_of("\n\r") != std::string::npos)
            throw std::invalid_argument("a line break cannot be part of a command line");
        std::string quoted = "\"";
        for (char character : argument) {
            // The backslash added here is doubled later by desktopValue: the argument a$b becomes
            // "a\$b" on this line and "a\\$b" in the file.
            if (character == '"' || character == '`' || character == '$' || character == '\\') quoted += '\\';
            // A single percent sign would begin a field code such as %u, so 50% is written as
            // 50%%.
            if (character == '%') quoted += '%';
            quoted += character;
        }
        line += (line.empty() ? "" : " ") + quoted + "\"";
    }
    return desktopValue(line);
}

void writeDesktopEntry(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(parentFolder(path));
    writeFileAtomically(path, content, 0644);
}

}  // namespace ovra::platform
