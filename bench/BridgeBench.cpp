// writeBridge + readBridge round trip, and Companion.poll with both branches' request files present: the
// resident assistant does both every two seconds on its main thread.
#include <cstdlib>
#include <filesystem>

#include "bench/support/Measure.hpp"
#include "bridge/BridgeFiles.hpp"
#include "bridge/Companion.hpp"

using namespace ovra;

int main() {
    bench::Scratch scratch("bridge");
    setenv("HOME", scratch.path().c_str(), 1);
    const Json status = {{"schema", 1},         {"branch", "modern"},   {"requestId", "REQ-0000001"},
                         {"state", "approved"}, {"time", bridgeTime()}, {"helperVersion", "2.3.3"}};
    double median = bench::medianSeconds(501, [&] {
        writeBridge("modern-companion-status.json", status);
        readBridge("modern-companion-status.json");
    });
    bench::reportValue("writeBridge + readBridge round trip median", median * 1e6, "µs");

    for (const char* branch : {"modern", "compatibility"})
        writeBridge(std::string(branch) + "-companion-request.json", {{"schema", 1},
                                                                      {"branch", branch},
                                                                      {"id", std::string("REQ-") + branch},
                                                                      {"time", bridgeTime()},
                                                                      {"action", "connect"},
                                                                      {"userCode", "AB12-CD34-EF56"}});
    const std::string receipt = companionRoot() + "/modern-companion-receipt.json";
    const std::string tag(64, 'a');
    // A request taken: presence, both reads, the receipt, the status and the hook; the receipt is removed
    // again so that every round takes it anew.
    double taking = bench::medianSeconds(501, [&] {
        std::filesystem::remove(receipt);
        Companion companion("2.3.3");
        companion.onConnect = [](const std::string&, const std::string&) {};
        companion.poll(false, true, tag);
    });
    bench::reportValue("Companion.poll taking a request (both request files present) median", taking * 1e6,
                       "µs");
    // Both requests already answered: presence, and each branch's request and receipt read.
    Companion idle("2.3.3");
    idle.poll(false, true, tag);
    writeBridge("compatibility-companion-receipt.json", {{"id", "REQ-compatibility"}});
    idle.finish("approved");
    double looking = bench::medianSeconds(501, [&] { idle.poll(false, true, tag); });
    bench::reportValue("Companion.poll with both requests already answered median", looking * 1e6, "µs");
    return 0;
}
