// fileSHA256 against `openssl dgst -sha256` on a 1 GiB file, the peak memory of a process that only
// hashes, and the overhead of `run` over a bare spawn-and-wait.
#include <fcntl.h>
#include <unistd.h>

#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "bench/support/Measure.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

using namespace ovra;

int main() {

    bench::Scratch scratch("core");
    const auto file = scratch.path() / "one-gib";
    bench::writeRandomFile(file, size_t{1} << 30);
    const double gib = 1.0;
    bench::toolSeconds({"/usr/bin/openssl", "dgst", "-sha256", file.string()});  // warm the page cache
    double tool = bench::toolSeconds({"/usr/bin/openssl", "dgst", "-sha256", file.string()});
    double ours = bench::secondsOf([&] { fileSHA256(file.string()); });
    bench::report("fileSHA256 1 GiB throughput", gib / ours, "openssl dgst", gib / tool, "GiB/s");

    CommandResult child = run(OVRA_HASH_PROCESS, {file.string()}, 120);
    bench::reportValue("fileSHA256 1 GiB peak RSS of the hashing process", std::stod(child.output), "MiB");

    UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    double bare = bench::medianSeconds(301, [&] { platform::reapChild(platform::spawnChild("/bin/true", {}, sink.get())); });
    double ran = bench::medianSeconds(301, [] { run("/bin/true", {}); });
    bench::report("run /bin/true median", ran * 1000, "bare spawn+wait", bare * 1000, "ms");
    bench::reportValue("run /bin/true median overhead", (ran - bare) * 1000, "ms");
    return 0;
}
