#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ovra {

// Names beside the destination: the old plug-in during a swap, and a removed one while it is deleted.
inline constexpr std::string_view previousPrefix = "~Ovra-previous-";
inline constexpr std::string_view removedPrefix = "~Ovra-removed-";

// Swaps the prepared folder `stage` into `destination` (same volume) so that the destination always holds
// the complete old or the complete new plug-in. An existing destination is first copied to
// cache/"backup-"UUID (noted as that destination's newest, see pruneBackups) and moved aside to
// "~Ovra-previous-"UUID next to it, with the recovery record cache/"replacement.json" naming all three. When `beforeCommit` throws or the move in fails, the old folder is
// put back and the error thrown. `reached` is told the name of every step done, for crash tests.
void replaceManagedPlugin(const std::string& stage, const std::string& destination, const std::string& cache,
                          const std::function<void()>& beforeCommit,
                          const std::function<void(std::string_view step)>& reached = {});

// Takes the plug-in out of `destination` with the same care: a backup copy, the recovery record, the move
// aside, `beforeCommit`, then a rename to "~Ovra-removed-"UUID that commits the removal before anything is
// deleted; the folder's `manifest` (a relative path) goes first. Throws with the plug-in back in place
// when `beforeCommit` throws or the commit fails.
void removeManagedPlugin(const std::string& destination, const std::string& cache,
                         const std::string& manifest, const std::function<void()>& beforeCommit,
                         const std::function<void(std::string_view step)>& reached = {});

// Finishes or undoes a swap of `destination` that was interrupted, as its recovery record in `cache` tells.
// A record that is malformed or names another destination throws "安装恢复记录异常，已保留文件供检查" and
// stays in place. The destination's installed-file record is then made to match what it holds.
void recoverReplacement(const std::string& destination, const std::string& cache);

}  // namespace ovra
