#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Photoshop.hpp"
#include "discovery/Discovery.hpp"
#include "engine/Engine.hpp"
#include "platform/Defaults.hpp"

namespace ovra {

// One Photoshop installation with its plug-in branch, installed and installable versions, and why it cannot
// be handled when it cannot.
struct HostRow {
    Photoshop app;
    std::string branch;  // "modern", "compatibility" or "unsupported"
    std::optional<std::string> installed;
    std::optional<std::string> latest;
    std::optional<std::string> error;
    std::optional<std::string> updateNotice;  // does not block installing

    bool canInstall() const;
    // The row's button title.
    std::string action() const;
    // The row's status text.
    std::string state() const;

    friend bool operator==(const HostRow&, const HostRow&) = default;
};

// Where the rows come from; the defaults are the application's own engines and discovery places.
struct HostSources {
    std::function<std::unique_ptr<Engine>(const std::string& branch)> engineFor = ovra::engineFor;
    DiscoveryPlaces places = standardDiscoveryPlaces();
};

// One row per discovered Photoshop (with the "photoshopPaths" of `settings` added), in discovery order.
// A row never fails as a whole: failures become its `error`, a failed feed check its `updateNotice`.
std::vector<HostRow> macHostRows(bool checkNetwork, platform::Defaults& settings,
                                 const HostSources& sources = {});

// The newest of the shipped, the cached and the just `fetched` release of the engine's branch; throws
// "已验证过更新版本，请恢复完整缓存后再安装" when a newer version was already verified or installed, so a
// lost cache never downgrades the plug-in. Callers check before they choose: a check that fetches the
// verified package again is what ends that refusal after a broken download.
ReleasePackage chosenPackage(Engine& engine, const std::optional<ReleasePackage>& fetched = std::nullopt);

}  // namespace ovra
