/*
 * Parses and writes HTTP message heads over a mutex-guarded list of fields. A response is read
 * line by line from the buffer: the first non-blank line becomes the start line and is split into
 * its parts, then field lines are stored until an empty one. Both steps measure from the same
 * start position, so the size limit covers the whole head. The mutex is not recursive, so methods
 * that call the locking accessors must not hold it themselves.
 */
#include "common/net/HttpHeader.h"

#include "common/util/Base64.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// End-of-data text for the start line and single lines; the one below is used while fields are
// read.
constexpr const char* kEofLine = "Unexpected EOF during HTTP header read";
constexpr const char* kEofFields = "Unexpected EOF whilst reading HTTP Headers";

// Latin-1 codes equal Unicode code points, so two UTF-8 bytes are always enough: 0xE9 becomes C3
// A9.
void appendLatin1(std::string& out, std::uint8_t b) {
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

}  // namespace

void HttpHeader::setHeaderField(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing in place keeps the field's position, and with it the order in which toString
    // writes the fields.
    for (auto& f : fields_) {
        if (f.first == name) {
            f.second = value;
            return;
        }
    }
    fields_.emplace_back(name, value);
}

std::optional<std::string> HttpHeader::getHeaderField(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : fields_) {
        if (text::equalsIgnoreCase(f.first, name)) return f.second;
    }
    return std::nullopt;
}

std::vector<std::string> HttpHeader::getHeaderFieldNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const auto& f : fields_) names.push_back(f.first);
    return names;
}

std::string HttpHeader::toString() const {
    std::string out = startLine_.value_or("null");
    out += "\r\n";
    for (const auto& name : getHeaderFieldNames()) {
        out += name;
        out += ": ";
        // The names are a snapshot and each value is looked up under a new lock, so a field
        // cleared in between prints as "null".
        out += getHeaderField(name).value_or("null");
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Counts from the current position, so the size limit applies to this line alone.
std::string HttpHeader::readLine(ByteBuffer& buffer) { return readLine(buffer, kEofLine, buffer.position()); }

std::string HttpHeader::readLine(ByteBuffer& buffer, const char* eofMessage, std::size_t headStart) {
    std::string line;
    while (true) {
        if (!buffer.hasRemaining()) throw EOFException(std::string(eofMessage));
        // Checked before each byte is taken: a head of exactly MAX_HEAD_BYTES passes, and the next
        // byte is refused.
        if (buffer.position() - headStart >= MAX_HEAD_BYTES) {
            throw IOException("HTTP header block exceeds " + std::to_string(MAX_HEAD_BYTES) + " bytes");
        }
        std::uint8_t b = buffer.get();
        if (b == '\n') return line;
        // Dropping CRs makes CR LF and a bare LF end a line alike, and lets the blank line after
        // the fields come out empty.
        if (b == '\r') continue;
        appendLatin1(line, b);
    }
}

void HttpHeader::processHeaderFields(ByteBuffer& buffer) { processFields(buffer, buffer.position()); }

void HttpHeader::processFields(ByteBuffer& buffer, std::size_t headStart) {
    {
        // Released before the loop, because setHeaderField takes the same mutex for every parsed
        // line.
        std::lock_guard<std::mutex> lock(mutex_);
        fields_.clear();
    }
    std::optional<std::string> lastName;
    while (true) {
        std::string line = readLine(buffer, kEofFields, headStart);
        // Only a truly empty line ends the head; one holding just a space goes on as a
        // continuation line.
        if (line.empty()) return;
        lastName = processNextLine(line, lastName);
    }
}

std::string HttpHeader::processNextLine(const std::string& line, const std::optional<std::string>& lastName) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A continuation line extends the previous field; before any field there is nothing to
        // extend, and the line is as corrupt as one without a colon.
        if (!lastName) throw IOException("HTTP Header encoutered a corrupt field: '" + line + "'");
        std::string value = getHeaderField(*lastName).value_or("null") + " " + text::trim(line);
        setHeaderField(*lastName, value);
        return *lastName;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) throw IOException("HTTP Header encoutered a corrupt field: '" + line + "'");
    // Lower-casing makes repeated fields meet under one exact name, where the last value wins:
    // "Via: a" then "VIA: b" leaves "via" with "b". Only the first colon splits, so a value such
    // as "host:80" stays whole.
    std::string name = text::toLowerAscii(line.substr(0, colon));
    setHeaderField(name, text::trim(line.substr(colon + 1)));
    return name;
}

void HttpRequest::setBasicAuthentication(const std::optional<std::string>& user,
                                         const std::optional<std::string>& password) {
    std::string credentials = user.value_or("null") + ":" + password.value_or("null");
    // A view into the local string, which must outlive the encoding call.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size());
    setHeaderField("Proxy-Authorization", "Basic " + Base64::encodeBytes(bytes, true));
}

void HttpResponse::process(ByteBuffer& buffer) {
    const std::size_t headStart = buffer.position();
    std::string line;
    do {
        line = readLine(buffer, kEofLine, headStart);
    } while (text::trim(line).empty());
    startLine_ = line;
    processResponse();
    processFields(buffer, headStart);
}

void HttpResponse::processResponse() {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : startLine_.value_or("")) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!current.empty()) tokens.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before the next token.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    // All three parts are required: "HTTP/1.1 200 OK" passes, "HTTP/1.1 200" is refused.
    if (tokens.size() < 3) throw IOException("Failed to read HTTP repsonse header");
    version_ = tokens[0];
    std::int32_t status;
    try {
        status = text::parseInt(tokens[1]);
    } catch (const NumberFormatException&) {
        throw IOException("Failed to read HTTP resposne header");
    }
    status_ = status;
    reason_ = tokens[2];
}

}  // namespace quorlin::common
