#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "feed/Release.hpp"

namespace ovra::bench {

// What the engine benchmarks install: a large modern package with its release record, the branch's
// resources, and HOME moved into the scratch folder, where the engine's records and the CEP folder live.
struct LargePackage {
    std::filesystem::path home;
    std::filesystem::path resources;  // the modern branch's config.json
    std::string archive;
    Release release;  // version 1.4.0 of the modern plug-in, with the archive's size and digest
};

// Sets HOME (a process-wide change) and writes everything below `scratch`.
LargePackage prepareLargePackage(const std::filesystem::path& scratch, size_t size, int entries);

}  // namespace ovra::bench
