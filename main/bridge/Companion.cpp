/*
 * Carries a plug-in request from its bridge file to a window hook and the outcome back. poll
 * publishes the presence, then take reads, validates and receipts a request; finish later writes
 * the last status. While pending_ is set poll takes nothing new, so each connect, refresh or
 * logout has to end in finish before another request is served.
 */
#include "bridge/Companion.hpp"

#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeRequests.hpp"

namespace ovra {
namespace {

// The bridge is best effort: a write that fails leaves the old file, and the next poll writes again.
void writeQuietly(const std::string& name, const Json& dictionary, Flush flush = Flush::toDisk) {
    try {
        writeBridge(name, dictionary, flush);
    } catch (const std::exception&) {
    }
}

}  // namespace

Companion::Companion(std::string helperVersion, Clock clock)
    : helperVersion_(std::move(helperVersion)), clock_(clock ? std::move(clock) : systemClock()) {}

// Takes at most one request per call: "modern" is looked at first, "compatibility" only when
// nothing was taken there.
void Companion::poll(bool busy, bool signedIn, const std::optional<std::string>& accountTag) {
    heartbeat(signedIn, accountTag);
    if (busy || pending_) return;
    for (const char* branch : {"modern", "compatibility"})
        if (take(branch)) return;
}

bool Companion::take(const std::string& branch) {
    std::optional<Json> request;
    std::string id;
    try {
        request = readBridge(branch + "-companion-request.json");
        if (!request) return false;
        const double now = bridgeTime(clock_);
        validateCompanion(*request, branch, now);
        id = text(*request, "id");
        const std::optional<Json> receipt = readBridge(branch + "-companion-receipt.json");
        // Taking a request does not remove its file, so the receipt's id is what tells a repeat
        // from a new one. Returning false lets poll go on to the other branch.
        if (receipt && text(*receipt, "id") == id) return false;
        // If the receipt cannot be written this throws, and the request is not started; the next
        // poll can try it again.
        writeBridge(branch + "-companion-receipt.json", Json{{"id", id}, {"time", now}});
    } catch (const std::exception&) {
        // Unreadable, malformed or expired requests are looked at again on the next poll.
        return false;
    }

    const std::string action = text(*request, "action");
    if (action == "connect" || action == "refresh" || action == "logout") {
        // pending_ and the "waiting" status come before the hook. A hook that calls finish at once
        // then finds its request, and the final state is not overwritten by "waiting".
        pending_ = *request;
        status(branch, id, "waiting");
        if (action == "connect" && onConnect) onConnect(text(*request, "userCode"), id);
        if (action == "refresh" && onRefresh) onRefresh(text(*request, "keyId"));
        if (action == "logout" && onLogout) onLogout();
    } else {
        // "account" opens the page "login"; "wallet" and "history" are page names already. Nothing
        // is left to wait for, so pending_ stays empty.
        if (onNavigate) onNavigate(action == "account" ? "login" : action);
        status(branch, id, "opened");
    }
    return true;
}

void Companion::heartbeat(bool signedIn, const std::optional<std::string>& accountTag) {
    Json presence = {{"schema", 1},
                     {"time", bridgeTime(clock_)},
                     {"helperVersion", helperVersion_},
                     {"capabilities", {"account-connect", "account-gateway-v1", "wallet", "history"}},
                     {"accountSignedIn", signedIn}};
    if (signedIn && accountTag) presence["accountTag"] = *accountTag;
    // Rewritten every two seconds and stale after a crash anyway: the rename alone keeps readers safe.
    writeQuietly("presence.json", presence, Flush::skip);
}

void Companion::status(const std::string& branch, const std::string& id, const std::string& state) {
    writeQuietly(branch + "-companion-status.json", Json{{"schema", 1},
                                                         {"branch", branch},
                                                         {"requestId", id},
                                                         {"state", state},
                                                         {"time", bridgeTime(clock_)},
                                                         {"helperVersion", helperVersion_}});
}

void Companion::finish(const std::string& state) {
    if (!pending_) return;
    // Moving out of the optional leaves it engaged, hence the reset. A second finish for the same
    // request then does nothing.
    const Json request = std::move(*pending_);
    pending_.reset();
    status(text(request, "branch"), text(request, "id"), state);
}

}  // namespace ovra
