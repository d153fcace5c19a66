// A process that uses the keychain as the assistant's processes do, watched from outside by the tests: each
// argument after the options is one call, each answer one line on standard output.
//   read | write:DATA | delete                            the platform calls: "read ok DATA", "delete
//   notFound" session-read | session-save:DATA | session-clear     the session store: "session-clear ok" or
//   its message
// Options:
//   --limit MS               time limit of the keychain's questions
//   --worker                 the calls run on a worker thread while the main thread runs the event loop
//   --application-per-call   each call gets an application object of its own
// SIGTERM quits the application, as it quits the assistant.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "Core/AssistantError.hpp"
#include "account/KeychainSession.hpp"
#include "platform/Keychain.hpp"
#include "platform/TerminationSignals.hpp"

namespace {

using namespace ovra;

const std::string account = "account";

std::string statusName(platform::KeychainStatus status) {
    switch (status) {
        case platform::KeychainStatus::ok:
            return "ok";
        case platform::KeychainStatus::notFound:
            return "notFound";
        case platform::KeychainStatus::failed:
            return "failed";
        case platform::KeychainStatus::unavailable:
            return "unavailable";
    }
    return "?";
}

std::string perform(const std::string& call) {
    const std::string service = KeychainSession::defaultService;
    const size_t colon = call.find(':');
    const std::string name = call.substr(0, colon);
    const std::string data = colon == std::string::npos ? std::string() : call.substr(colon + 1);
    if (name == "read") {
        const platform::KeychainRead read = platform::readGenericPassword(service, account);
        return "read " + statusName(read.status) + (read.data.empty() ? "" : " " + read.data);
    }
    if (name == "write") return "write " + statusName(platform::writeGenericPassword(service, account, data));
    if (name == "delete") return "delete " + statusName(platform::deleteGenericPassword(service, account));
    KeychainSession session;
    try {
        if (name == "session-read") return "session-read " + session.read().value_or("none");
        if (name == "session-save") session.save(data);
        if (name == "session-clear") session.clear();
        return name + " ok";
    } catch (const AssistantError& error) {
        return name + " " + error.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> calls(argv + 1, argv + argc);
    bool worker = false;
    bool applicationPerCall = false;
    while (!calls.empty() && calls.front().starts_with("--")) {
        const std::string option = calls.front();
        calls.erase(calls.begin());
        if (option == "--worker") worker = true;
        if (option == "--application-per-call") applicationPerCall = true;
        if (option == "--limit") {
            platform::setKeychainQuestionLimit(std::chrono::milliseconds(std::stoi(calls.front())));
            calls.erase(calls.begin());
        }
    }
    const auto performAll = [&calls] {
        for (const std::string& call : calls) std::cout << perform(call) << std::endl;
    };

    if (applicationPerCall) {
        for (const std::string& call : calls) {
            QCoreApplication application(argc, argv);
            std::cout << perform(call) << std::endl;
        }
        return 0;
    }
    QCoreApplication application(argc, argv);
    const platform::TerminationSignals termination([&application] { application.quit(); });
    std::thread thread;
    QTimer::singleShot(0, &application, [&] {
        if (!worker) {
            performAll();
            application.quit();
            return;
        }
        thread = std::thread([&] {
            performAll();
            QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    });
    application.exec();
    if (thread.joinable()) thread.join();
    return 0;
}
