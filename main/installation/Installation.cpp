#include "installation/Installation.hpp"

#include <exception>
#include <filesystem>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "Core/Uuid.hpp"
#include "Core/Version.hpp"
#include "feed/LinkedPath.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/PathExchange.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr const char* downgradeMessage = "已安装较新助手，拒绝降级";
constexpr size_t aliasLimit = 1024 * 1024;

std::string versionText(const Json& info) {
    auto found = info.find("CFBundleShortVersionString");
    return found != info.end() && found->is_string() ? found->get<std::string>() : "0.0.0";
}

Version bundleVersion(const std::string& bundle) {
    return Version(versionText(macAssistantInfo(bundle)));
}

std::string executableDigest(const std::string& bundle) {
    return fileSHA256(bundle + "/Contents/MacOS/OvraAssistant");
}

bool present(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string backupName(const std::string& copy) {
    return parentFolder(copy) + "/.ovra-assistant-backup-" + newUUID() + ".ovra-backup";
}

std::string stageName(const std::string& copy) {
    return parentFolder(copy) + "/.ovra-assistant-stage-" + newUUID() + ".app";
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::optional<std::string> contentsIfReadable(const std::string& path) {
    try {
        return readFileContents(path, aliasLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool sameBuild(const std::string& target, const std::string& source) {
    if (versionText(macAssistantInfo(target)) != versionText(macAssistantInfo(source))) return false;
    const std::string sourceDigest = executableDigest(source);
    try {
        if (executableDigest(target) != sourceDigest) return false;
        verifyMacBundle(target);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// One replacement of the installed copy, with what it takes to undo every step made so far.
class Replacement {
  public:
    Replacement(std::string installTarget, std::string homeFolder, std::optional<std::string> legacyCopy,
                bool registering, RegistrationRefresh refreshing, CopyRegistration unregistering)
        : target(std::move(installTarget)),
          home(std::move(homeFolder)),
          legacy(std::move(legacyCopy)),
          registerCopy(registering),
          refreshRegistration(std::move(refreshing)),
          unregisterRegistration(std::move(unregistering)) {}

    const std::string target;
    const std::string home;
    const std::optional<std::string> legacy;

    void refresh(const std::string& installed) const {
        if (refreshRegistration)
            refreshRegistration(installed, home);
        else
            refreshMacAssistantLaunchEntries(installed, home);
    }

    // Moves a copy still at the user's place to its hidden backup name.
    void retireLegacy() {
        if (!legacy || !present(*legacy)) return;
        if (registerCopy) unregisterRegistration(*legacy);
        const std::string backup = backupName(*legacy);
        fs::rename(*legacy, backup);
        legacyBackup = backup;
    }

    // Alias, registration and legacy copy for a target that already holds this build. The alias is repointed
    // while the copy it may lead to is still in place: once retired, it would lead nowhere and stay so.
    std::string settle() {
        repairMacAssistantAlias(target, home);
        retireLegacy();
        if (registerCopy) refresh(target);
        return target;
    }

    std::string replace(const std::string& source, const std::function<void()>& beforeCommit) {
        staged = stageName(target);
        try {
            fs::copy(source, staged, fs::copy_options::recursive);
            verifyMacBundle(staged);
            keepAlias(macAssistantAliasURL(home));
        } catch (...) {
            removeQuietly(staged);
            throw;
        }
        try {
            hadOld = present(target);
            if (hadOld && registerCopy) unregisterRegistration(target);
            if (beforeCommit) beforeCommit();
            commit();
            repairMacAssistantAlias(target, home);
            retireLegacy();
            if (registerCopy) refresh(target);
            return target;
        } catch (...) {
            rollBack();
            throw;
        }
    }

  private:
    const bool registerCopy;
    const RegistrationRefresh refreshRegistration;
    const CopyRegistration unregisterRegistration;
    std::string staged;
    bool hadOld = false;
    bool committed = false;
    std::string oldCopy;  // where the replaced copy is while it is out of service
    std::optional<std::string> legacyBackup;
    std::optional<std::string> aliasBytes;
    bool aliasForeign = false;  // something of the user's own under the alias's name: never touched

    // Remembers the Desktop alias for a rollback. Anything too large or not a file is no alias of ours, and
    // the repair leaves it alone, so there is nothing to put back.
    void keepAlias(const std::string& alias) {
        rejectLinkedPath(alias);
        if (!present(alias)) return;
        try {
            aliasBytes = readFileContents(alias, aliasLimit);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_too_large && error.code() != std::errc::invalid_argument)
                throw;
            aliasForeign = true;
        }
    }

    // The new copy takes the target's place in one step; the target is never empty in between.
    void commit() {
        if (!hadOld) {
            platform::renameWithoutReplacing(staged, target);
            committed = true;
            return;
        }
        platform::exchangePaths(staged, target);
        committed = true;
        oldCopy = staged;
        const std::string backup = backupName(target);
        fs::rename(staged, backup);
        oldCopy = backup;
    }

    // The new copy leaves the target (under a hidden name, so an interrupted removal never leaves a partial
    // bundle in service) before anything else is undone; a failure there stops the rollback. Every later
    // step runs even when one before it failed, so that a full Desktop cannot leave the old copy
    // unregistered; the first of their failures is thrown in place of the original error.
    void rollBack() {
        std::exception_ptr failure;
        const auto attempt = [&failure](const std::function<void()>& step) {
            try {
                step();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        };
        if (committed) {
            const std::string leaving = hadOld ? oldCopy : stageName(target);
            if (hadOld)
                platform::exchangePaths(oldCopy, target);
            else
                fs::rename(target, leaving);
            attempt([&] { fs::remove_all(leaving); });
        }
        if (legacyBackup) attempt([&] { platform::renameWithoutReplacing(*legacyBackup, *legacy); });
        attempt([&] { restoreAlias(); });
        if (registerCopy) {
            const std::optional<std::string> inService = hadOld         ? std::optional(target)
                                                         : legacyBackup ? legacy
                                                                        : std::nullopt;
            try {
                if (inService) refresh(*inService);
            } catch (const std::exception&) {
            }
        }
        removeQuietly(staged);
        if (failure) std::rethrow_exception(failure);
    }

    // Writes the kept alias back only where it changed: a repair that failed on a full Desktop left it as it
    // was, and writing it again would fail the same way.
    void restoreAlias() const {
        const std::string alias = macAssistantAliasURL(home);
        if (aliasBytes) {
            if (contentsIfReadable(alias) != aliasBytes) writeFileAtomically(alias, *aliasBytes, 0644);
        } else if (!aliasForeign) {
            fs::remove(alias);
        }
    }
};

}  // namespace

std::optional<std::string> macAssistantRedirectTarget(const std::string& running, const std::string& target) {
    if (macAssistantSamePath(running, target)) return std::nullopt;
    const bool managed = macAssistantManagedCopy(running);
    if (!present(target)) {
        if (managed) throw AssistantError("这是助手备份，不能直接运行。请从应用程序打开助手，或先恢复安装。");
        return std::nullopt;
    }
    const Json targetInfo = macAssistantInfo(target);
    if (!managed && macAssistantIsInstalled(running, target)) return std::nullopt;
    const Version runningVersion(versionText(macAssistantInfo(running)));
    const Version targetVersion(versionText(targetInfo));
    if (managed || runningVersion < targetVersion) {
        verifyMacBundle(target);
        return target;
    }
    if (runningVersion == targetVersion) {
        try {
            verifyMacBundle(target);
            return target;
        } catch (const std::exception&) {
            verifyMacBundle(running);
        }
    }
    return std::nullopt;
}

std::string installMacAssistant(const std::string& source, const std::string& home, const std::string& system,
                                bool registerCopy, const std::function<void()>& beforeCommit,
                                const RegistrationRefresh& refreshRegistration,
                                const CopyRegistration& unregisterRegistration) {
    Replacement replacement{macAssistantInstallTarget(home, system),
                            home,
                            macLegacyAssistantToMigrate(home, system),
                            registerCopy,
                            refreshRegistration,
                            unregisterRegistration};
    const std::string& target = replacement.target;
    verifyMacBundle(source);
    const Version sourceVersion = bundleVersion(source);
    if (replacement.legacy && !macAssistantSamePath(*replacement.legacy, source) &&
        sourceVersion < bundleVersion(*replacement.legacy))
        throw AssistantError(downgradeMessage);
    if (macAssistantSamePath(target, source)) return replacement.settle();
    rejectLinkedPath(target);
    fs::create_directories(parentFolder(target));
    if (present(target)) {
        if (sourceVersion < bundleVersion(target)) throw AssistantError(downgradeMessage);
        if (sameBuild(target, source)) return replacement.settle();
    }
    return replacement.replace(source, beforeCommit);
}

}  // namespace ovra
