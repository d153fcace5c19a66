#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ovra::platform {

// Everything that asks the user outside the window or hands over to another application: alerts, open and
// save panels, the browser. One seam, so a test answers it without a person.
struct Dialogs {
    // A modal alert with `message` as its headline and `informative` below it.
    std::function<void(const std::string& message, const std::string& informative)> alert;
    // Asks for a confirmation; true when the user chose `confirmTitle`. `cancelTitle` is the default button.
    std::function<bool(const std::string& message, const std::string& informative,
                       const std::string& confirmTitle, const std::string& cancelTitle)>
        confirm;
    // An open panel that accepts application bundles only; nothing when cancelled.
    std::function<std::optional<std::string>()> chooseApplication;
    // A save panel proposing `suggestedName` and its type; a name chosen without the type's extension gets
    // it. Nothing when cancelled.
    std::function<std::optional<std::string>(const std::string& suggestedName)> chooseSaveLocation;
    // Opens a web page in the default browser.
    std::function<void(const std::string& url)> openURL;
    // Opens the application bundle at `path`.
    std::function<void(const std::string& path)> openApplication;
    // Shows the file or folder at `path` in the file manager, in the folder that holds it.
    std::function<void(const std::string& path)> revealInFolder;
};

// The system's own: message boxes, file panels, the default browser, a detached start of the bundle.
Dialogs systemDialogs();

}  // namespace ovra::platform
