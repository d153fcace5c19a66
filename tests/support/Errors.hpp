#pragma once

#include <exception>
#include <functional>
#include <string>

namespace ovra::test {

// The description of the error `work` throws, or "" when it returns normally.
inline std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace ovra::test
