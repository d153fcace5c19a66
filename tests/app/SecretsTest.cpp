#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/BuildSettings.hpp"
#include "DemoService.hpp"
#include "account/Account.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"
#include "diagnosis/SupportReport.hpp"
#include "installation/Installation.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/InstallFixture.hpp"
#include "tests/support/SealedAssistant.hpp"

namespace {

std::mutex spawnedMutex;
// The command line of every child this process started: its arguments as the program got them, and what
// /proc/PID/cmdline showed every other user right after the start.
std::vector<std::string> spawned;

std::string commandLine(char* const argv[]) {
    std::string line;
    for (size_t index = 0; argv[index] != nullptr; ++index) line.append(argv[index]).push_back('\0');
    return line;
}

}  // namespace

// Every child of the product starts through posix_spawn; this definition takes its place in the test
// program, so each start is seen without a seam in the product.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const auto real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
    const int result = real(pid, path, actions, attributes, argv, envp);
    std::string shown;
    if (result == 0) {
        // glibc returns once the child has executed its program, so /proc shows the program's arguments.
        const std::string procFile = "/proc/" + std::to_string(*pid) + "/cmdline";
        if (FILE* file = std::fopen(procFile.c_str(), "rb")) {
            char buffer[4096];
            for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                shown.append(buffer, count);
            std::fclose(file);
        }
    }
    std::lock_guard lock(spawnedMutex);
    spawned.push_back(commandLine(argv));
    if (!shown.empty()) spawned.push_back(shown);
    return result;
}

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Standard output and error of this process go to files while the object lives.
class CapturedOutput {
  public:
    explicit CapturedOutput(const fs::path& folder) {
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            const fs::path file = folder / (stream == STDOUT_FILENO ? "stdout" : "stderr");
            files_.push_back(file);
            saved_.push_back(::dup(stream));
            const int output = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(output, stream);
            ::close(output);
        }
    }
    ~CapturedOutput() { stop(); }

    std::vector<std::string> stop() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        for (size_t index = 0; index < saved_.size(); ++index) {
            ::dup2(saved_[index], index == 0 ? STDOUT_FILENO : STDERR_FILENO);
            ::close(saved_[index]);
        }
        saved_.clear();
        std::vector<std::string> contents;
        for (const fs::path& file : files_) contents.push_back(test::readFile(file));
        return contents;
    }

  private:
    std::vector<fs::path> files_;
    std::vector<int> saved_;
};

// The places where a secret was found in `text`, named by `where`.
std::vector<std::string> leaks(const std::string& text, const std::set<std::string>& secrets,
                               const std::string& where) {
    std::vector<std::string> found;
    for (const std::string& secret : secrets)
        if (text.find(secret) != std::string::npos) found.push_back(where);
    return found;
}

std::vector<std::string> leaksUnder(const fs::path& folder, const std::set<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (fs::is_regular_file(entry.symlink_status()))
            for (const std::string& place : leaks(test::readFile(entry.path()), secrets, entry.path()))
                found.push_back(place);
    return found;
}

