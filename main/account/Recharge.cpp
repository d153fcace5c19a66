/*
 * Keeps at most one unfinished recharge, in `pending` and in a file per user, so that an order can
 * still be found after a restart. createOrder writes a "creating" record before it asks the
 * server, then replaces it with the order or marks it "unknown". queryOrder removes the record
 * once the order is paid, and acknowledgeUnknown drops it without asking the server. As long as a
 * record exists, createOrder refuses to start another order.
 */
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Digest.hpp"
#include "Core/Files.hpp"
#include "account/Account.hpp"
#include "account/PortalFailure.hpp"
#include "account/Works.hpp"
#include "feed/LinkedPath.hpp"

namespace ovra {
namespace {

constexpr size_t largestRecord = 65535;

// The order that a refused creation names in its "error" object; empty for every other failure.
std::string namedOrder(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortalFailure& failure) {
        return text(object(failure.body()).value("error", Json()), "order_id");
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string Account::pendingURL() const {
    if (!signedIn()) throw AssistantError("请先登录");
    // Hashing the ID gives each account its own file and a name made of hex digits, whatever
    // characters the ID contains.
    const std::string path = privateRoot_ + "/payment-" + sha256Hex(userID()) + ".json";
    rejectLinkedPath(path);
    return path;
}

void Account::writePending() {
    const std::string path = pendingURL();
    // No pending order means no file. The result of unlink is not looked at, so a file that is
    // already gone is no error.
    if (!pending) {
        ::unlink(path.c_str());
        return;
    }
    std::string bytes = pending->dump();
    // A record too large to be read back would be lost; the payment code is the one member that can be
    // large, and the order list still finds the order without it.
    if (bytes.size() > largestRecord && pending->contains("qr")) {
        Json smaller = *pending;
        smaller.erase("qr");
        bytes = smaller.dump();
    }
    writeFileAtomically(path, bytes, 0600);
}

void Account::loadPending() {
    const std::string path = pendingURL();
    std::string bytes;
    try {
        bytes = readFileContents(path, largestRecord);
    } catch (const std::system_error& error) {
        // A missing file is the normal case of no open recharge and leaves `pending` untouched.
        if (error.code() == std::errc::no_such_file_or_directory) return;
        if (error.code() == std::errc::file_too_large) throw AssistantError("充值恢复信息异常");
        throw;
    }
    const Json record = object(parseJson(bytes));
    if (text(record, "userID") == userID()) pending = record;
}

Json Account::billing() {
    Json answer = request("/api/billing");
    const Json fresh = answer.value("user", Json());
    // The answer replaces `user` only when it names the same account, so billing can never switch
    // identity.
    if (signedIn() && !userID().empty() && fresh.is_object() && text(fresh, "id") == userID()) user = fresh;
    return answer;
}

Json Account::createOrder(std::int64_t amountFen) {
    if (!signedIn() || pending || amountFen < 1) throw AssistantError("请先登录并确认上一笔充值结果");
    pending = Json{{"state", "creating"}, {"amount_fen", amountFen}, {"userID", userID()}};
    try {
        writePending();
    } catch (...) {
        // Nothing was sent, so no order can exist that the record would have to recover.
        pending.reset();
        throw;
    }
    try {
        Json answer = request("/api/payments/wechat/orders", "POST", Json{{"amount_fen", amountFen}});
        checkedID(text(answer, "id"));
        // The user ID is added to the copy because loadPending ignores records without a matching
        // one. The caller gets the answer as received.
        Json record = answer;
        record["userID"] = userID();
        pending = std::move(record);
        writePending();
        return answer;
    } catch (...) {
        const std::exception_ptr original = std::current_exception();
        const std::string orderID = namedOrder(original);
        // A refusal may name an existing order; keeping its ID lets queryOrder settle that one.
        // The state becomes "unknown" because a failed request may still have created an order.
        if (!orderID.empty() && pending) (*pending)["id"] = checkedID(orderID);
        if (pending) (*pending)["state"] = "unknown";
        writePending();
        std::rethrow_exception(original);
    }
}

Json Account::queryOrder(const std::string& id) {
    Json answer = request("/api/payments/wechat/orders/" + checkedID(id), "POST");
    if (text(answer, "status") != "paid") return answer;
    if (pending && text(*pending, "id") == id) {
        // The record goes before the refresh, so a failing refresh does not bring a paid order
        // back.
        pending.reset();
        writePending();
    }
    refresh(true);
    return answer;
}

void Account::acknowledgeUnknown() {
    pending.reset();
    writePending();
}

}  // namespace ovra
