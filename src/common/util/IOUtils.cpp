/*
 * Turns size texts into byte counts, splits file names at their last dot, rotates numbered files
 * and writes encoded text to streams. Rotation builds on the name splitting: the part before the
 * last dot and the extension frame the number, so app.log becomes app.1.log. It scans the folder
 * once and renames from the highest number down, leaving the file itself for last. The file
 * writers funnel into writeStringToStream, which closes the stream on success and on failure
 * alike.
 */
#include "common/util/IOUtils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "common/util/ByteArrayReader.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// Plain integer power without an overflow check; the largest result asked for here is 1024^5 =
// 2^50, which fits.
std::int64_t power(std::int64_t base, int n) {
    std::int64_t v = 1;
    for (int i = 0; i < n; ++i) v *= base;
    return v;
}

using text::isAsciiDigit;

bool exists(const std::string& path) {
    // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
    // existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The numbers i from 1 to `highest` for which "<base>.<i><suffix>" is an entry of the folder,
// highest first. The number is read as "%d" writes it: digits without a leading zero.
std::vector<int> existingNumbers(const std::string& folder, const std::string& base, const std::string& suffix,
                                 int highest) {
    std::vector<int> found;
    // A bare file name has an empty folder part, which means the current directory.
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return found;  // the rename of the file itself then reports the failure
    const std::string prefix = base + ".";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // The length test demands at least one character between prefix and suffix. It keeps the
        // two from overlapping in a short name and makes number[0] below valid.
        if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix)
            continue;
        const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Ten digits are enough for any int and cannot overflow the 64-bit value. Refusing a
        // leading zero also keeps out 0 itself, so app.0.log and app.01.log are left alone.
        if (number.size() > 10 || number[0] == '0') continue;
        std::int64_t value = 0;
        bool allDigits = true;
        for (char c : number) {
            if (!isAsciiDigit(c)) allDigits = false;
            value = value * 10 + (c - '0');
        }
        // The bound is checked in 64 bits before the cast: 9999999999 passes the length test but
        // would not fit an int.
        if (allDigits && value <= highest) found.push_back(static_cast<int>(value));
    }
    ::closedir(d);
    // readdir promises no order, while rollover needs the highest number first.
    std::sort(found.begin(), found.end(), std::greater<int>());
    return found;
}

}  // namespace

std::int64_t IOUtils::fromByteSize(std::string_view textValue) {
    const std::string input(textValue);
    auto invalid = [&] { return IllegalArgumentException("Invalid input " + input); };
    // A sign or leading space is not a digit, so such input ends with a count of 0 and is refused.
    std::size_t digits = 0;
    while (digits < textValue.size() && isAsciiDigit(textValue[digits])) ++digits;
    if (digits == 0) throw invalid();
    const std::string_view number = textValue.substr(0, digits);
    if (digits == textValue.size()) return text::parseLong(number);
    std::string_view unitText = textValue.substr(digits);
    // Line breaks are refused before the number is parsed, so they give the invalid-input error
    // even after an oversized digit run.
    for (char c : unitText) {
        if (c == '\n' || c == '\r') throw invalid();
    }
    // The digits are read before the unit is looked at: a digit run beyond 64 bits is a number
    // error whatever follows it.
    const std::int64_t value = text::parseLong(number);
    const std::string unit = text::toUpperAscii(unitText);
    std::int64_t factor;
    if (unit == "K" || unit == "KB") {
        factor = power(1000, 1);
    } else if (unit == "M" || unit == "MB") {
        factor = power(1000, 2);
    } else if (unit == "G" || unit == "GB") {
        factor = power(1000, 3);
    } else if (unit == "T" || unit == "TB") {
        factor = power(1000, 4);
    } else if (unit == "P" || unit == "PB") {
        factor = power(1000, 5);
    } else if (unit == "KIB") {
        factor = power(1024, 1);
    } else if (unit == "MIB") {
        factor = power(1024, 2);
    } else if (unit == "GIB") {
        factor = power(1024, 3);
    } else if (unit == "TIB") {
        factor = power(1024, 4);
    } else if (unit == "PIB") {
        factor = power(1024, 5);
    } else {
        throw invalid();
    }
    std::int64_t product;
    // The digits may fit while the product does not: 8191PiB is accepted, but 8192PiB is 2^13 *
    // 2^50 = 2^63, one more than the signed maximum.
    if (__builtin_mul_overflow(value, factor, &product)) {
        throw NumberFormatException("Byte size out of range: " + input);
    }
    return product;
}

