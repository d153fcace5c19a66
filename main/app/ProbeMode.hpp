#pragma once

#include <iosfwd>

#include <nlohmann/json.hpp>

namespace ovra {

// {"photoshop": [{"path", "version", "branch"}…], "running": Boolean} for every installation found.
nlohmann::json probeReport();

// Prints the report as indented JSON; always succeeds.
int probeMode(std::ostream& out);

}  // namespace ovra
