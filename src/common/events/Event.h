// Events report the milestones of a connection: an integer code, a success flag, the source that
// fired it and named attributes. Values of any type can be stored; each keeps how to write itself
// as text (only built when the event is logged) and, for connections, how to reach its listeners.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/EventTrigger.h"

namespace quorlin::common {

// One stored value: the value itself, its text form and, when it is one, the event trigger.
class EventValue {
public:
    EventValue() : text_(&nullText), trigger_(&noTrigger) {}
    template <typename T>
    EventValue(T value)  // NOLINT: implicit on purpose, any value can be stored
        : value_(std::move(value)), text_(&textOf<std::decay_t<T>>), trigger_(&triggerOf<std::decay_t<T>>) {}

    const std::any& value() const { return value_; }
    // The value as T, or null when it holds another type.
    template <typename T>
    const T* get() const {
        return std::any_cast<T>(&value_);
    }
    std::string toString() const { return text_(value_); }
    // The trigger the value is (a connection), or null.
    std::shared_ptr<EventTrigger> asTrigger() const { return trigger_(value_); }

private:
    static std::string nullText(const std::any&) { return "null"; }
    static std::shared_ptr<EventTrigger> noTrigger(const std::any&) { return nullptr; }

    template <typename T>
    static std::string textOf(const std::any& a) {
        const T& v = *std::any_cast<T>(&a);
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return "null";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view> || std::is_arithmetic_v<T> ||
                             requires { v.toString(); }) {
            return Log::argText(v);
        } else if constexpr (requires { v == nullptr; *v; }) {  // pointers and smart pointers
            if (v == nullptr) return "null";
            if constexpr (requires { v->toString(); })
                return v->toString();
            else
                return typeid(*v).name();
        } else if constexpr (requires(std::ostream& o) { o << v; }) {
            return Log::argText(v);
        } else {
            return typeid(T).name();
        }
    }
    template <typename T>
    static std::shared_ptr<EventTrigger> triggerOf(const std::any& a) {
        if constexpr (std::is_convertible_v<const T&, std::shared_ptr<EventTrigger>>) {
            return std::shared_ptr<EventTrigger>(*std::any_cast<T>(&a));
        } else {
            return nullptr;
        }
    }

    std::any value_;
    std::string (*text_)(const std::any&);
    std::shared_ptr<EventTrigger> (*trigger_)(const std::any&);
};

class EventObject {
public:
    explicit EventObject(EventValue source) : source_(std::move(source)) {}
    virtual ~EventObject() = default;
    const EventValue& getSource() const { return source_; }
    // "com.quorlin.common.events.Event[source=" + the source's text + "]".
    std::string toString() const;

private:
    EventValue source_;
};

class Event : public EventObject {
public:
    Event(EventValue source, std::int32_t code, bool success)
        : EventObject(std::move(source)), code_(code), success_(success) {}

    std::int32_t getId() const { return code_; }
    bool getState() const { return success_; }
    void addAttribute(const std::string& name, EventValue value) { attributes_[name] = std::move(value); }
    // The attribute, or null when the event has none under that name.
    const EventValue* getAttribute(const std::string& name) const {
        auto it = attributes_.find(name);
        return it == attributes_.end() ? nullptr : &it->second;
    }
    // "name=value" pairs separated by one blank.
    std::string logAttributes() const;

private:
    const std::int32_t code_;
    const bool success_;
    std::map<std::string, EventValue> attributes_;
};

class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void processEvent(const EventPtr& event) = 0;
};

}  // namespace quorlin::common
