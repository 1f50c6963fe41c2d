// Owning bytes that are wiped when dropped: passphrases, derived keys and decrypted key data.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::common {

// Keeps a secret in one byte vector and overwrites it before letting go: the destructor, move
// assignment and growth in append() each go through wipe(). Copying is deleted, so a secret passes
// from owner to owner instead of multiplying. Pointers and spans handed out view the live buffer,
// so they must not be used after an append() that grows it, a wipe() or destruction.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
    // Copies the bytes; wiping the source stays with the caller.
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        // Without this test a self-move would wipe the secret it is meant to keep.
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    void wipe() noexcept {
        // A plain memset before the memory is freed could be optimised away; OPENSSL_cleanse is
        // not.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    // Appends bytes. Storage grows geometrically; a buffer left behind is wiped first.
    void append(std::span<const std::uint8_t> more) {
        // Growth is done by hand because the vector's own reallocation would free the old buffer
        // unwiped. With capacity 32 and size 30, adding 10 bytes reserves max(64, 40) = 64. The
        // new bytes must not view this object, as its old buffer is wiped before they are read.
        if (bytes_.size() + more.size() > bytes_.capacity()) {
            std::vector<std::uint8_t> next;
            next.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more.size()));
            next.insert(next.end(), bytes_.begin(), bytes_.end());
            wipe();
            bytes_ = std::move(next);
        }
        bytes_.insert(bytes_.end(), more.begin(), more.end());
    }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::span<const std::uint8_t> first(std::size_t n) const { return std::span<const std::uint8_t>(bytes_).first(n); }
    std::span<const std::uint8_t> subspan(std::size_t off, std::size_t n) const {
        return std::span<const std::uint8_t>(bytes_).subspan(off, n);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace quorlin::common
