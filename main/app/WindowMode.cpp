#include "app/WindowMode.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QTimer>

#include "Core/Curl.hpp"
#include "app/Assistant.hpp"
#include "diagnosis/AssistantLog.hpp"
#include "platform/Memory.hpp"
#include "ui/Theme.hpp"

namespace ovra {
namespace {

// Within two seconds of Quit or SIGTERM the process has ended.
constexpr std::chrono::milliseconds endingGrace{1500};

}  // namespace

int windowMode(int& argc, char** argv) {
    keepUnheardErrorsInLog();
    platform::shareOneAllocatorArena();
    QApplication application(argc, argv);
    // Closing the window only hides it; the assistant stays in the tray until it is told to quit.
    application.setQuitOnLastWindowClosed(false);
    Theme::applyTheme(application);
    AssistantSetup setup;
    setup.args.assign(argv, argv + argc);
    Assistant assistant(std::move(setup));
    QTimer::singleShot(0, &assistant, [&assistant] { assistant.applicationDidFinishLaunching(); });
    const int status = application.exec();
    // The lock and the presence file are released. A worker may still wait (a download of hours, a keychain
    // prompt, a tool): transfers end, and whatever else holds the queues does not keep the process alive.
    setTransfersCancelled(true);
    std::thread([status] {
        std::this_thread::sleep_for(endingGrace);
        std::_Exit(status);
    }).detach();
    return status;
}

}  // namespace ovra
