/*
 * Ties a descriptor's lifetime to one movable owner: moves hand it over through release(), and
 * reset() does the closing, for the destructor too.
 */
#pragma once

#include <unistd.h>

namespace ovra {

// Owns one file descriptor; closes it (ignoring errors) when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return descriptor_; }
    // Descriptor 0 counts as held; the -1 of a failed open() counts as empty.
    explicit operator bool() const { return descriptor_ >= 0; }
    // The caller must close the result, which is -1 when nothing was held.
    int release() {
        int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

}  // namespace ovra
