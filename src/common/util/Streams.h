// Byte streams: the small stream abstraction the logging sinks, file writers and the agent
// client use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace quorlin::common {

class Closeable {
public:
    virtual ~Closeable() = default;
    // Releases what the object holds; I/O errors are IOExceptions.
    virtual void close() = 0;
};

class InputStream : public Closeable {
public:
    // Reads up to len bytes into data, waiting until at least one has arrived; the count, or -1
    // at the end of the stream.
    virtual long read(std::uint8_t* data, std::size_t len) = 0;
    void close() override {}
};

class OutputStream : public Closeable {
public:
    // Writes len bytes of data from off.
    virtual void write(const std::uint8_t* data, std::size_t off, std::size_t len) = 0;
    void write(std::span<const std::uint8_t> data) { write(data.data(), 0, data.size()); }
    // Writes the low 8 bits of b.
    virtual void write(int b);
    virtual void flush() {}
    void close() override {}
};

// An output stream over a file descriptor that it owns.
class FileOutputStream : public OutputStream {
public:
    // Opens (creating it with the mode when missing, never through a symbolic link) for writing,
    // truncated or appending.
    FileOutputStream(const std::string& path, bool append, mode_t mode = 0600);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    using OutputStream::write;
    void write(const std::uint8_t* data, std::size_t off, std::size_t len) override;
    // Closes the descriptor; a second close does nothing.
    void close() override;

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace quorlin::common
