#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Photoshop.hpp"
#include "engine/Engine.hpp"

namespace ovra {

// Something about a copy of the plug-in that the user should know: the line shown for it and the action that
// mends it.
struct Finding {
    std::string kind;  // "shadowed", "manifest", "leftover", "missing", "changed", "extra", "link",
                       // "unverified"; on a card also "files" and "leftovers" (see cardFindings)
    std::string path;  // the file inside the copy it is about, "" for the whole copy; of "shadowed": the
                       // folder of the copy that loads instead
    std::string message;
    std::string action;  // "repair" (reinstall the verified package), "reveal" (show the folder to the user)

    friend bool operator==(const Finding&, const Finding&) = default;
};

// One copy of the plug-in that could load into a Photoshop.
struct PluginCopy {
    std::string folder;
    std::string place;  // "product" (Plug-ins/Ovra), "user-extensions" or "system-extensions"
    std::string branch;
    std::string pluginID;
    std::optional<std::string> version{};  // from its manifest; none when that cannot be read
    uint64_t size = 0;                     // bytes of its files
    bool loaded = false;                   // the copy this Photoshop loads
    bool managed = false;                  // the folder this assistant installs into, repairs and removes
    std::vector<Finding> findings{};
};

// A Photoshop with every copy that could load into it.
struct HostCopies {
    Photoshop photoshop;
    std::string branch;     // "modern", "compatibility" or "unsupported"
    std::string container;  // where the assistant installs its plug-in; "" when unsupported
    std::vector<PluginCopy> copies;
};

// What an install, a download or a removal that did not end left behind.
struct Leftover {
    std::string path;
    std::string kind;  // "stage", "previous", "removed", "working", "download"
    std::string branch;
    uint64_t size = 0;
};

// A backup copy of a replaced or removed plug-in in a branch's data folder.
struct BackupFolder {
    std::string branch;
    std::string path;
    std::optional<std::string> destination;  // the folder it was copied from, when known
    uint64_t size = 0;
    bool kept = false;  // stays when the backups are next pruned
};

struct Inventory {
    std::vector<HostCopies> photoshops;
    std::vector<Leftover> leftovers;
    std::vector<BackupFolder> backups;
};

// The system-wide CEP extensions folder (a build setting).
std::string systemExtensionsFolder();

// Where copies are looked for besides the Photoshops and the user's CEP extensions folder.
struct HealthPlaces {
    std::function<std::unique_ptr<Engine>(const std::string& branch)> engineFor = ovra::engineFor;
    std::string systemExtensions = systemExtensionsFolder();
};

// A copy compared with what was installed: "intact", "differs" or "unverified" (nothing to compare with),
// against its installed-file "record" or the verified "package" of its version.
struct CopyCheck {
    std::string state;
    std::string basis;  // "record", "package" or ""
    std::vector<Finding> findings;
};

}  // namespace ovra
