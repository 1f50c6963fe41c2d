// HTTP message heads for proxy handshakes: a start line and named fields, parsed from and
// serialised to bytes. Bodies are neither read nor written.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/util/ByteBuffer.h"

namespace quorlin::common {

class HttpHeader {
public:
    // Largest head (start line and fields) that one parse accepts; a bigger one is refused with
    // an I/O error instead of growing without bound.
    static constexpr std::size_t MAX_HEAD_BYTES = 65536;

    HttpHeader() = default;
    HttpHeader(const HttpHeader& o) : startLine_(o.startLine_), fields_(o.copyFields()) {}
    HttpHeader& operator=(const HttpHeader& o) {
        if (this != &o) {
            auto f = o.copyFields();
            std::lock_guard<std::mutex> lock(mutex_);
            startLine_ = o.startLine_;
            fields_ = std::move(f);
        }
        return *this;
    }
    virtual ~HttpHeader() = default;

    const std::optional<std::string>& getStartLine() const { return startLine_; }
    void setStartLine(std::string line) { startLine_ = std::move(line); }

    // Stores the value under the name exactly as given, replacing a value of that exact name.
    void setHeaderField(const std::string& name, const std::string& value);
    // Case-insensitive: the value of the first stored name equal to the given one ignoring case.
    std::optional<std::string> getHeaderField(const std::string& name) const;
    std::vector<std::string> getHeaderFieldNames() const;

    // The start line ("null" when none), one "name: value" line per field, an empty line; every
    // line ended by CR LF.
    std::string toString() const;

    // One line of ISO-8859-1 text (returned as UTF-8): CRs are dropped, an LF ends the line.
    // EOFException "Unexpected EOF during HTTP header read" when the bytes run out first.
    static std::string readLine(ByteBuffer& buffer);

    // Replaces the fields with those read up to the empty line, which is consumed; the bytes
    // after it stay in the buffer.
    void processHeaderFields(ByteBuffer& buffer);
    // Takes one field line; returns the name that a following continuation line extends.
    std::string processNextLine(const std::string& line, const std::optional<std::string>& lastName);

protected:
    // Like readLine with the given end-of-data text; refuses a line that would take the head
    // past MAX_HEAD_BYTES counted from headStart.
    static std::string readLine(ByteBuffer& buffer, const char* eofMessage, std::size_t headStart);
    void processFields(ByteBuffer& buffer, std::size_t headStart);

    std::optional<std::string> startLine_;

private:
    std::vector<std::pair<std::string, std::string>> copyFields() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields_;
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

class HttpRequest : public HttpHeader {
public:
    // "Proxy-Authorization: Basic " + Base64 of user ":" password (an absent part reads "null").
    void setBasicAuthentication(const std::optional<std::string>& user, const std::optional<std::string>& password);
};

class HttpResponse : public HttpHeader {
public:
    // Parses a whole response head: status line (after skipping blank lines), then the fields.
    void process(ByteBuffer& buffer);
    // Splits the stored status line into version, status code and reason.
    void processResponse();

    const std::string& getVersion() const { return version_; }
    int getStatus() const { return status_; }
    const std::string& getReason() const { return reason_; }

private:
    std::string version_;
    int status_ = 0;
    std::string reason_;
};

}  // namespace quorlin::common
