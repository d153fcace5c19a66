/*
 * Gives each test a folder of its own, optionally as $HOME, and small helpers that write and read
 * whole files. TemporaryHome builds on TemporaryFolder: the folder exists before HOME points to
 * it, and HOME is put back before the folder is removed. HOME belongs to the whole process, so
 * nested homes must end in reverse order.
 */
#include "tests/support/TemporaryHome.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace ovra::test {

TemporaryFolder::TemporaryFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("ovra-test-" + std::to_string(random()));
        // Returns false when the name is already taken, so a folder left by someone else is never
        // adopted; the loop then draws another number.
        if (std::filesystem::create_directory(candidate)) {
            // Resolves symbolic links, so paths compare equal to those a program reports after
            // resolving them itself; on macOS, for instance, /var leads to /private/var.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; open them up so everything can go.
    for (auto entry = std::filesystem::recursive_directory_iterator(path_, ignored);
         entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored)) {
        // is_directory follows links, so without the second check a link to a folder would change
        // permissions outside this tree. The change comes before the increment, which is what
        // opens the folder.
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored))
            std::filesystem::permissions(entry->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

TemporaryHome::TemporaryHome() {
    if (const char* home = std::getenv("HOME")) {
        previous_ = home;
        // Tells an unset HOME from an empty one, so the destructor knows whether to restore or to
        // unset it.
        hadPrevious_ = true;
    }
    setenv("HOME", path().c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
    if (hadPrevious_) setenv("HOME", previous_.c_str(), 1);
    else unsetenv("HOME");
}

void writeFile(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!stream) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, mode);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

}  // namespace ovra::test
