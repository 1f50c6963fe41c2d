// Stateless file and stream helpers: size texts such as "20MB", file-name extensions, rotation
// of numbered log files, writing a text to a file, and quiet closing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/Streams.h"

namespace quorlin::common {

class IOUtils {
public:
    // Digits alone are bytes; digits followed by K, M, G, T, P (powers of 1000, optionally with
    // "B") or KiB ... PiB (powers of 1024), in any case. Nothing is trimmed. Otherwise
    // IllegalArgumentException "Invalid input <text>"; NumberFormatException for digit runs beyond
    // the signed 64-bit range.
    static std::int64_t fromByteSize(std::string_view text);

    // The text after the last ".", or none without a dot.
    static std::optional<std::string> getFilenameExtension(std::string_view name);
    // The text before the last ".", or the whole name without a dot.
    static std::string getFilenameWithoutExtension(std::string_view name);

    // Turns file into "<base>.1<.ext>" beside it, shifting "<base>.i<.ext>" to i + 1 up to maxFiles
    // (the oldest, number maxFiles, is deleted first). Stops at the first failure with
    // IOException "Failed to delete rolling log file <base>" or "Faield to rename rolling log file
    // to <numbered file>"; nothing done before it is undone. maxFiles below 1 is refused with an
    // IOException before anything is touched (no numbered name would exist for the file itself).
    // The numbered files are found in one pass over the folder, so the cost follows the files
    // that exist, not maxFiles.
    static void rollover(const std::string& file, int maxFiles);

    // Creates or truncates the file and writes exactly the text, encoded with the charset
    // ("UTF-8"). A new file is created with mode 0600, never through a symbolic link.
    static void writeStringToFile(const std::string& file, const std::string& text, const std::string& charsetName);
    static void writeUTF8StringToFile(const std::string& file, const std::string& text);
    // Writes the encoded text in one write and closes the stream, also when the write fails.
    static void writeStringToStream(OutputStream& out, const std::string& text, const std::string& charsetName);
    // Closes the stream when present; IOExceptions from closing are ignored.
    static void closeStream(Closeable* stream);
};

}  // namespace quorlin::common
