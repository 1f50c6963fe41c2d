// A concurrent hash map whose entries disappear a fixed time after their key was first put.
// Expiry is lazy: get, put, putAll and putIfAbsent first purge every expired entry; there is no
// timer. Replacing a value does not extend its life. The plain map operations (remove, contains,
// size, iteration, clear, compute) neither purge nor touch the first-put times: a removed key keeps
// its first-put time until a purge finds it expired, and a put before that takes the old time over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/util/DateTime.h"

namespace quorlin::common {

template <typename K, typename V, typename Hash = std::hash<K>>
class ExpiringConcurrentHashMap {
public:
    // The expiry period of a key, in milliseconds.
    class ExpiryConfiguration {
    public:
        virtual ~ExpiryConfiguration() = default;
        virtual std::int64_t getExpiryPeriod(const K& key) const = 0;
    };

    // Milliseconds since the epoch.
    using Clock = std::function<std::int64_t()>;

    explicit ExpiringConcurrentHashMap(std::int64_t expiryPeriodMillis, Clock clock = systemMillis)
        : config_(std::make_unique<FixedPeriod>(expiryPeriodMillis)), clock_(std::move(clock)) {}

    // Purges, then looks the key up.
    std::optional<V> get(const K& key) {
        purgeEntries();
        return baseGet(key);
    }

    // Purges, then stores; the previous value or none.
    std::optional<V> put(const K& key, V value) {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeLocked();
        return store(key, std::move(value));
    }

    // Purges, then stores every entry in the map's iteration order.
    template <typename Map>
    void putAll(const Map& entries) {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeLocked();
        for (const auto& [k, v] : entries) store(k, v);
    }

    // Purges; the live value when the key has one (left unchanged), else stores and gives none.
    std::optional<V> putIfAbsent(const K& key, V value) {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeLocked();
        if (auto existing = baseGet(key)) return existing;
        store(key, std::move(value));
        return std::nullopt;
    }

    // Removes every entry whose first-put time plus the period lies before now.
    void purgeEntries() {
        std::lock_guard<std::mutex> lock(mutex_);
        purgeLocked();
    }

    // Plain map operations.
    std::optional<V> remove(const K& key) {
        std::lock_guard<std::mutex> lock(baseMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        entries_.erase(it);
        return old;
    }
    bool containsKey(const K& key) const {
        std::lock_guard<std::mutex> lock(baseMutex_);
        return entries_.count(key) != 0;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(baseMutex_);
        return entries_.size();
    }
    bool isEmpty() const { return size() == 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(baseMutex_);
        entries_.clear();
    }
    // A copy of the entries, safe to iterate while the map changes.
    std::vector<std::pair<K, V>> entries() const {
        std::lock_guard<std::mutex> lock(baseMutex_);
        return std::vector<std::pair<K, V>>(entries_.begin(), entries_.end());
    }
    // Applies f to the key's value or none; stores its result, or removes the key for none.
    std::optional<V> compute(const K& key, const std::function<std::optional<V>(const K&, std::optional<V>)>& f) {
        std::lock_guard<std::mutex> lock(baseMutex_);
        auto it = entries_.find(key);
        std::optional<V> current = it == entries_.end() ? std::nullopt : std::optional<V>(it->second);
        std::optional<V> next = f(key, std::move(current));
        if (next) {
            entries_.insert_or_assign(key, *next);
        } else if (it != entries_.end()) {
            entries_.erase(it);
        }
        return next;
    }

    static std::int64_t systemMillis() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

private:
    class FixedPeriod : public ExpiryConfiguration {
    public:
        explicit FixedPeriod(std::int64_t period) : period_(period) {}
        std::int64_t getExpiryPeriod(const K&) const override { return period_; }

    private:
        std::int64_t period_;
    };

    std::optional<V> baseGet(const K& key) const {
        std::lock_guard<std::mutex> lock(baseMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Called with mutex_ held.
    std::optional<V> store(const K& key, V value) {
        const std::int64_t now = clock_();
        firstPut_.try_emplace(key, now);
        std::lock_guard<std::mutex> lock(baseMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            entries_.emplace(key, std::move(value));
            return std::nullopt;
        }
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    // Called with mutex_ held.
    void purgeLocked() {
        const std::int64_t now = clock_();
        for (auto it = firstPut_.begin(); it != firstPut_.end();) {
            // A period near the end of the range means "never", not a sum that wraps round.
            if (now > datetime::saturatingAdd(it->second, config_->getExpiryPeriod(it->first))) {
                {
                    std::lock_guard<std::mutex> lock(baseMutex_);
                    entries_.erase(it->first);
                }
                it = firstPut_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::unique_ptr<ExpiryConfiguration> config_;
    Clock clock_;
    std::mutex mutex_;  // serialises purges and stores; guards firstPut_
    std::unordered_map<K, std::int64_t, Hash> firstPut_;
    mutable std::mutex baseMutex_;  // guards entries_
    std::unordered_map<K, V, Hash> entries_;
};

}  // namespace quorlin::common
