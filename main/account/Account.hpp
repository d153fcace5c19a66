#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/BuildSettings.hpp"
#include "Core/Clock.hpp"
#include "Core/JsonValues.hpp"
#include "account/PortalFetch.hpp"
#include "account/SessionStore.hpp"

namespace ovra {

// How an Account is put together; every member left empty takes the product's default.
struct AccountSetup {
    // The keychain item "local.ovra.unified-assistant.account.v1" when empty.
    std::unique_ptr<SessionStore> store;
    // home + "/Library/Application Support/Ovra Plugin Assistant" when empty.
    std::string privateRoot;
    // `serviceOrigin` when empty; otherwise it must be that origin or http on 127.0.0.1.
    std::string endpoint;
    std::string serviceOrigin = std::string(build::serviceOrigin);
    // Called once per request for that request's settings.
    std::function<PortalConfiguration()> configuration;
    Clock clock;
};

// The client of the account service: its session state and the one door to the service, `request`.
// Not thread-safe; its callers run one operation at a time.
class Account {
  public:
    static constexpr std::int64_t defaultLimit = 8388608;

    // Throws AssistantError "账号服务地址无效", the linked-path error, or std::system_error.
    explicit Account(AccountSetup setup = {});

    // One exchange with the service: the fixed headers, the session cookie and CSRF token, the cookie
    // kept up to date from "Set-Cookie". Returns a non-empty JSON object or throws (PortalFailure for a
    // refused answer).
    Json request(const std::string& path, const std::string& method = "GET",
                 const std::optional<Json>& body = {}, std::int64_t limit = defaultLimit);

    // Sign-in and the session's life cycle.
    Json captcha();
    void login(const std::string& email, const std::string& password, const std::string& captchaID,
               const std::string& answer, bool rememberSession);
    void clearLocal();
    void save();
    bool restore();
    void refresh(bool persistSession);
    void logout();
    void prepareUpdate();
    void cancelUpdate();

    // Works: the history pages, one image record, a PSD work's files and their verified download.
    Json history(std::int64_t offset);
    Json imageRecord(const std::string& id);
    Json artifacts(const std::string& id);
    // Saves the artifact's file at `destination` only once its size, digest and file signature are right;
    // on any failure the destination stays as it was and no temporary file is left.
    void downloadArtifact(const Json& artifact, const std::string& destination);
    std::string preview(const Json& artifact);
    // The bytes of picture `index` of an image record, inline or fetched through the service.
    std::string imageBytes(const Json& record, std::int64_t index);

    // Recharge orders and the recovery record that survives a lost answer.
    std::string pendingURL() const;
    void writePending();
    void loadPending();
    Json billing();
    Json createOrder(std::int64_t amountFen);
    Json queryOrder(const std::string& id);
    void acknowledgeUnknown();

    // The plug-in's connection to the account.
    Json inspectDevice(const std::string& userCode);
    void approveDevice(const std::string& userCode);
    void refreshPluginGrant(const std::string& keyID);
    void verifyGatewayIdentity();
    // SHA-256 of the user's id; nothing while signed out.
    std::optional<std::string> gatewayTag() const;

    bool signedIn() const { return user.has_value(); }
    std::string email() const;
    std::string userID() const;
    double available() const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& privateRoot() const { return privateRoot_; }
    SessionStore& store() { return *store_; }

    std::string cookie;
    std::string csrf;
    std::optional<Json> user;
    std::optional<Json> pending;
    bool remember = false;

  private:
    std::string sessionRecord(bool handOver) const;
    // `path` resolved against the endpoint; nothing when it leaves the endpoint's host or port.
    std::optional<std::string> absoluteURL(const std::string& path) const;

    std::string endpoint_;
    std::unique_ptr<SessionStore> store_;
    std::string privateRoot_;
    std::function<PortalConfiguration()> configuration_;
    Clock clock_;
};

}  // namespace ovra
