/*
 * Decides from the settings whether a connection gets a log file of its own, opens that file and
 * routes the calling thread's log calls to it. open() tries at registration and processEvent()
 * tries again on later events; both ask evaluate() and then let startLogging() build the path and
 * enter the sink in a map. Log calls come in through currentLog(), which takes the thread's
 * connection from the manager and looks up its sink. The map is keyed by the record's address, so
 * close() must run while the record still exists.
 */
#include "ssh/connection/ConnectionLoggingContext.h"

#include <chrono>

#include "common/events/EventCodes.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/util/DateTime.h"
#include "common/util/IOUtils.h"
#include "common/util/Text.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionManager.h"

namespace quorlin::ssh {

using common::Log;

namespace {

constexpr const char* kGeneralKey = "mirvane.log.connection";

// Splits at every comma; entries are not trimmed and empty ones at the end are dropped.
std::vector<std::string> entries(const std::string& value) {
    auto parts = common::text::split(value, ",", true);
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

// An unset filter, or one of commas alone, passes everything. Otherwise one entry must equal the
// value in full: "22,2222" accepts port 2222 but not 222.
bool plainFilter(const std::string& value, const std::string& actual) {
    if (value.empty()) return true;
    const auto list = entries(value);
    if (list.empty()) return true;
    for (const auto& e : list)
        if (e == actual) return true;
    return false;
}

}  // namespace

Log::Level ConnectionLoggingContext::parseLevel(const std::string& name) {
    for (auto level : {Log::Level::NONE, Log::Level::ERROR, Log::Level::WARN, Log::Level::INFO, Log::Level::DEBUG,
                       Log::Level::TRACE})
        if (name == Log::name(level)) return level;
    throw common::IllegalArgumentException("No enum constant " + name);
}

std::string ConnectionLoggingContext::fileNameSafe(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The limit counts characters kept, not characters read. Slashes and spaces are dropped
        // while dots stay, so "../a b" becomes "..ab".
        if (out.size() == MAX_IDENT_LENGTH) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-')
            out += c;
    }
    return out;
}

std::string ConnectionLoggingContext::setting(const std::string& suffix, const std::string& defaultValue) const {
    auto& properties = Log::getDefaultContext();
    // The general value serves as the default of the manager's own lookup. For a manager named
    // "client", "mirvane.log.connection.client.maxFiles" wins over
    // "mirvane.log.connection.maxFiles", which wins over defaultValue.
    const std::string general = properties.getProperty(kGeneralKey + suffix, defaultValue);
    return properties.getProperty(std::string(kGeneralKey) + "." + manager_.getName() + suffix, general);
}

bool ConnectionLoggingContext::evaluate(Connection& connection) const {
    // The switch is read under the manager's key alone, without the fallback that setting() gives
    // the filters. After it, every filter has to pass.
    const std::string switchValue = Log::getDefaultContext().getProperty(
        std::string(kGeneralKey) + "." + manager_.getName(), level_ == Log::Level::NONE ? "false" : "true");
    if (common::text::toLowerAscii(switchValue) != "true") return false;
    if (!plainFilter(setting(".remoteAddr", ""), connection.getRemoteIPAddress())) return false;
    if (!plainFilter(setting(".remotePort", ""), std::to_string(connection.getRemotePort()))) return false;
    if (!plainFilter(setting(".localAddr", ""), connection.getLocalAddress().host)) return false;
    if (!plainFilter(setting(".localPort", ""), std::to_string(connection.getLocalPort()))) return false;

    std::string ident = setting(".ident", "");
    if (!ident.empty()) {
        // The prefix is cut once, from the start of the whole setting: "SSH-2.0-abc,SSH-2.0-def"
        // leaves the entries "abc" and "SSH-2.0-def".
        if (ident.rfind("SSH-2.0-", 0) == 0) ident.erase(0, 8);
        // Without a comma the rest is one entry, even an empty one (found in every line).
        std::vector<std::string> list = ident.find(',') == std::string::npos ? std::vector<std::string>{ident} : entries(ident);
        const std::string remote = connection.getRemoteIdentification();
        if (remote.empty()) {
            // Until the peer's identification is there, a filter with entries refuses the
            // connection; processEvent() evaluates it again later.
            if (!list.empty()) return false;
        } else {
            bool found = list.empty();
            // Unlike the address and port filters, an entry matches anywhere inside the
            // identification.
            for (const auto& e : list) found = found || remote.find(e) != std::string::npos;
            if (!found) return false;
        }
    }

    const std::string user = setting(".user", "");
    if (!user.empty()) {
        const auto list = entries(user);
        const auto name = connection.getUsername();
        // Without a username, a filter that names users refuses the connection; one of commas
        // alone lets it pass.
        if (!name) return list.empty();
        return plainFilter(user, *name);
    }
    return true;
}

void ConnectionLoggingContext::startLogging(Connection& connection) {
    // Parsed before a file is opened, so an unknown level name throws with the map and the disk
    // untouched.
    const Log::Level level = parseLevel(setting(".level", Log::name(level_)));
    // What the file name takes from the connection is read before the lock: the transport's own
    // lock guards the identification, and the transport logs (through this lock) while it holds it.
    const std::string ident = fileNameSafe(connection.getRemoteIdentification());
    const auto username = connection.getUsername();
    std::lock_guard<std::mutex> g(lock_);
    // The check in processEvent() released the lock, so another thread may have started this log
    // since. Checking again under the lock keeps the first sink.
    if (logs_.count(&connection)) return;
    const std::string format = setting(".filenameFormat", "${timestamp}__${uuid}.log");
    const int maxFiles = common::FileLoggingContext::maxFilesSetting(kGeneralKey + std::string(".maxFiles"),
                                                                     setting(".maxFiles", "10"), 10);
    const std::int64_t maxSize = common::FileLoggingContext::maxSizeSetting(kGeneralKey + std::string(".maxSize"),
                                                                            setting(".maxSize", "20MB"), 20000000);
    const std::string pattern = setting(".timestampPattern", setting(".timestampFormat", "yyyy-MM-dd-HH-mm-ss-SSS"));
    const std::string timestamp = common::datetime::formatPattern(std::chrono::system_clock::now(), pattern);
    // Placeholders are filled one after another, so later steps also search the text that earlier
    // ones put in. The filtered identification can hold no "$" or brace and so adds no
    // placeholder.
    std::string path = format;
    path = common::text::replaceAll(path, "${timestamp}", timestamp);
    path = common::text::replaceAll(path, "${uuid}", connection.getUUID());
    path = common::text::replaceAll(path, "${remotePort}", std::to_string(connection.getRemotePort()));
    path = common::text::replaceAll(path, "${remoteAddr}", connection.getRemoteIPAddress());
    path = common::text::replaceAll(path, "${localPort}", std::to_string(connection.getLocalPort()));
    path = common::text::replaceAll(path, "${localAddr}", connection.getLocalAddress().host);
    // The peer chooses its identification: it may name no folder, no link and nothing long.
    path = common::text::replaceAll(path, "${ident}", ident);
    path = common::text::replaceAll(path, "${user}", username.value_or(""));
    auto sink = std::make_shared<common::FileLoggingContext>(level, path, maxFiles, maxSize, 30000);
    // Entered only once the sink is built: if its constructor throws, the map and openLogs_ stay
    // as they were.
    logs_[&connection] = std::move(sink);
    openLogs_ = logs_.size();
}

void ConnectionLoggingContext::open(Connection& connection) {
    // Listening starts before the first evaluation, so a connection refused now, or one whose file
    // fails to open, gets another try on a later event.
    connection.addEventListener(shared_from_this());
    if (evaluate(connection)) startLogging(connection);
}

void ConnectionLoggingContext::close(Connection& connection) {
    std::shared_ptr<common::FileLoggingContext> sink;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = logs_.find(&connection);
        if (it == logs_.end()) return;
        // Moved out so that the sink is closed without the lock, which other connections' log
        // calls need for their lookup.
        sink = std::move(it->second);
        logs_.erase(it);
        openLogs_ = logs_.size();
    }
    sink->close();
}

