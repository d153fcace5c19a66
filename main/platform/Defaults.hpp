#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class QSettings;

namespace ovra::platform {

// The application's standard user defaults.
inline constexpr const char* standardDefaultsSuite = "local.ovra.unified-assistant";

// One user-defaults suite: named values (Booleans, texts, numbers, lists, dictionaries) kept in the
// user's preferences folder and shared with other processes of the same user. Use one object per thread.
class Defaults {
  public:
    explicit Defaults(const std::string& suite = standardDefaultsSuite);
    ~Defaults();
    Defaults(Defaults&&) noexcept;
    Defaults& operator=(Defaults&&) noexcept;

    // The stored value, or null when there is none.
    nlohmann::json value(const std::string& key) const;
    // Stores `value` (null removes the key) and writes it through to disk; false when the file could not
    // be written.
    bool set(const std::string& key, const nlohmann::json& value);
    bool remove(const std::string& key);
    // `set` for a choice the user made: throws std::runtime_error with a message for the user when the
    // file could not be written.
    void save(const std::string& key, const nlohmann::json& value);

    const std::string& file() const { return file_; }

  private:
    bool writeThrough();

    std::string file_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace ovra::platform
