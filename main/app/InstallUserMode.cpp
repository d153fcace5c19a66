/*
 * Installs with the default source of installMacAssistant and turns an exception into an error
 * line and status 1.
 */
#include "app/InstallUserMode.hpp"

#include <ostream>
#include <string>

#include "installation/Installation.hpp"

namespace ovra {

int installUserMode(std::ostream& out, std::ostream& err) {
    try {
        const std::string installed = installMacAssistant();
        out << "Installed " << installed << std::endl;
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << std::endl;
        return 1;
    }
}

}  // namespace ovra
