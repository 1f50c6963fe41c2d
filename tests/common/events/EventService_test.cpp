/*
 * Checks the order in which an event reaches its receivers, the debug line written for it, and the
 * text forms of events and their codes. Firing an event goes first to the trigger held in its
 * CONNECTION attribute and then to the listeners registered with the service. The service is a
 * single instance shared by all tests in the process, so listeners added by a test must be removed
 * again. The last test uses the service while the process is already ending.
 */
#include "common/events/EventServiceImplementation.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/events/EventCodes.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/util/Exceptions.h"
#include "../ssh/QueueTestSupport.h"

using namespace quorlin::common;
using namespace quorlin::test;

namespace {

struct Named {
    std::string toString() const { return "transport-1"; }
};

// Takes the place of a connection inside an event. It notes its call in a list it does not own,
// which must therefore outlive it.
struct Trigger : EventTrigger {
    std::vector<std::string>* calls;
    explicit Trigger(std::vector<std::string>* c) : calls(c) {}
    void fireEvent(const EventPtr&) override { calls->push_back("connection"); }
    std::string toString() const { return "conn-7"; }
};

struct Listener : EventListener {
    std::vector<std::string>* calls;
    std::string name;
    bool fail = false;
    Listener(std::vector<std::string>* c, std::string n, bool f = false) : calls(c), name(std::move(n)), fail(f) {}
    void processEvent(const EventPtr&) override {
        calls->push_back(name);
        // Thrown after the call is noted, so a failing listener still shows up in the order of
        // calls.
        if (fail) throw IOException("listener failed");
    }
};

// Takes its listeners off the shared service again when the test ends. Declare it after the list
// the listeners write to: locals are destroyed in reverse order, so the listeners are gone before
// the list is.
struct Registered {
    EventServiceImplementation& service = EventServiceImplementation::getInstance();
    std::vector<std::shared_ptr<EventListener>> added;
    void add(std::shared_ptr<EventListener> l) {
        added.push_back(l);
        service.addListener(l);
    }
    ~Registered() {
        for (auto& l : added) service.removeListener(l);
    }
};

TEST(EventService, ConnectionListenersFirstThenGlobalOnesDespiteFailures) {
    std::vector<std::string> calls;
    RecordingLog log(Log::Level::WARN);
    Registered r;
    r.add(std::make_shared<Listener>(&calls, "g1"));
    r.add(std::make_shared<Listener>(&calls, "g2", true));
    r.add(std::make_shared<Listener>(&calls, "g3"));
    auto trigger = std::make_shared<Trigger>(&calls);
    BoundLog bound(log);

    auto withConnection = std::make_shared<Event>(Named{}, EventCodes::EVENT_CONNECTED, true);
    withConnection->addAttribute("CONNECTION", trigger);
    r.service.fireEvent(withConnection);
    // "g3" is still called after "g2" has thrown, and the failure leaves one warning in the log.
    EXPECT_EQ(calls, (std::vector<std::string>{"connection", "g1", "g2", "g3"}));
    EXPECT_EQ(log.count("WARN Caught exception from event listener"), 1u);

    // A CONNECTION attribute of the wrong type, or an empty one, is passed over without disturbing
    // the global listeners.
    for (EventValue connection : {EventValue(std::string("not a connection")), EventValue()}) {
        calls.clear();
        auto e = std::make_shared<Event>(nullptr, EventCodes::EVENT_DISCONNECTED, true);
        e->addAttribute("CONNECTION", connection);
        r.service.fireEvent(e);
        EXPECT_EQ(calls, (std::vector<std::string>{"g1", "g2", "g3"}));
    }
}

TEST(EventService, DebugLineNamesTheCodeAndListsTheAttributes) {
    struct Capture : LoggerContext {
        std::vector<std::string> lines;
        void close() override {}
        bool isLogging(Log::Level l) override { return l <= Log::Level::DEBUG; }
        void log(Log::Level, std::string_view m, std::exception_ptr, const std::vector<std::string>& a) override {
            // Formats the entry as the default context would, so the test sees the final text with
            // its arguments filled in.
            lines.push_back(DefaultLoggerContext::prepareLog(Log::Level::DEBUG, m, nullptr, a));
        }
        void newline() override {}
        void raw(Log::Level, std::string_view) override {}
    } capture;
    std::vector<std::string> calls;
    // The code does not fit a signed 32-bit integer, hence the cast. It has no name, so it is
    // printed as the hex digits ff000002.
    auto e = std::make_shared<Event>(nullptr, static_cast<std::int32_t>(0xFF000002u), true);
    e->addAttribute("REASON", 11);
    e->addAttribute("CONNECTION", std::make_shared<Trigger>(&calls));
    // A peer's bytes (a host key, a name-list) are escaped, not written raw.
    e->addAttribute("HOST_KEY", std::string("\x1b[2J\nab\xff", 8));
    Log::setupCurrentContext(&capture);
    EventServiceImplementation::getInstance().fireEvent(e);
    // Cleared before the checks, since the context is a local object that must not stay in use
    // after the test.
    Log::clearCurrentContext();
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::string& line = capture.lines[0];
    // Starts at " - " to leave out the varying head of the line. The attributes come out sorted by
    // name, although REASON was added first.
    EXPECT_EQ(line.substr(line.find(" - ")),
              " - Firing ff000002 success=true CONNECTION=conn-7 HOST_KEY=\\x1b[2J\\nab\\xff REASON=11\n");
}

TEST(Event, NamesAttributesAndTextForms) {
    auto& service = EventServiceImplementation::getInstance();
    EXPECT_EQ(service.getEventName(EventCodes::EVENT_USERAUTH_SUCCESS), "EVENT_USERAUTH_SUCCESS");
    // Asked twice, so that an answer remembered from the first call is checked as well.
    EXPECT_EQ(service.getEventName(EventCodes::EVENT_USERAUTH_SUCCESS), "EVENT_USERAUTH_SUCCESS");
    EXPECT_EQ(service.getEventName(static_cast<std::int32_t>(0xFF000002u)), "ff000002");
    EXPECT_EQ(service.getEventName(static_cast<std::int32_t>(0xFF000002u)), "ff000002");
    // Unnamed codes are written in hex without leading zeros.
    EXPECT_EQ(service.getEventName(1), "1");

    Event noSource(nullptr, EventCodes::EVENT_CONNECTED, false);
    EXPECT_EQ(noSource.toString(), "com.quorlin.common.events.Event[source=null]");
    EXPECT_EQ(noSource.logAttributes(), "");
    EXPECT_FALSE(noSource.getState());
    Event named(Named{}, EventCodes::EVENT_RECEIVED_DISCONNECT, true);
    EXPECT_EQ(named.toString(), "com.quorlin.common.events.Event[source=transport-1]");
    named.addAttribute("REASON", 11);
    EXPECT_EQ(named.logAttributes(), "REASON=11");
    // Adding an attribute again replaces its value, even with one of another type.
    named.addAttribute("REASON", std::string("twelve"));
    // A null pointer remains a listed attribute and prints as "null", whereas asking for a name
    // that was never added returns nullptr.
    named.addAttribute("ABSENT", std::shared_ptr<Trigger>());
    EXPECT_EQ(named.logAttributes(), "ABSENT=null REASON=twelve");
    ASSERT_NE(named.getAttribute("REASON"), nullptr);
    EXPECT_EQ(*named.getAttribute("REASON")->get<std::string>(), "twelve");
    EXPECT_EQ(named.getAttribute("MISSING"), nullptr);
    EXPECT_EQ(named.getId(), static_cast<std::int32_t>(0xFF0000FEu));
}

// Threads of the library may still fire events while the process ends, before the shutdown hooks
// have stopped them: every static object made after the hooks' exit handler is gone by then.
TEST(EventServiceDeathTest, NamesCodesWhileTheProcessEnds) {
    // In this style the child runs the test program anew, so the service has not yet been used
    // when the exit handler is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the service is first used, so it runs after whatever that made.
            std::atexit([] {
                // Exit handlers and destructors of static objects run in reverse order of
                // registration, so this runs after the statics that first use created have been
                // destroyed.
                auto name = EventServiceImplementation::getInstance().getEventName(EventCodes::EVENT_DISCONNECTED);
                // Ends the process with the verdict. Should the handler not get this far, the
                // child would end with status 1 or a signal and the test would fail.
                std::_Exit(name == "EVENT_DISCONNECTED" ? 0 : 3);
            });
            EventServiceImplementation::getInstance().getEventName(EventCodes::EVENT_CONNECTED);
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
