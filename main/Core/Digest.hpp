#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ovra {

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's content, read in 1 MiB chunks. Throws std::system_error when it cannot be read.
std::string fileSHA256(const std::string& path);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest text; the object is spent afterwards.
    std::string finish();

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

}  // namespace ovra
