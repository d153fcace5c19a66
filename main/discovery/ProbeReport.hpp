#pragma once

#include <nlohmann/json.hpp>

namespace ovra {

// {"photoshop": [{"path", "version", "branch"}…], "running": Boolean} for every installation found; the
// branch is "unsupported" where none fits.
nlohmann::json probeReport();

}  // namespace ovra
