#pragma once

#include <map>
#include <set>
#include <string>

#include "Core/NetworkError.hpp"
#include "feed/Fetch.hpp"

namespace ovra::test {

// Answers from a fixed table; everything else is unreachable. A URL in `cutShortOnce` gets half its body
// the first time, as from a connection that dropped.
class TableTransport : public Transport {
  public:
    std::map<std::string, std::string> answers;
    std::set<std::string> cutShortOnce;

    std::string get(const std::string& url, int64_t limit, const Progress&) override {
        auto found = answers.find(url);
        if (found == answers.end()) throw NetworkError("Could not resolve host: updates.ovra.test");
        if (static_cast<int64_t>(found->second.size()) > limit) throw NetworkError("too large");
        if (cutShortOnce.erase(url) != 0) return found->second.substr(0, found->second.size() / 2);
        return found->second;
    }
};

}  // namespace ovra::test
