// A key-exchange method as the transport drives it: started with both identification lines and
// both KEXINIT payloads, fed the messages that arrive while it runs, and read for K, H, the host
// key and its signature once it has posted SSH_MSG_NEWKEYS. The method talks back only through
// its KeyExchangePort, so it can be run against a scripted peer without a transport.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/SshMessage.h"
#include "common/ssh/components/SecureComponent.h"

namespace quorlin::ssh {

// The prime sizes in bits a Diffie-Hellman group exchange asks for: the connection's settings
// MinDHGroupExchangeKeySize, PreferredDHGroupExchangeKeySize and MaxDHGroupExchangeKeySize.
struct DhGroupExchangeSizes {
    std::int32_t min = 2048;
    std::int32_t preferred = 2048;
    std::int32_t max = 8192;
};

// What a key exchange may ask of its transport.
class KeyExchangePort {
public:
    virtual ~KeyExchangePort() = default;
    // Posts a message of the exchange (on the key-exchange queue while a re-key runs).
    virtual void postKeyExchangeMessage(std::shared_ptr<common::SshMessage> message) = 0;
    // The exchange holds K and H: posts SSH_MSG_NEWKEYS, whose sending switches the outgoing keys.
    virtual void sendNewKeys() = 0;
    // Ends the connection because the exchange cannot go on (a disconnect with the reason).
    virtual void failKeyExchange(int reason, const std::string& text) = 0;
    // The group-exchange sizes of the connection's settings (the defaults without a context).
    virtual DhGroupExchangeSizes getDhGroupExchangeSizes() const { return {}; }
};

class SshKeyExchange : public virtual common::SshComponent, public virtual common::SecureComponent {
public:
    // The cryptography provider that serves the method, for the registry's log line.
    virtual std::string getProvider() const = 0;
    // Starts the exchange: V_C and V_S without CR LF, I_C and I_S the two KEXINIT payloads.
    virtual void init(KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                      std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
                      bool firstPacketFollows, bool guessedRight) = 0;
    // A message that arrived while the exchange runs; true when the method consumed it.
    virtual bool processMessage(std::span<const std::uint8_t> payload) = 0;
    // The self-test run once per process before the method is offered; raises when it cannot work.
    virtual void test() = 0;

    // Results, valid once the method has posted SSH_MSG_NEWKEYS.
    virtual std::span<const std::uint8_t> getSecret() const = 0;  // K as the bytes of mpint K
    virtual std::span<const std::uint8_t> getExchangeHash() const = 0;
    virtual std::span<const std::uint8_t> getHostKey() const = 0;
    virtual std::span<const std::uint8_t> getSignature() const = 0;
    virtual std::string getHashAlgorithm() const = 0;
    // Wipes K (and H) once the keys of both directions are in use.
    virtual void wipeSecrets() = 0;

    // The two halves of SSH_MSG_NEWKEYS; they are set and read under lock(). postedNewKeys is
    // set when the method posts its SSH_MSG_NEWKEYS, that is, once it holds K and H.
    std::recursive_mutex& lock() { return lock_; }
    bool postedNewKeys = false;
    bool sentNewKeys = false;
    bool receivedNewKeys = false;

private:
    std::recursive_mutex lock_;
};

}  // namespace quorlin::ssh
