// writeBridge + readBridge round trip, which the resident assistant does every two seconds.
#include <cstdlib>

#include "bench/support/Measure.hpp"
#include "bridge/BridgeFiles.hpp"

using namespace ovra;

int main() {
    bench::Scratch scratch("bridge");
    setenv("HOME", scratch.path().c_str(), 1);
    const Json status = {{"schema", 1},        {"branch", "modern"}, {"requestId", "REQ-0000001"},
                         {"state", "approved"}, {"time", bridgeTime()}, {"helperVersion", "2.3.3"}};
    double median = bench::medianSeconds(501, [&] {
        writeBridge("modern-companion-status.json", status);
        readBridge("modern-companion-status.json");
    });
    bench::reportValue("writeBridge + readBridge round trip median", median * 1e6, "µs");
    return 0;
}
