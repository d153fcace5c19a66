#include "app/WindowMode.hpp"

#include <QApplication>
#include <QTimer>

#include "app/Assistant.hpp"
#include "platform/Memory.hpp"
#include "ui/Theme.hpp"

namespace ovra {

int windowMode(int& argc, char** argv) {
    platform::shareOneAllocatorArena();
    QApplication application(argc, argv);
    // Closing the window only hides it; the assistant stays in the tray until it is told to quit.
    application.setQuitOnLastWindowClosed(false);
    Theme::applyTheme(application);
    AssistantSetup setup;
    setup.args.assign(argv, argv + argc);
    Assistant assistant(std::move(setup));
    QTimer::singleShot(0, &assistant, [&assistant] { assistant.applicationDidFinishLaunching(); });
    return application.exec();
}

}  // namespace ovra