void ConnectionLoggingContext::processEvent(const common::EventPtr& event) {
    const auto code = event->getId();
    if (code != common::EventCodes::EVENT_NEGOTIATED_PROTOCOL && code != common::EventCodes::EVENT_IDENTIFICATION_COMPLETE)
        return;
    const auto* value = event->getAttribute("CONNECTION");
    const auto* connection = value ? value->get<std::shared_ptr<Connection>>() : nullptr;
    // Either event can start the log; once it is open, the other one changes nothing.
    if (!connection || !*connection || logOf(**connection)) return;
    if (!evaluate(**connection)) return;
    try {
        startLogging(**connection);
    } catch (const common::IOException&) {
        // A file that cannot be opened leaves the connection in the default log.
    }
}

std::shared_ptr<common::FileLoggingContext> ConnectionLoggingContext::logOf(const Connection& connection) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = logs_.find(&connection);
    // The returned shared_ptr keeps the sink object alive for a caller even if close() removes the
    // entry right after.
    return it == logs_.end() ? nullptr : it->second;
}

std::shared_ptr<common::FileLoggingContext> ConnectionLoggingContext::currentLog() const {
    // Relaxed order is enough because the count is only a shortcut: when it is not zero, the
    // lookup under the lock decides.
    if (openLogs_.load(std::memory_order_relaxed) == 0) return nullptr;
    auto current = std::dynamic_pointer_cast<Connection>(manager_.getCurrentConnection());
    return current ? logOf(*current) : nullptr;
}

bool ConnectionLoggingContext::isLogging(Log::Level level) {
    auto sink = currentLog();
    return sink && sink->isLogging(level);
}

void ConnectionLoggingContext::log(Log::Level level, std::string_view message, std::exception_ptr error,
                                   const std::vector<std::string>& args) {
    // A thread whose connection has no log drops the message here, as newline() and raw() do.
    if (auto sink = currentLog()) sink->log(level, message, error, args);
}

void ConnectionLoggingContext::newline() {
    if (auto sink = currentLog()) sink->logToFile("\n", true);
}

void ConnectionLoggingContext::raw(Log::Level level, std::string_view text) {
    if (auto sink = currentLog()) sink->raw(level, text);
}

}  // namespace quorlin::ssh
