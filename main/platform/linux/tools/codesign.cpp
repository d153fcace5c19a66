// Stands in for the system's code-signing tool on this platform:
//   codesign --verify [--deep] [--strict] BUNDLE   exit 0 when the bundle's seal holds, 1 otherwise
//   codesign --sign - [--deep] BUNDLE              writes the bundle's seal
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/tools/CodeSeal.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() < 2) {
        std::cerr << "usage: codesign --verify [--deep] [--strict] BUNDLE | codesign --sign - [--deep] BUNDLE\n";
        return 2;
    }
    const std::string& bundle = arguments.back();
    try {
        if (arguments.front() == "--sign") {
            ovra::platform::sealBundle(bundle);
            return 0;
        }
        if (arguments.front() == "--verify") {
            const std::string problem = ovra::platform::sealProblem(bundle);
            if (problem.empty()) return 0;
            std::cerr << bundle << ": " << problem << "\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << bundle << ": " << error.what() << "\n";
        return 1;
    }
    std::cerr << "codesign: unknown operation " << arguments.front() << "\n";
    return 2;
}
