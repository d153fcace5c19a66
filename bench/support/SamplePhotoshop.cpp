/*
 * Lays out just enough of a Photoshop installation on disk to be found and run as a bundle.
 */
#include "bench/support/SamplePhotoshop.hpp"

#include <fstream>

namespace ovra::bench {

void writeSamplePhotoshop(const std::filesystem::path& bundle, const std::string& version) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.adobe.Photoshop</string>"
           "<key>CFBundleExecutable</key><string>Photoshop</string>"
           "<key>CFBundleShortVersionString</key><string>"
        << version << "</string></dict></plist>\n";
    // Overwriting lets a second call reuse the same bundle path; without it copy_file would throw
    // on the existing file.
    std::filesystem::copy_file("/bin/sleep", bundle / "Contents/MacOS/Photoshop",
                               std::filesystem::copy_options::overwrite_existing);
    // Created next to the bundle, not inside it.
    std::filesystem::create_directories(bundle.parent_path() / "Plug-ins/Ovra");
}

}  // namespace ovra::bench
