#pragma once

#include <cstddef>
#include <string>

#include "updates/HostRows.hpp"

namespace ovra {

// The most a support report holds, in bytes.
inline constexpr size_t supportReportLimit = 1024 * 1024;

// A UTF-8 text a user can send to support: the assistant's version and build settings, the versions of Qt,
// OpenSSL and libcurl, the Photoshops found, the host rows (no network), the plug-in inventory, every bridge status and receipt,
// the settings, the log's last 200 lines and the assistant's update cache. Secrets and e-mail addresses are
// taken out and the home folder is written as "~"; at most `supportReportLimit` bytes whatever the files
// hold. Never throws for what it reads: a part that cannot be read says so.
std::string supportReport(const HostSources& sources = {});

// Writes supportReport() to `file` (atomically, never through a link, 0600). Throws the file system's error.
void writeSupportReport(const std::string& file, const HostSources& sources = {});

}  // namespace ovra
