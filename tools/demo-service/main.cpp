/*
 * Turns the command line into a configured demo service and then hands the main thread to it.
 * Options are read first, the constructor then takes the port and the TLS pair, the optional
 * update folders are attached, and the address and demo credentials are printed before the
 * blocking run. A usage mistake ends with exit code 2, an exception from parsing or from the
 * service with EXIT_FAILURE.
 */
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "DemoService.hpp"

namespace {

constexpr std::string_view usage =
    "usage: ovra-demo-service [--tls CERTIFICATE KEY] [--plugin-updates FOLDER] [--assistant-updates "
    "FOLDER]\n"
    "                         [--archive-seconds SECONDS] [PORT]";

}  // namespace

// The local demo account service on 127.0.0.1; with --tls it speaks HTTPS, with --plugin-updates it also
// serves signed plug-in feeds and packages from FOLDER under /plugin-updates/, with --assistant-updates the
// assistant's own feed and archives under /plugin-updates/macos/helper/, each archive sent over
// --archive-seconds (none by default).
int main(int argc, char** argv) {
    try {
        int port = 0;
        std::optional<ovra::demo::DemoService::Tls> tls;
        std::string pluginUpdates;
        std::string assistantUpdates;
        std::chrono::seconds archivePace{0};
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            // Each option tests that its values exist before reading them, so "--tls CERT" alone
            // matches no branch and ends in the usage text. The index then skips the consumed
            // values.
            if (argument == "--tls" && i + 2 < argc) {
                tls = ovra::demo::DemoService::Tls{argv[i + 1], argv[i + 2]};
                i += 2;
            } else if (argument == "--plugin-updates" && i + 1 < argc) {
                pluginUpdates = argv[++i];
            } else if (argument == "--assistant-updates" && i + 1 < argc) {
                assistantUpdates = argv[++i];
            } else if (argument == "--archive-seconds" && i + 1 < argc) {
                // std::stoi throws on text without a leading number, which the catch below turns
                // into a message and a failure exit.
                archivePace = std::chrono::seconds(std::stoi(argv[++i]));
            } else if (i == argc - 1 && !argument.starts_with("-")) {
                // The port counts only as the last argument and without a leading dash; when it is
                // left out, 0 asks for a free port.
                port = std::stoi(argv[i]);
            } else {
                std::cerr << usage << std::endl;
                return 2;
            }
        }
        ovra::demo::DemoService service(port, tls);
        // Both folders have to be attached before run(), which keeps this thread until the service
        // stops.
        if (!pluginUpdates.empty()) service.servePluginUpdates(pluginUpdates);
        if (!assistantUpdates.empty()) service.serveAssistantUpdates(assistantUpdates, archivePace);
        // The origin comes from the service, not from the arguments, because with port 0 the
        // number is known only after binding. The closing std::endl flushes the text before run()
        // blocks.
        std::cout << "Ovra demo account service: " << service.origin() << "\n"
                  << "  e-mail:   " << service.email() << "\n"
                  << "  password: " << service.password() << "\n"
                  << "  device codes: " << service.deviceCodes()[0] << " (Photoshop), "
                  << service.deviceCodes()[1] << " (CEP), " << service.deviceCodes()[2]
                  << " (another client)\n"
                  << "  mark an order paid: curl -d '' " << service.origin() << "/demo/orders/ORDER_ID/pay"
                  << std::endl;
        service.run();
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILURE;
    }
}