std::optional<std::string> IOUtils::getFilenameExtension(std::string_view name) {
    auto i = name.rfind('.');
    if (i == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(i + 1));
}

std::string IOUtils::getFilenameWithoutExtension(std::string_view name) {
    auto i = name.rfind('.');
    return std::string(i == std::string_view::npos ? name : name.substr(0, i));
}

void IOUtils::rollover(const std::string& file, int maxFiles) {
    if (maxFiles < 1) throw IOException("Cannot roll over " + file + ": at least one rolled-over file must be kept");
    const std::string folder = files::parentOf(file);
    const std::string name = files::fileNameOf(file);
    const std::string base = getFilenameWithoutExtension(name);
    const auto extension = getFilenameExtension(name);
    // Without an extension the suffix is empty, so a file named log rolls over to log.1.
    const std::string suffix = extension ? "." + *extension : std::string();
    auto numbered = [&](int i) {
        std::string n = text::format("%s.%d%s", base.c_str(), i, suffix.c_str());
        return folder.empty() ? n : folder + "/" + n;
    };

    // The highest number has to be free before the shift. With maxFiles 3, app.3.log is deleted,
    // app.2.log becomes app.3.log, app.1.log becomes app.2.log, and app.log becomes app.1.log.
    const std::string oldest = numbered(maxFiles);
    if (exists(oldest) && std::remove(oldest.c_str()) != 0) {
        throw IOException("Failed to delete rolling log file " + base);
    }
    // The numbered files that exist, found in one pass over the folder: the cost follows the
    // files there are, not maxFiles (which a setting may make 2^31 - 1).
    for (int i : existingNumbers(folder, base, suffix, maxFiles - 1)) {
        // Going downwards, the target i + 1 has already been moved away or deleted. Upwards,
        // rename would silently replace the next file. Gaps in the numbering stay gaps, shifted by
        // one.
        const std::string from = numbered(i);
        const std::string to = numbered(i + 1);
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            throw IOException("Faield to rename rolling log file to " + to);
        }
    }
    const std::string first = numbered(1);
    // Number 1 is vacant by now, and after this rename nothing is left under the original name;
    // creating a new file is up to the caller.
    if (std::rename(file.c_str(), first.c_str()) != 0) {
        throw IOException("Faield to rename rolling log file to " + first);
    }
}

void IOUtils::writeStringToFile(const std::string& file, const std::string& textValue, const std::string& charsetName) {
    FileOutputStream out(file, false, 0600);
    writeStringToStream(out, textValue, charsetName);
}

void IOUtils::writeUTF8StringToFile(const std::string& file, const std::string& textValue) {
    writeStringToFile(file, textValue, "UTF-8");
}

void IOUtils::writeStringToStream(OutputStream& out, const std::string& textValue, const std::string& charsetName) {
    try {
        // Encoding happens inside the try, so a charset failure closes the stream too.
        const std::string encoded = encodeCharset(textValue, charsetName);
        out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
    } catch (...) {
        // The first error is the one reported; one from closing afterwards is dropped.
        try {
            out.close();
        } catch (...) {
        }
        // Rethrows the write or encoding error, since the inner handler has already finished with
        // its own.
        throw;
    }
    // This close lies outside the try: its failure reaches the caller, and the handler above does
    // not close a second time.
    out.close();
}

void IOUtils::closeStream(Closeable* stream) {
    // Null is accepted, so cleanup code can pass a stream that was never opened. Exceptions other
    // than IOException still propagate.
    if (!stream) return;
    try {
        stream->close();
    } catch (const IOException&) {
    }
}

}  // namespace quorlin::common
