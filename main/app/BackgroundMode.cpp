#include "app/BackgroundMode.hpp"

#include <memory>
#include <ostream>

#include <QCoreApplication>

#include "account/Account.hpp"
#include "installation/AssistantLocations.hpp"
#include "installation/BundleVerification.hpp"
#include "updates/BackgroundUpdates.hpp"

namespace ovra {
namespace {

bool restoredSignIn() {
    try {
        Account account;
        try {
            account.restore();
        } catch (const std::exception&) {
            // A restore can fail after the sign-in itself came back (the order record, the keychain save).
        }
        return account.signedIn();
    } catch (const std::exception&) {
        // Without an account the pass still checks and answers, it only does not install.
        return false;
    }
}

}  // namespace

int backgroundMode(platform::Defaults& settings, std::ostream& err) {
    if (!macAssistantIsInstalled(runningAssistantBundle())) {
        err << "请从当前安装位置运行助手，备份或安装程序不能连接账号。" << std::endl;
        return 1;
    }
    // One application object for the whole pass: Qt's session bus resumes delivering signals through the
    // first one it saw, so a keychain question asked after that one was gone would never hear its answer.
    int argc = 1;
    char name[] = "OvraAssistant";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    processUpdates(true, restoredSignIn(), settings);
    return 0;
}

}  // namespace ovra
