// The registry of one kind of algorithm: names mapped to factories plus a preference order of
// names. The process-wide registries live in the ComponentManager, which hands out copies; every
// SSH context limits its copies to a security level, sorts them by priority, renders them as
// SSH name-lists and creates the negotiated algorithms by name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SecureComponent.h"

namespace quorlin::common {

class ComponentManager;

namespace detail {
// Tie order among equal priorities: names of the default registries rank by this table (the
// order their effective preference lists show); other names follow in registration order.
int componentTieRank(const std::string& name);
bool managerIsDisabled(const ComponentManager* manager, const std::string& name);
}  // namespace detail

template <typename T>
class ComponentFactory {
public:
    using Factory = ComponentInstanceFactory<T>;

    // Orders by priority, highest first; never breaks ties.
    struct PriorityComparator {
        int operator()(const SecureComponent& a, const SecureComponent& b) const {
            if (a.getPriority() > b.getPriority()) return -1;
            if (a.getPriority() < b.getPriority()) return 1;
            return 0;
        }
    };

    explicit ComponentFactory(const ComponentManager* manager = nullptr) : manager_(manager) {}
    ComponentFactory(const ComponentFactory& o) : names_(o.names_), order_(o.order_), manager_(o.manager_), seq_(o.seq_) {}
    ComponentFactory& operator=(const ComponentFactory& o) {
        if (this != &o) {
            std::scoped_lock lock(mutex_);
            names_ = o.names_;
            order_ = o.order_;
            manager_ = o.manager_;
            seq_ = o.seq_;
        }
        return *this;
    }

    // Registers a factory under each of its names; new names join the end of the order.
    void add(std::shared_ptr<Factory> factory) {
        std::scoped_lock lock(mutex_);
        for (const auto& name : factory->getKeys()) {
            auto it = names_.find(name);
            if (it == names_.end())
                names_.emplace(name, Entry{factory, seq_++});
            else
                it->second.factory = factory;
            if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
        }
    }

    // An independent copy (same factories, same order, same manager).
    ComponentFactory clone() const { return ComponentFactory(*this); }

    // Keeps only algorithms at or above the level and sorts the order by priority.
    void configureSecurityLevel(SecurityLevel level) {
        std::vector<std::unique_ptr<T>> kept;
        for (const auto& name : mapOrder()) {
            auto instance = getInstance(name);
            if (!SecurityLevels::atLeast(instance->getSecurityLevel(), level))
                remove(name);
            else
                kept.push_back(std::move(instance));
        }
        PriorityComparator cmp;
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) { return cmp(*a, *b) < 0; });
        std::vector<std::string> sorted;
        sorted.reserve(kept.size());
        for (const auto& c : kept) sorted.push_back(c->getAlgorithm());
        if (sorted.empty()) throw SshException("No algorithms supported", SshException::UNSUPPORTED_ALGORITHM);
        std::scoped_lock lock(mutex_);
        order_ = std::move(sorted);
    }

    // The comma-separated name-list for a key-exchange offer: the preferred name first (when it is
    // in the order and not excluded), then the rest of the order without excluded names and
    // without the names to leave out.
    std::string createDelimitedList(const std::optional<std::string>& preferred,
                                    const std::vector<std::string>& leaveOut = {}) const {
        std::scoped_lock lock(mutex_);
        return delimitedListLocked(preferred, leaveOut);
    }

    std::string list(const std::optional<std::string>& preferred) const {
        std::scoped_lock lock(mutex_);
        return delimitedListLocked(preferred, {});
    }

    // A new instance of the algorithm registered under the name.
    std::unique_ptr<T> getInstance(const std::string& name) const {
        auto it = names_.find(name);
        if (it == names_.end())
            throw SshException(name + " is not supported", SshException::UNKNOWN_ALGORITHM);
        try {
            return it->second.factory->create();
        } catch (...) {
            auto e = std::current_exception();
            throw SshException(errorMessage(e), SshException::INTERNAL_ERROR, e);
        }
    }

    bool contains(const std::string& name) const { return names_.count(name) != 0; }

    // Replaces the order by the given names that are registered, in the given order; returns the
    // first. Raises "No algorithms supported" (order unchanged) when none is registered.
    std::string order(const std::vector<std::string>& names) {
        std::scoped_lock lock(mutex_);
        std::vector<std::string> next;
        for (const auto& n : names)
            if (names_.count(n)) next.push_back(n);
        if (next.empty()) throw SshException("No algorithms supported", SshException::UNSUPPORTED_ALGORITHM);
        order_ = std::move(next);
        return order_.front();
    }

    // Removes from the order every name the comma-separated list does not mention.
    void removeAllBut(const std::string& names) {
        std::scoped_lock lock(mutex_);
        std::vector<std::string> kept;
        std::size_t start = 0;
        while (start <= names.size()) {
            auto comma = names.find(',', start);
            auto piece = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!piece.empty() && names_.count(piece)) kept.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        for (const auto& n : mapOrder())
            if (std::find(kept.begin(), kept.end(), n) == kept.end()) removeLocked(n);
    }

    // Removes the name from the order (the map keeps it).
    void remove(const std::string& name) {
        std::scoped_lock lock(mutex_);
        removeLocked(name);
    }

    bool isDisabled(const std::string& name) const { return detail::managerIsDisabled(manager_, name); }

    std::vector<std::string> toArray() const { return order_; }

    bool empty() const { return order_.empty(); }

private:
    struct Entry {
        std::shared_ptr<Factory> factory;
        std::uint64_t seq;
    };

    // The names of the map in its iteration order (the tie order of configureSecurityLevel).
    std::vector<std::string> mapOrder() const {
        std::vector<std::pair<std::pair<int, std::uint64_t>, std::string>> keyed;
        keyed.reserve(names_.size());
        for (const auto& [name, entry] : names_) keyed.push_back({{detail::componentTieRank(name), entry.seq}, name});
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::string> out;
        out.reserve(keyed.size());
        for (auto& k : keyed) out.push_back(std::move(k.second));
        return out;
    }

    void removeLocked(const std::string& name) {
        auto it = std::find(order_.begin(), order_.end(), name);
        if (it != order_.end()) order_.erase(it);
    }

    std::string delimitedListLocked(const std::optional<std::string>& preferred,
                                    const std::vector<std::string>& leaveOut) const {
        std::string out;
        std::ptrdiff_t prefPos = -1;
        if (preferred) {
            auto it = std::find(order_.begin(), order_.end(), *preferred);
            if (it != order_.end()) prefPos = it - order_.begin();
        }
        if (prefPos >= 0 && !isDisabled(*preferred)) out = *preferred;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (static_cast<std::ptrdiff_t>(i) == prefPos) continue;
            const auto& n = order_[i];
            if (isDisabled(n)) continue;
            if (std::find(leaveOut.begin(), leaveOut.end(), n) != leaveOut.end()) continue;
            if (!out.empty()) out += ',';
            out += n;
        }
        return out;
    }

    std::map<std::string, Entry> names_;
    std::vector<std::string> order_;
    const ComponentManager* manager_;
    std::uint64_t seq_ = 0;
    mutable std::mutex mutex_;
};

}  // namespace quorlin::common
