// installDirect of a 200 MiB, 3,000-entry package into a Photoshop whose plug-in is already installed,
// against the standard tools doing the same work: cp of the package, openssl dgst -sha256, unzip -Z1, zipinfo
// -l, unzip -q -d, sha256sum of the unpacked files (the installed-file record), and two cp -a of the unpacked
// folder (staging and backup).
#include <iostream>
#include <string>

#include "Core/Run.hpp"
#include "bench/support/LargePackage.hpp"
#include "bench/support/Measure.hpp"
#include "bench/support/SamplePhotoshop.hpp"
#include "engine/Engine.hpp"
#include "platform/Folders.hpp"

using namespace ovra;
namespace fs = std::filesystem;

namespace {

// Measures a repeated install by our engine and then the same steps done by separate tools, each
// over several rounds, keeping the fastest round of either side. Both sides start from the same
// archive and write below the same scratch folder. The engine part has to run first, as it leaves
// behind the plug-in folder that the tools' staging copy goes into. Clean-up between rounds is
// kept outside the timed calls.
constexpr size_t mebibyte = 1024 * 1024;
constexpr size_t packageSize = 200 * mebibyte;
constexpr int entries = 3000;
constexpr int rounds = 3;

// Deletes only direct children of the folder whose names begin with the prefix; other cache
// entries stay for the next round.
void removeEntries(const fs::path& folder, const std::string& prefix) {
    for (const std::string& name : platform::folderEntries(folder.string()))
        if (name.starts_with(prefix)) fs::remove_all(folder / name);
}

}  // namespace

int main() {
    bench::Scratch scratch("install");
    const bench::LargePackage prepared = bench::prepareLargePackage(scratch.path(), packageSize, entries);
    const std::string& archive = prepared.archive;
    const Release& release = prepared.release;
    const fs::path cache = scratch.path() / "cache";
    Engine engine(prepared.resources.string(), cache.string(),
                  platform::Defaults("local.ovra.unified-assistant.modern"));

    const fs::path applications = prepared.home / "Applications/Adobe Photoshop 2025";
    const fs::path bundle = applications / "Adobe Photoshop 2025.app";
    bench::writeSamplePhotoshop(bundle, "26.1.0");
    const Photoshop photoshop{bundle.string(), "Adobe Photoshop 2025", "26.1.0", true};

    // This install is not timed. Without it, the first timed round would meet an empty Photoshop
    // and do different work from the later ones.
    engine.installDirect(release, archive, photoshop);  // the plug-in is already installed from here on
    removeEntries(cache, "backup-");
    double ours = 0;
    for (int round = 0; round < rounds; ++round) {
        double seconds = bench::secondsOf([&] { engine.installDirect(release, archive, photoshop); });
        ours = round == 0 ? seconds : std::min(ours, seconds);
        // Backups are cleared after the clock has stopped, so they neither pile up across rounds
        // nor count towards the time.
        removeEntries(cache, "backup-");
    }

    const fs::path tools = scratch.path() / "tools";
    double theirs = 0;
    for (int round = 0; round < rounds; ++round) {
        // Every round needs an empty folder: unzip without an overwrite option asks before
        // replacing files that already exist.
        fs::remove_all(tools);
        fs::create_directories(tools);
        const std::string copy = (tools / "package.ccx").string();
        const std::string unpacked = (tools / "unpacked").string();
        // The steps depend on each other from top to bottom, as later ones read the copy and the
        // unpacked folder. In the shell step, the extra "sh" becomes $0 and the unpacked path $1.
        // cp does not create missing parents, so Plug-ins/Ovra must exist by now.
        double sum =
            bench::toolSeconds({"/bin/cp", archive, copy}) +
            bench::toolSeconds({"/usr/bin/openssl", "dgst", "-sha256", copy}) +
            bench::toolSeconds({"/usr/bin/unzip", "-Z1", copy}) +
            bench::toolSeconds({"/usr/bin/zipinfo", "-l", copy}) +
            bench::toolSeconds({"/usr/bin/unzip", "-q", copy, "-d", unpacked}) +
            bench::toolSeconds({"/bin/sh", "-c",
                                "find \"$1\" -type f -exec /usr/bin/sha256sum {} + >/dev/null", "sh",
                                unpacked}) +
            bench::toolSeconds({"/bin/cp", "-a", unpacked, (applications / "Plug-ins/Ovra/stage").string()}) +
            bench::toolSeconds({"/bin/cp", "-a", unpacked, (tools / "backup").string()});
        // If stage were left in place, the next cp -a would put its copy inside it as
        // stage/unpacked.
        fs::remove_all(applications / "Plug-ins/Ovra/stage");
        theirs = round == 0 ? sum : std::min(theirs, sum);
    }
    fs::remove_all(tools);
    bench::report("installDirect 200 MiB/3000 entries over an installed plug-in", ours,
                  "cp+openssl dgst+unzip -Z1+zipinfo -l+unzip -q+sha256sum of the files+2×cp -a", theirs,
                  "s");
    return 0;
}
