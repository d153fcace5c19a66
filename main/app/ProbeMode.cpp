#include "app/ProbeMode.hpp"

#include <ostream>

#include "discovery/ProbeReport.hpp"

namespace ovra {

int probeMode(std::ostream& out) {
    // A folder name need not be UTF-8; such bytes are shown as U+FFFD rather than ending the report.
    out << probeReport().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}

}  // namespace ovra
