#include <iostream>

#include "app/EntryPoint.hpp"
#include "app/WindowMode.hpp"

int main(int argc, char** argv) {
    // The command-line modes need no display; only the application builds one.
    {
        ovra::Process process{std::vector<std::string>(argv, argv + argc), ovra::platform::Defaults()};
        if (auto status = ovra::dispatch(process, std::cout, std::cerr)) return *status;
    }
    return ovra::windowMode(argc, argv);
}
