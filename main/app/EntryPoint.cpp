/*
 * Maps command-line flags to the functions that implement them. dispatch walks a fixed table and
 * runs the first entry whose flag is among the arguments, passing on the exit status. An empty
 * result tells the caller that no flag matched. The table's lambdas adapt the modes' differing
 * parameters to one signature.
 */
#include "app/EntryPoint.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string_view>

#include "app/BackgroundMode.hpp"
#include "app/DiagnoseMode.hpp"
#include "app/HealthModes.hpp"
#include "app/InstallUserMode.hpp"
#include "app/PrepareContainerMode.hpp"
#include "app/ProbeMode.hpp"
#include "app/VerifyBundleMode.hpp"

namespace ovra {
namespace {

// One row of the table. The flag is a view, so it must refer to text that outlives the table, as
// the string literals below do.
struct Mode {
    std::string_view flag;
    std::function<int(Process&, std::ostream&, std::ostream&)> run;
};

// The order decides when several flags are given.
const std::array<Mode, 10>& modes() {
    // Built on the first call and kept for the life of the process. With "--list --diagnose" the
    // diagnosis runs, because its row comes first, whatever the order on the command line.
    static const std::array<Mode, 10> table{{
        {"--prepare-container",
         [](Process& process, std::ostream& out, std::ostream& err) {
             // The whole argument list is passed on, since this mode reads its values by absolute
             // position.
             return prepareContainerMode(process.args, out, err);
         }},
        {"--verify-bundle",
         [](Process&, std::ostream& out, std::ostream& err) { return verifyBundleMode(out, err); }},
        {"--install-user",
         [](Process&, std::ostream& out, std::ostream& err) { return installUserMode(out, err); }},
        {"--probe", [](Process&, std::ostream& out, std::ostream&) { return probeMode(out); }},
        {"--diagnose", [](Process& process, std::ostream& out,
                          std::ostream& err) { return diagnoseMode(process.args, out, err); }},
        {"--list",
         [](Process& process, std::ostream& out, std::ostream& err) { return listMode(process, out, err); }},
        {"--verify", [](Process& process, std::ostream& out,
                        std::ostream& err) { return verifyMode(process, out, err); }},
        {"--repair", [](Process& process, std::ostream& out,
                        std::ostream& err) { return repairMode(process, out, err); }},
        {"--remove", [](Process& process, std::ostream& out,
                        std::ostream& err) { return removeMode(process, out, err); }},
        {"--background", [](Process& process, std::ostream&,
                            std::ostream& err) { return backgroundMode(process.settings, err); }},
    }};
    return table;
}

// Compares whole arguments, so "--verify-bundle" does not also select "--verify".
bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::optional<int> dispatch(Process& process, std::ostream& out, std::ostream& err) {
    // Table order is the outer loop and the arguments are searched for each row; swapping the two
    // would let the command line decide the priority.
    for (const Mode& mode : modes())
        if (hasFlag(process.args, mode.flag)) return mode.run(process, out, err);
    return std::nullopt;
}

}  // namespace ovra
