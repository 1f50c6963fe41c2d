/*
 * Forwards writes and closing to a shared RandomAccessFile, so other holders of that file see its
 * position move and its closing.
 */
#include "common/util/RandomAccessOutputStream.h"

#include "common/util/Exceptions.h"

namespace quorlin::common {

RandomAccessOutputStream::RandomAccessOutputStream(std::shared_ptr<RandomAccessFile> file) : file_(std::move(file)) {
    // Refused here, so the other methods can use file_ unchecked.
    if (!file_) throw NullPointerException("file");
}

void RandomAccessOutputStream::write(const std::uint8_t* data, std::size_t off, std::size_t len) {
    file_->write(data, off, len);
}

void RandomAccessOutputStream::close() { file_->close(); }

}  // namespace quorlin::common
