#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account/SessionStore.hpp"

namespace ovra::test {

// The session store in memory, shared with the test through `State`, which also counts the writes.
class MemorySession : public SessionStore {
  public:
    struct State {
        std::optional<std::string> item;
        int saves = 0;
        int clears = 0;
    };

    explicit MemorySession(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::optional<std::string> read() override { return state_->item; }
    void save(const std::string& data) override {
        ++state_->saves;
        state_->item = data;
    }
    void clear() override {
        ++state_->clears;
        state_->item.reset();
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ovra::test
