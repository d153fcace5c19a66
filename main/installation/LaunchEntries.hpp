#pragma once

#include <functional>
#include <string>

#include "platform/Folders.hpp"

namespace ovra {

using CopyRegistration = std::function<void(const std::string& bundle)>;

// Enters the copy into the system's application database (it then opens the "ovra-assistant:" links).
void registerMacAssistantCopy(const std::string& bundle);

// Removes the copy from the application database; a copy the database never knew counts as removed.
void unregisterMacAssistantCopy(const std::string& bundle);

// Registers the installed copy and unregisters the leftover staged and backup copies beside it and in the
// user's Applications folder.
void refreshMacAssistantLaunchEntries(const std::string& installed,
                                      const std::string& home = platform::homeFolder(),
                                      const CopyRegistration& unregister = unregisterMacAssistantCopy,
                                      const CopyRegistration& registerCopy = registerMacAssistantCopy);

// Creates the Desktop alias of the installed copy, or repoints one that leads to an assistant. Any other
// file of that name is left alone.
void repairMacAssistantAlias(const std::string& installed, const std::string& home = platform::homeFolder());

}  // namespace ovra
