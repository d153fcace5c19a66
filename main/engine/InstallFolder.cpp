/*
 * Works out where a given Photoshop loads the plug-in from and which version is installed there,
 * for both branches. directContainer yields the containing folder, while installedPluginVersion
 * takes the plug-in's own folder, picks the manifest by branch and passes its bytes to the
 * matching parser, which checks the identity before it returns a version. An absent folder is an
 * empty result, but a bad manifest is an exception. Nothing here writes to disk or keeps state
 * between calls.
 */
#include "engine/InstallFolder.hpp"

#include <sys/stat.h>

#include <pugixml.hpp>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Files.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Run.hpp"
#include "Core/Version.hpp"
#include "discovery/Discovery.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/Bundle.hpp"
#include "platform/Folders.hpp"

namespace ovra {
namespace {

constexpr size_t manifestLimit = 1024 * 1024;

// Looks at the name itself, so a dangling link counts as present; any lstat failure, not just
// absence, reads as false.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Output such as "x86_64 arm64" passes and "arm64" alone does not; a nonzero exit code counts as
// no Intel code.
bool hasIntelCode(const std::string& executable) {
    CommandResult result = run(std::string(build::lipoTool), {"-archs", executable}, 30, 65536);
    return result.code == 0 && result.output.find("x86_64") != std::string::npos;
}

}  // namespace

std::string compatibilityVersion(std::string_view bytes) {
    pugi::xml_document document;
    // The default parse never loads a DTD or external entity.
    if (pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size()); !parsed)
        throw std::runtime_error(std::string("XML: ") + parsed.description());
    pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "ExtensionManifest") throw AssistantError("已安装插件清单无效");
    pugi::xpath_node_set extensions = document.select_nodes("/ExtensionManifest/ExtensionList/Extension");
    if (extensions.empty()) throw AssistantError("已安装插件清单无效");
    // Only the first Extension is checked for the identity, so the panel's own entry has to lead
    // the list.
    pugi::xml_node first = extensions.first().node();
    pugi::xml_attribute version = root.attribute("ExtensionBundleVersion");
    if (!first || std::string_view(first.attribute("Id").value()) != compatID || !version)
        throw AssistantError("已安装插件清单无效");
    return version.value();
}

std::string modernVersion(std::string_view bytes) {
    const Json manifest = parseJson(bytes);
    auto id = manifest.is_object() ? manifest.find("id") : manifest.end();
    auto version = manifest.is_object() ? manifest.find("version") : manifest.end();
    // The order of the tests matters: the iterators are dereferenced only once they are known not
    // to be end().
    if (!manifest.is_object() || id == manifest.end() || !id->is_string() ||
        id->get<std::string>() != modernID || version == manifest.end() || !version->is_string())
        throw AssistantError("已安装插件清单无效");
    return version->get<std::string>();
}

std::string directContainer(const Photoshop& photoshop) {
    // The application is read again from its path, so the branch follows the version there now,
    // not the one the caller remembers.
    std::optional<Photoshop> current = readPhotoshop(photoshop.path, "19.0.0");
    if (!current) throw AssistantError("Photoshop 路径已失效");
    if (branchFor(current->version) == "modern") return parentFolder(current->path) + "/Plug-ins/Ovra";
    std::optional<platform::Bundle> bundle = platform::openBundle(current->path);
    std::optional<std::string> executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable || !hasIntelCode(*executable))
        throw AssistantError("此 Photoshop 没有 Intel 架构，不能加载 CEP 兼容版");
    return platform::homeFolder() + "/Library/Application Support/Adobe/CEP/extensions";
}

std::optional<std::string> installedPluginVersion(const std::string& at, const std::string& branch) {
    rejectLinkedPath(at);
    const bool compatibility = branch == "compatibility";
    const std::string manifest = at + (compatibility ? "/CSXS/manifest.xml" : "/manifest.json");
    // A missing manifest has two meanings: with no folder nothing is installed, while a folder
    // without one is damaged and must not pass for absent.
    if (!exists(manifest)) {
        if (exists(at)) throw AssistantError("插件目录存在但清单缺失，请修复安装后再检查");
        return std::nullopt;
    }
    rejectLinkedPath(manifest);
    const std::string bytes = readFileContents(manifest, manifestLimit);
    std::string version = compatibility ? compatibilityVersion(bytes) : modernVersion(bytes);
    static_cast<void>(Version(version));  // only a well-formed version is reported
    return version;
}

}  // namespace ovra
