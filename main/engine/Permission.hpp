#pragma once

#include <cstdint>
#include <string>

#include "Core/Photoshop.hpp"
#include "platform/Privileged.hpp"

namespace ovra {

// Makes the Photoshop's plug-in container writable by the user: a compatibility folder is simply created;
// a modern one is created by this executable run as root with "--prepare-container" after the user gave
// the administrator password. Returns at once when the container is already writable.
void prepareWithPermission(const Photoshop& photoshop,
                           const platform::PrivilegedRunner& runPrivileged = platform::systemPrivilegedRunner());

// The root side: creates only the "Plug-ins/Ovra" folder of a modern Photoshop, mode 0755, owned by
// `uid`:`gid`, after checking every input. Never changes anything that exists.
void privilegedPrepare(const std::string& path, uint32_t uid, uint32_t gid);

}  // namespace ovra
