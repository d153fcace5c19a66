// Publisher-side command line: keys, packages, release records and signed feed documents.
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "tools/Publisher.hpp"

namespace {

using namespace ovra;

// Printed by dispatch, with exit status 2, when the command is unknown or its argument count
// doesn't fit.
const char* const usage =
    "usage:\n"
    "  ovra-publish keygen PRIVATE.pem PUBLIC-KEY.txt\n"
    "  ovra-publish public-key PRIVATE.pem\n"
    "  ovra-publish package FOLDER OUTPUT.ccx\n"
    "  ovra-publish release PACKAGE --plugin-id ID --version V --min-photoshop V --min-helper V --url URL\n"
    "                       [--notes TEXT] [--no-platform] [--expires-in DAYS (default 30)]\n"
    "  ovra-publish sign PRIVATE.pem RELEASE.json\n";

// Reads the whole file into memory as raw bytes. A path that can't be opened throws, and main
// turns that into exit status 1.
std::string readAll(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) throw std::system_error(errno, std::generic_category(), path);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

// Replaces whatever the file held before.
void writeAll(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    // The explicit flush brings a write error out here, where it can still throw; the stream's
    // destructor would drop it silently.
    if (!output || !output.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
        throw std::system_error(errno, std::generic_category(), path);
    // chmod sets exactly this mode, whatever the umask gave a new file or an existing file already
    // had.
    if (chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), path);
}

// Milliseconds since 1970 (UTC), `days` whole days from now: when the signed feed stops being trusted.
int64_t expiryAfter(const std::string& days) {
    int count = 0;
    const auto [end, error] = std::from_chars(days.data(), days.data() + days.size(), count);
    // from_chars stops at the first character it can't use, so "30d" yields 30 with end short of
    // the string's end; that is why end is checked too. Empty text and values too big for int set
    // error, while "-5" parses and fails the range test.
    if (error != std::errc() || end != days.data() + days.size() || count < 1 || count > 3650)
        throw std::invalid_argument("--expires-in takes a number of days from 1 to 3650");
    const auto at = std::chrono::system_clock::now() + std::chrono::days(count);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Reads arguments[1] unchecked, so the caller must pass at least two arguments, as dispatch does.
int releaseCommand(const std::vector<std::string>& arguments) {
    // Seeded with the defaults of the optional settings; an option on the command line overwrites
    // its entry, and a repeated one keeps the last value.
    std::map<std::string, std::string> options{{"--notes", ""}, {"--expires-in", "30"}};
    bool platform = true;
    for (size_t index = 2; index < arguments.size(); ++index) {
        if (arguments[index] == "--no-platform")
            platform = false;
        else if (index + 1 < arguments.size() && arguments[index].starts_with("--"))
            options[arguments[index]] = arguments[index + 1], ++index;
        else
            throw std::invalid_argument("unexpected argument: " + arguments[index]);
    }
    // Must run before the lookups below, because operator[] would quietly insert an empty string
    // for an absent option.
    for (const char* required : {"--plugin-id", "--version", "--min-photoshop", "--min-helper", "--url"})
        if (!options.contains(required)) throw std::invalid_argument(std::string("missing ") + required);
    Release release;
    // With --no-platform the field keeps the default that Release gives it.
    if (platform) release.platform = "macos";
    release.schema = 1;
    release.product = "ovra-photoshop";
    release.pluginID = options["--plugin-id"];
    release.version = options["--version"];
    release.minPhotoshop = options["--min-photoshop"];
    release.minHelper = options["--min-helper"];
    release.url = options["--url"];
    release.notes = options["--notes"];
    release.expires = expiryAfter(options["--expires-in"]);
    // The JSON goes to standard output, to be saved as the file that the sign command reads.
    std::cout << nlohmann::json(publisher::describePackage(arguments[1], release)).dump(2) << "\n";
    return 0;
}

int dispatch(const std::vector<std::string>& arguments) {
    const std::string command = arguments.empty() ? "" : arguments[0];
    if (command == "keygen" && arguments.size() == 3) {
        auto pair = publisher::generateKeyPair();
        // The private key is written first, so if that fails no public key file is written.
        writeAll(arguments[1], pair.privatePem, 0600);
        writeAll(arguments[2], pair.publicKey + "\n", 0644);
        return 0;
    }
    if (command == "public-key" && arguments.size() == 2) {
        std::cout << publisher::publicKeyOf(readAll(arguments[1])) << "\n";
        return 0;
    }
    if (command == "package" && arguments.size() == 3) {
        publisher::buildPackage(arguments[1], arguments[2]);
        return 0;
    }
    if (command == "release" && arguments.size() >= 2) return releaseCommand(arguments);
    if (command == "sign" && arguments.size() == 3) {
        std::cout << publisher::envelopeFor(readAll(arguments[1]), readAll(arguments[2])) << "\n";
        return 0;
    }
    std::cerr << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Skips the program name, so arguments[0] is the command.
        return dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        // Errors go to standard error, which keeps them out of redirected JSON or key output.
        std::cerr << "ovra-publish: " << error.what() << "\n";
        return 1;
    }
}
