// A process that only hashes one file and prints its peak resident set in MiB: what the hashing costs.
#include <cstdio>

#include "Core/Digest.hpp"
#include "bench/support/Measure.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    ovra::fileSHA256(argv[1]);
    std::printf("%.3f", ovra::bench::peakResidentMiB());
    return 0;
}
