#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Core/BuildSettings.hpp"
#include "Core/Clock.hpp"
#include "platform/Defaults.hpp"

namespace ovra {

struct MacHelperRelease;

// Where the updater looks and what it trusts; the application keeps the defaults.
struct HelperUpdateSettings {
    std::string serviceOrigin = std::string(build::serviceOrigin);
    std::string caFile;  // certificates trusted for the feed and the archive; empty: the system's store
    Clock clock = systemClock();
    // The publisher key of the assistant feed; empty: the modern plug-in branch's configured key.
    std::function<std::string()> publicKey;
};

// Finds, downloads and stages a newer build of the assistant itself, and publishes every change of its
// state to `onState` and to the bridge file "helper-update-status.json".
class MacHelperUpdater {
  public:
    using StateObserver =
        std::function<void(const std::string& phase, const std::optional<std::string>& latestVersion,
                           const std::string& message)>;

    explicit MacHelperUpdater(HelperUpdateSettings settings = {});

    // Records and publishes a state; an unchanged state is not published again.
    void state(const std::string& phase, const std::optional<std::string>& latestVersion,
               const std::string& message);

    // One check: the staged application bundle, or nothing when no check was due or nothing newer exists.
    // Throws after recording the "error" state. Runs on one background thread at a time.
    std::optional<std::string> stage(bool force);

    std::chrono::system_clock::time_point next = std::chrono::system_clock::time_point::min();
    std::string phase = "idle";
    std::optional<std::string> latestVersion;
    std::string message = "启动后自动检查官网更新。";
    StateObserver onState;

  private:
    // What a check has learnt so far, for the wording of its failure.
    struct Attempt {
        std::optional<std::string> version;
        int64_t received = 0;
        int64_t size = 0;
    };

    std::optional<std::string> check(Attempt& attempt);
    std::string unpack(const MacHelperRelease& release, const std::string& folder);

    HelperUpdateSettings settings_;
};

// Whether a staged update may be applied now: never while work runs; on request at once; by itself only
// when automatic updates are on and the window is hidden.
bool helperMayApply(bool visible, bool busy, bool automatic, bool manual);

// Whether "helperAutomatic" in `settings` lets a staged update apply by itself: on unless it holds false.
// The settings page's box and the maintenance tick both read it here, so they always agree.
bool helperAutomaticOn(const platform::Defaults& settings);

}  // namespace ovra
