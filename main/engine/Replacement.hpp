#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ovra {

// Swaps the prepared folder `stage` into `destination` (same volume) so that the destination always holds
// the complete old or the complete new plug-in. An existing destination is first copied to
// cache/"backup-"UUID (kept) and moved aside to "~Ovra-previous-"UUID next to it, with the recovery record
// cache/"replacement.json" naming both. When `beforeCommit` throws or the move in fails, the old folder is
// put back and the error thrown. `reached` is told the name of every step done, for crash tests.
void replaceManagedPlugin(const std::string& stage, const std::string& destination, const std::string& cache,
                          const std::function<void()>& beforeCommit,
                          const std::function<void(std::string_view step)>& reached = {});

// Finishes or undoes a swap of `destination` that was interrupted, as its recovery record in `cache` tells.
// A record that is malformed or names another destination throws "安装恢复记录异常，已保留文件供检查" and
// stays in place.
void recoverReplacement(const std::string& destination, const std::string& cache);

}  // namespace ovra
