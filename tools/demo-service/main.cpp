#include <cstdlib>
#include <iostream>
#include <string>

#include "DemoService.hpp"

// ovra-demo-service [PORT]: the local demo account service on 127.0.0.1.
int main(int argc, char** argv) {
    try {
        const int port = argc > 1 ? std::stoi(argv[1]) : 0;
        ovra::demo::DemoService service(port);
        std::cout << "Ovra demo account service: " << service.origin() << "\n"
                  << "  e-mail:   " << service.email() << "\n"
                  << "  password: " << service.password() << "\n"
                  << "  device codes: " << service.deviceCodes()[0] << " (Photoshop), "
                  << service.deviceCodes()[1] << " (CEP), " << service.deviceCodes()[2]
                  << " (another client)\n"
                  << "  mark an order paid: curl -X POST " << service.origin() << "/demo/orders/ORDER_ID/pay"
                  << std::endl;
        service.run();
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILURE;
    }
}
