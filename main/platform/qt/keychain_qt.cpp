#include "platform/Keychain.hpp"

#include <memory>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>

namespace ovra::platform {
namespace {

// QtKeychain's jobs finish through the event loop; a tool without an application object gets one for
// the call.
std::unique_ptr<QCoreApplication> applicationIfMissing() {
    if (QCoreApplication::instance() != nullptr) return nullptr;
    static int argc = 1;
    static char name[] = "ovra";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

KeychainStatus finished(QKeychain::Job& job) {
    const auto application = applicationIfMissing();
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done) loop.exec();
    switch (job.error()) {
        case QKeychain::NoError:
            return KeychainStatus::ok;
        case QKeychain::EntryNotFound:
            return KeychainStatus::notFound;
        default:
            return KeychainStatus::failed;
    }
}

}  // namespace

KeychainRead readGenericPassword(const std::string& service, const std::string& account) {
    QKeychain::ReadPasswordJob job(QString::fromStdString(service));
    job.setKey(QString::fromStdString(account));
    KeychainRead result;
    result.status = finished(job);
    if (result.status == KeychainStatus::ok) {
        const QByteArray bytes = job.binaryData();
        result.data.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    return result;
}

KeychainStatus writeGenericPassword(const std::string& service, const std::string& account,
                                    const std::string& data) {
    QKeychain::WritePasswordJob job(QString::fromStdString(service));
    job.setKey(QString::fromStdString(account));
    job.setBinaryData(QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    return finished(job);
}

KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) {
    QKeychain::DeletePasswordJob job(QString::fromStdString(service));
    job.setKey(QString::fromStdString(account));
    return finished(job);
}

}  // namespace ovra::platform
