#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovra::test {

// Runs `scenario` on a thread of its own that sees a tmpfs of `bytes` mounted at `folder`, in a mount
// namespace private to that thread: child processes it starts see the same disk, the rest of the process
// does not, and nothing stays mounted when the thread ends or the test dies. Returns why the disk could not
// be made (not root, mounting refused); the scenario has not run then.
std::optional<std::string> onSmallDisk(const std::filesystem::path& folder, size_t bytes,
                                       const std::function<void()>& scenario);

// Takes every free byte of the file system that holds `folder` with one file, and gives them back.
class DiskFiller {
  public:
    explicit DiskFiller(const std::filesystem::path& folder) : file_(folder / "filler") {}
    ~DiskFiller() { release(); }
    DiskFiller(const DiskFiller&) = delete;
    DiskFiller& operator=(const DiskFiller&) = delete;

    // Writes until the file system answers "no space", then gives back `room` bytes.
    void fill(size_t room = 0);
    void release();

  private:
    std::filesystem::path file_;
};

}  // namespace ovra::test
