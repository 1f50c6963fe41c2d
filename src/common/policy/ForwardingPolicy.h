// Settings of port and socket forwarding; read by every forwarding channel when it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/policy/Policy.h"
#include "common/util/UnsignedInteger32.h"

namespace quorlin::common {

// Holds the window and packet limits of forwarding together with one validator for the local and
// one for the remote side. The constructor points both at the same default validator, so an entry
// added to it counts for both sides. That validator guards its entries with its own mutex, while
// the limits are plain fields without a lock. The setters store what they are given and do not
// compare the minimum with the maximum.
class ForwardingPolicy : public Permissions {
public:
    // Interface of forwarding checks.
    class ForwardingValidator {
    public:
        virtual ~ForwardingValidator() = default;
    };

    // The default validator: one set of entries, safe to use from any thread.
    class DefaultForwardingValidator : public ForwardingValidator {
    public:
        // Adding an entry twice has no further effect, as a set keeps one copy.
        void add(const std::string& entry) {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.insert(entry);
        }
        bool contains(const std::string& entry) const {
            std::lock_guard<std::mutex> lock(mutex_);
            // Matches the whole string exactly; no pattern or case folding is applied.
            return entries_.count(entry) != 0;
        }
        std::size_t size() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return entries_.size();
        }

    private:
        // Mutable so that the const queries can lock it too.
        mutable std::mutex mutex_;
        std::set<std::string> entries_;
    };

    // 320 KiB, ten times the 32 KiB minimum below.
    static constexpr std::int64_t DEFAULT_MAX_WINDOW_SIZE = 327680;
    static constexpr std::int64_t DEFAULT_MIN_WINDOW_SIZE = 32768;
    static constexpr std::int32_t DEFAULT_MAX_PACKET_SIZE = 65536;

    ForwardingPolicy();

    UnsignedInteger32 getForwardingMaxWindowSize() const { return maxWindowSize_; }
    UnsignedInteger32 getForwardingMinWindowSize() const { return minWindowSize_; }
    std::int32_t getForwardingMaxPacketSize() const { return maxPacketSize_; }
    void setForwardingMaxWindowSize(UnsignedInteger32 v) { maxWindowSize_ = v; }
    void setForwardingMinWindowSize(UnsignedInteger32 v) { minWindowSize_ = v; }
    void setForwardingMaxPacketSize(std::int32_t v) { maxPacketSize_ = v; }

    const std::shared_ptr<ForwardingValidator>& getLocalValidator() const { return localValidator_; }
    const std::shared_ptr<ForwardingValidator>& getRemoteValidator() const { return remoteValidator_; }

private:
    UnsignedInteger32 maxWindowSize_{DEFAULT_MAX_WINDOW_SIZE};
    UnsignedInteger32 minWindowSize_{DEFAULT_MIN_WINDOW_SIZE};
    std::int32_t maxPacketSize_ = DEFAULT_MAX_PACKET_SIZE;
    // No setter replaces either pointer after the constructor has filled it.
    std::shared_ptr<ForwardingValidator> localValidator_;
    std::shared_ptr<ForwardingValidator> remoteValidator_;
};

}  // namespace quorlin::common
