// The head of an answer to the resumable assistant-archive download: header lines (Content-Range,
// Content-Encoding) and the status and length libcurl reports, against the bytes already held.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "selfupdate/HelperArchiveDownload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // A verified release's size, and a cache shorter than it, as save() starts a transfer with.
    const auto archiveSize = input.ConsumeIntegralInRange<int64_t>(1, ovra::helperArchiveByteLimit);
    const auto received = input.ConsumeIntegralInRange<int64_t>(0, archiveSize - 1);
    ovra::HelperAnswerHead head;
    head.status = input.ConsumeIntegral<long>();
    head.length = input.ConsumeIntegral<int64_t>();
    const std::string lines = input.ConsumeRemainingBytesAsString();
    std::string_view rest = lines;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (!ovra::takeHeaderLine(head, line)) continue;
        try {
            ovra::resumesHeldBytes(head, received, archiveSize);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
