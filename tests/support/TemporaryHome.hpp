#pragma once

#include <filesystem>
#include <string>

namespace ovra::test {

// A fresh folder under the temporary folder, removed with its content when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

// A temporary folder that is $HOME while the object lives; the previous $HOME comes back afterwards.
class TemporaryHome : public TemporaryFolder {
public:
    TemporaryHome();
    ~TemporaryHome();

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

// Writes `bytes` to `path`, creating parent folders, with the given permission bits.
void writeFile(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode =
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

std::string readFile(const std::filesystem::path& path);

}  // namespace ovra::test
