#include "Core/Files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Uuid.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

[[noreturn]] void throwErrno(const std::string& path) { throw std::system_error(errno, std::generic_category(), path); }

std::string temporaryBeside(const std::string& path) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + ".ovra-" + newUUID() + ".tmp";
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string temporary = temporaryBeside(path);
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throwErrno(temporary);
    try {
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                throwErrno(temporary);
            }
            written += static_cast<size_t>(count);
        }
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) throwErrno(temporary);
        file.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno(path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace ovra
