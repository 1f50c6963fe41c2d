// The "keyboard-interactive" method (RFC 4256): the server's prompts go to a callback the
// application supplies, which answers through a completor. Answers are held in wiped buffers and
// never logged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/auth/ClientAuthenticator.h"
#include "common/util/SecretBytes.h"

namespace quorlin::client {

struct KeyboardInteractivePrompt {
    std::string prompt;
    bool echo = false;
    common::SecretBytes response;
};

// How the callback hands its answers back: complete() sends the prompts' responses, cancel()
// gives the method up (the next method runs).
class KeyboardInteractivePromptCompletor {
public:
    virtual ~KeyboardInteractivePromptCompletor() = default;
    virtual void complete() = 0;
    virtual void cancel() = 0;
};

class KeyboardInteractiveCallback {
public:
    virtual ~KeyboardInteractiveCallback() = default;
    // Called on the connection's callbacks queue for every SSH_MSG_USERAUTH_INFO_REQUEST; fills
    // the responses and calls the completor (then or later, from any thread).
    virtual void showPrompts(const std::string& name, const std::string& instruction,
                             std::vector<KeyboardInteractivePrompt>& prompts,
                             const std::shared_ptr<KeyboardInteractivePromptCompletor>& completor) = 0;
};

// Answers a request whose prompts all ask for a password and do not echo, once; the password is
// wiped after that. Any other prompt cancels the method.
class PasswordOverKeyboardInteractiveCallback : public KeyboardInteractiveCallback {
public:
    explicit PasswordOverKeyboardInteractiveCallback(std::string_view password) : password_(password) {}
    void showPrompts(const std::string& name, const std::string& instruction,
                     std::vector<KeyboardInteractivePrompt>& prompts,
                     const std::shared_ptr<KeyboardInteractivePromptCompletor>& completor) override;

private:
    std::mutex lock_;
    common::SecretBytes password_;
};

class KeyboardInteractiveAuthenticator : public SimpleClientAuthenticator,
                                         public std::enable_shared_from_this<KeyboardInteractiveAuthenticator> {
public:
    // The most prompts one request may carry.
    static constexpr std::int64_t MAX_PROMPTS = 64;

    explicit KeyboardInteractiveAuthenticator(std::shared_ptr<KeyboardInteractiveCallback> callback)
        : callback_(std::move(callback)) {}

    std::string getName() const override { return "keyboard-interactive"; }
    void authenticate(AuthenticationPort& port, const std::string& username) override;
    // Takes SSH_MSG_USERAUTH_INFO_REQUEST; IOException for a count beyond MAX_PROMPTS.
    bool processMessage(common::ByteArrayReader& reader) override;
    // From the moment prompts are handed to the callback until its completor answers, cancels or
    // is dropped.
    bool isWaitingForCaller() const override { return promptsHeld_.load() > 0; }

    // The completor's account of prompts handed out and given back.
    void promptsTaken() { ++promptsHeld_; }
    void promptsReturned() { --promptsHeld_; }

private:
    AuthenticationPort* port_ = nullptr;
    std::string username_;
    std::shared_ptr<KeyboardInteractiveCallback> callback_;
    std::atomic<int> promptsHeld_{0};
};

}  // namespace quorlin::client
