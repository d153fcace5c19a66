/*
 * Records the SHA-256 digests of a bundle's files in a property list inside the bundle, and later
 * compares the bundle with that list. sealBundle and sealProblem both take their files from
 * bundleFiles, so they agree on paths and on what is left out. Sealing has to be the last step, as
 * a file added, changed or removed afterwards is a problem; an empty text from sealProblem means
 * none was found.
 */
#include "platform/linux/tools/CodeSeal.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "platform/PropertyList.hpp"

namespace ovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* sealPath = "Contents/_CodeSignature/CodeResources";
constexpr size_t sealLimit = 16 * 1024 * 1024;

// Relative path → digest of every regular file except the seal; links and special files are refused.
std::map<std::string, std::string> bundleFiles(const std::string& bundle) {
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(bundle); entry != fs::recursive_directory_iterator(); ++entry) {
        // symlink_status does not follow links, so a link is refused below instead of being read
        // as its target.
        const fs::file_status status = entry->symlink_status();
        const std::string relative = fs::relative(entry->path(), bundle).generic_string();
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) throw std::runtime_error(relative + ": not a regular file");
        // The seal cannot contain its own digest; leaving it out also lets a bundle be sealed
        // again.
        if (relative != sealPath) files.emplace(relative, fileSHA256(entry->path().string()));
    }
    return files;
}

}  // namespace

void sealBundle(const std::string& bundle) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, digest] : bundleFiles(bundle)) files[path] = digest;
    fs::create_directories(fs::path(bundle) / "Contents/_CodeSignature");
    writeFileAtomically(bundle + "/" + sealPath, xmlPropertyList({{"files", files}}), 0644);
}

std::string sealProblem(const std::string& bundle) {
    try {
        const nlohmann::json seal = parsePropertyList(readFileContents(bundle + "/" + sealPath, sealLimit));
        const nlohmann::json& listed = seal.at("files");
        if (!listed.is_object()) return "the seal lists no files";
        const auto files = bundleFiles(bundle);
        for (const auto& [path, digest] : files) {
            auto entry = listed.find(path);
            if (entry == listed.end()) return path + ": not sealed";
            if (!entry->is_string() || entry->get<std::string>() != digest) return path + ": modified";
        }
        // The loop above finds added and changed files; this one finds those listed but gone. With
        // a and b sealed and only a present, it reports b.
        for (const auto& [path, digest] : listed.items())
            if (!files.contains(path)) return path + ": missing";
        return {};
    } catch (const std::exception& error) {
        // A damaged seal or a link in the bundle throws above and comes back as a text like other
        // problems.
        return error.what();
    }
}

}  // namespace ovra::platform
