/*
 * Sends the support report to a named file or to standard output, depending on the argument after
 * the flag.
 */
#include "app/DiagnoseMode.hpp"

#include <algorithm>
#include <ostream>

#include "diagnosis/SupportReport.hpp"

namespace ovra {

int diagnoseMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const auto flag = std::find(args.begin(), args.end(), "--diagnose");
    // A following argument that starts with "--" is taken as another flag: "--diagnose a.txt"
    // writes a.txt, "--diagnose --list" prints the report.
    const bool toFile = flag != args.end() && flag + 1 != args.end() && !(flag + 1)->starts_with("--");
    if (!toFile) {
        out << supportReport() << std::flush;
        return 0;
    }
    try {
        writeSupportReport(*(flag + 1));
        out << "诊断信息已写入 " << *(flag + 1) << std::endl;
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << std::endl;
        return 1;
    }
}

}  // namespace ovra
