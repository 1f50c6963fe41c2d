// An output stream that writes at the current position of an open random-access file, which
// advances. The stream keeps no position of its own; closing it closes the file.
#pragma once

#include <memory>

#include "common/util/RandomAccessFile.h"
#include "common/util/Streams.h"

namespace quorlin::common {

class RandomAccessOutputStream : public OutputStream {
public:
    explicit RandomAccessOutputStream(std::shared_ptr<RandomAccessFile> file);

    using OutputStream::write;
    void write(const std::uint8_t* data, std::size_t off, std::size_t len) override;
    void close() override;
    const std::shared_ptr<RandomAccessFile>& file() const noexcept { return file_; }

private:
    std::shared_ptr<RandomAccessFile> file_;
};

}  // namespace quorlin::common