// The TMPDIR of the process points into `folder` while the object lives, so the command runner's working
// folders are written under the home that is searched.
class TemporaryFolderSetting {
  public:
    explicit TemporaryFolderSetting(const fs::path& folder) {
        if (const char* value = std::getenv("TMPDIR")) previous_ = value;
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSetting() {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> previous_;
};

using SecretsNeverLeak = test::InstallFixture;

// Sign-in, renewal, a works download, an order and a device approval at the demo service, then the work
// that starts child processes while signed in: plug-in installations of both branches and the assistant's
// own installation with its session handed over. No file under the home, no output and no child's command
// line may hold the session cookie, the CSRF token or the password.
TEST_F(SecretsNeverLeak, NotInFilesOutputOrChildCommandLines) {
    TemporaryFolderSetting temporary(home.path() / "tmp");
    demo::DemoService service;
    service.start();
    auto account = test::localAccount(service.origin(), portalRoot());
    std::set<std::string> secrets = {service.password()};
    auto noteSecrets = [&] {
        for (const std::string& secret : {account->cookie, account->csrf})
            if (!secret.empty()) secrets.insert(secret);
    };
    const fs::path system = home.path() / "System/Applications";
    fs::create_directories(system);
    fs::create_directories(home.path() / "Desktop");
    fs::create_directories(home.path() / "Documents");
    {
        std::lock_guard lock(spawnedMutex);
        spawned.clear();
    }

    test::TemporaryFolder captures;
    CapturedOutput output(captures.path());
    test::signIn(*account, service, true);
    noteSecrets();
    account->refresh(true);
    noteSecrets();

    Json psd, preview;
    for (const Json& artifact : account->artifacts("work-3"))
        (text(artifact, "kind") == "psd" ? psd : preview) = artifact;
    account->downloadArtifact(psd, (home.path() / "Documents/work.psd").string());
    account->preview(preview);
    const std::string order = text(account->createOrder(600), "id");

    Companion companion("2.3.3");
    std::string approval;
    companion.onConnect = [&](const std::string& code, const std::string&) {
        account->approveDevice(code);
        approval = "approved";
        companion.finish(approval);
    };
    test::writeFile(companionRoot() + "/modern-companion-request.json",
                    Json{{"schema", 1},
                         {"branch", "modern"},
                         {"id", "REQ-00000001"},
                         {"time", bridgeTime(systemClock())},
                         {"action", "connect"},
                         {"userCode", service.deviceCodes()[0]}}
                        .dump());
    companion.poll(false, account->signedIn(), account->gatewayTag());

    for (const char* branch : {"modern", "compatibility"})
        engine(branch).installDirect(package(branch, "2.0.0"), archive(branch, "2.0.0"), photoshopOf(branch));
    account->prepareUpdate();
    const fs::path assistant = home.path() / "Downloads/Ovra 官方插件助手.app";
    test::makeSealedAssistant(OVRA_ASSISTANT_BUNDLE, assistant, "2.4.0", "handed-over");
    installMacAssistant(assistant.string(), home.path().string(), system.string(), true, {});
    noteSecrets();
    std::cout << "captured output" << std::endl;
    std::cerr << "captured error" << std::endl;
    const std::vector<std::string> streams = output.stop();

    // The scenario really ran, and every channel searched really carries what passed through it.
    EXPECT_EQ(approval, "approved");
    EXPECT_EQ(text(readBridge("modern-companion-status.json").value_or(Json()), "state"), "approved");
    EXPECT_TRUE(account->pending);
    EXPECT_GE(secrets.size(), 3u) << "password, cookie and token";
    for (const std::string& secret : secrets) EXPECT_GE(secret.size(), 12u) << "too short to search for";
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NE(streams[0].find("captured output"), std::string::npos);
    EXPECT_NE(streams[1].find("captured error"), std::string::npos);
    std::vector<std::string> children;
    {
        std::lock_guard lock(spawnedMutex);
        children = spawned;
    }
    for (const std::string_view tool :
         {build::unzipTool, build::zipinfoTool, build::lipoTool, build::codesignTool, build::lsregisterTool})
        EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                                [&](const std::string& line) { return line.starts_with(tool); }))
            << tool << " was expected among the children";

    const fs::path planted = home.path() / "planted";
    test::writeFile(planted, "cookie=" + account->cookie);
    EXPECT_EQ(leaksUnder(home.path(), secrets), std::vector<std::string>{planted.string()}) << "control";
    fs::remove(planted);

    EXPECT_EQ(leaksUnder(home.path(), secrets), std::vector<std::string>{});
    EXPECT_EQ(leaks(streams[0] + streams[1], secrets, "standard output or error"),
              std::vector<std::string>{});
    for (const std::string& line : children)
        EXPECT_EQ(leaks(line, secrets, "command line"), std::vector<std::string>{}) << line;

    // The support report of this machine holds none of them either, nor the device code, the order, the
    // e-mail address or the home folder's path; it does hold the parts that are not secret.
    HostSources hosts;
    hosts.places = DiscoveryPlaces{{(home.path() / "Applications").string()}, ""};
    hosts.engineFor = [this](const std::string& branch) { return std::make_unique<Engine>(engine(branch)); };
    const std::string report = supportReport(hosts);
    EXPECT_NE(report.find("modern-companion-status.json"), std::string::npos) << report;
    EXPECT_NE(report.find("~/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app"), std::string::npos)
        << report;
    EXPECT_EQ(leaks(report, secrets, "support report"), std::vector<std::string>{});
    for (const std::string& personal :
         {service.deviceCodes()[0], order, service.email(), home.path().string()}) {
        EXPECT_GE(personal.size(), 12u);
        EXPECT_EQ(report.find(personal), std::string::npos) << personal;
    }
}

}  // namespace
}  // namespace ovra
