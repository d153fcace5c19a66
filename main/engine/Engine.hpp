#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/BuildSettings.hpp"
#include "Core/Photoshop.hpp"
#include "feed/Fetch.hpp"
#include "feed/Release.hpp"
#include "platform/Defaults.hpp"

namespace ovra {

// A verified release and the package file that matches it.
struct ReleasePackage {
    Release release;
    std::string package;
};

// Everything the assistant knows about one plug-in branch's releases: its shipped configuration and
// release, the newest verified feed release in its private data folder, and the records that keep it
// from ever going back to an older version or a second package under a seen version.
class Engine {
  public:
    // Reads the branch's "config.json" from `resources` and makes `cache` (0700). Throws.
    Engine(std::string resources, std::optional<std::string> cache = std::nullopt,
           platform::Defaults defaults = platform::Defaults(),
           std::shared_ptr<Transport> transport = std::make_shared<NetworkTransport>(),
           std::string serviceOrigin = std::string(build::serviceOrigin));

    const Configuration& config() const { return config_; }
    const std::string& resources() const { return resources_; }
    const std::string& cache() const { return cache_; }
    platform::Defaults& defaults() { return defaults_; }

    // The release shipped inside the application, verified with its package.
    ReleasePackage bundled() const;
    // The release of the last accepted feed document, verified with its package; nothing when there is none.
    std::optional<ReleasePackage> cached();
    // Fetches the feed, applies the version rules, and downloads and verifies the package when needed.
    ReleasePackage check(const Progress& progress = {});

    // Unpacks the verified copy of `file` into a staging folder beside the plug-in's folder for `photoshop`
    // and swaps it in, under the branch's installation lock; records the version only after the swap.
    // Returns the text shown to the user. `reached` is told the name of every step done, for crash tests.
    std::string installDirect(const Release& release, const std::string& file, const Photoshop& photoshop,
                              const std::function<void(std::string_view step)>& reached = {});
    // An unattended engine (the background pass) never installs where the user removed the plug-in; any
    // other install brings it back.
    void setUnattended(bool unattended) { unattended_ = unattended; }

  private:
    void preserveLegacyCache(const Release& record, const std::string& bytes);
    std::string packageFor(const Release& release) const { return cache_ + "/" + release.sha256 + ".ccx"; }
    std::string download(const Release& release, const Progress& progress);

    std::string resources_;
    Configuration config_;
    std::string cache_;
    platform::Defaults defaults_;
    std::shared_ptr<Transport> transport_;
    std::string serviceOrigin_;
    bool unattended_ = false;
};

// The engine of "modern" or "compatibility" with the application's resources, the branch's data folder
// and records, and the network. Throws "插件分支无效" for any other name.
std::unique_ptr<Engine> engineFor(const std::string& branch);

// The running application's resource folder (its bundle's Contents/Resources).
std::string applicationResources();

}  // namespace ovra
