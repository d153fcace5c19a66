#include <iostream>

#include "app/EntryPoint.hpp"

int main(int argc, char** argv) {
    ovra::Process process{std::vector<std::string>(argv, argv + argc), ovra::platform::Defaults()};
    return ovra::dispatch(process, std::cout, std::cerr);
}
