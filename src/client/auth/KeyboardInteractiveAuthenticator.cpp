/*
 * Answers the server's rounds of prompts through an application callback. After authenticate() has
 * sent the opening request, processMessage() parses each INFO_REQUEST and queues it for the
 * callback together with a completor. The completor posts the answers or fails the method; dropped
 * unused, it only ends the wait for the caller. Answers may come later and from another thread, so
 * prompts, method and port are held by shared pointers.
 */
#include "client/auth/KeyboardInteractiveAuthenticator.h"

#include <atomic>

#include "common/logger/Log.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

using common::Log;

namespace {

class KeyboardInteractiveRequestMessage : public AuthenticationMessage {
public:
    explicit KeyboardInteractiveRequestMessage(std::string username)
        : AuthenticationMessage(std::move(username), "ssh-connection", "keyboard-interactive") {}

protected:
    void writeMethodData(common::ByteBuffer& buffer) override {
        ssh::payload::putString(buffer, std::string_view());  // language tag
        ssh::payload::putString(buffer, std::string_view());  // submethods
    }
};

// SSH_MSG_USERAUTH_INFO_RESPONSE: the answers are wiped as soon as they are written.
class InfoResponseMessage : public common::SshMessage {
public:
    explicit InfoResponseMessage(std::vector<common::SecretBytes> responses) : responses_(std::move(responses)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(ssh::SshMessages::SSH_MSG_USERAUTH_INFO_RESPONSE));
        ssh::payload::putUint32(buffer, static_cast<std::uint32_t>(responses_.size()));
        for (auto& r : responses_) {
            ssh::payload::putString(buffer, r.span());
            r.wipe();
        }
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_USERAUTH_INFO_RESPONSE");
    }

private:
    std::vector<common::SecretBytes> responses_;
};

// Holds the method's prompts from its creation until the callback answers, cancels, or drops it
// unused; meanwhile the method waits for the caller.
class Completor : public KeyboardInteractivePromptCompletor {
public:
    Completor(std::shared_ptr<KeyboardInteractiveAuthenticator> method, std::shared_ptr<AuthenticationPort> port,
              std::shared_ptr<std::vector<KeyboardInteractivePrompt>> prompts)
        : method_(std::move(method)), port_(std::move(port)), prompts_(std::move(prompts)) {
        // Counted at construction, before the callback is queued, so time spent waiting in the
        // callbacks queue already holds off the idle time-out.
        method_->promptsTaken();
    }
    ~Completor() override {
        // Whichever of complete(), cancel() and the destructor comes first sets the flag, so the
        // count drops exactly once. A completor dropped unused sends nothing and leaves the method
        // running.
        if (!used_.exchange(true)) method_->promptsReturned();
    }
    void complete() override {
        if (used_.exchange(true)) return;
        method_->promptsReturned();
        std::vector<common::SecretBytes> responses;
        responses.reserve(prompts_->size());
        // One response per prompt, in prompt order, because the server matches answers to its
        // questions by position.
        for (auto& p : *prompts_) responses.push_back(std::move(p.response));
        port_->postMessage(std::make_shared<InfoResponseMessage>(std::move(responses)));
    }
    void cancel() override {
        if (used_.exchange(true)) return;
        method_->promptsReturned();
        for (auto& p : *prompts_) p.response.wipe();
        // Nothing is sent to the server; the method just ends as failed.
        method_->failure();
    }

private:
    std::shared_ptr<KeyboardInteractiveAuthenticator> method_;
    std::shared_ptr<AuthenticationPort> port_;
    std::shared_ptr<std::vector<KeyboardInteractivePrompt>> prompts_;
    std::atomic<bool> used_{false};
};

// A hidden "Password: " matches whatever its case; "Verification code: " or an echoed password
// prompt does not.
bool asksForPassword(const KeyboardInteractivePrompt& p) {
    return !p.echo && common::text::toLowerAscii(p.prompt).find("password") != std::string::npos;
}

}  // namespace

void PasswordOverKeyboardInteractiveCallback::showPrompts(const std::string&, const std::string&,
                                                          std::vector<KeyboardInteractivePrompt>& prompts,
                                                          const std::shared_ptr<KeyboardInteractivePromptCompletor>& completor) {
    // All prompts are checked before any is filled, so a mixed request gets no password at all. A
    // request with no prompts passes the check, is answered with zero responses and keeps the
    // password for a later round. The lock is released before the completor is called, so that
    // other code does not run under it.
    std::unique_lock<std::mutex> lock(lock_);
    for (const auto& p : prompts) {
        if (!asksForPassword(p) || password_.empty()) {
            lock.unlock();
            completor->cancel();
            return;
        }
    }
    for (auto& p : prompts) p.response = common::SecretBytes(password_.span());
    // Used once: a second request finds no password and gives up.
    if (!prompts.empty()) password_.wipe();
    lock.unlock();
    completor->complete();
}

void KeyboardInteractiveAuthenticator::authenticate(AuthenticationPort& port, const std::string& username) {
    // processMessage() uses this plain pointer, so authenticate() has to run first and the port
    // must outlive the method's message handling.
    port_ = &port;
    username_ = username;
    port.postMessage(std::make_shared<KeyboardInteractiveRequestMessage>(username));
}

bool KeyboardInteractiveAuthenticator::processMessage(common::ByteArrayReader& reader) {
    if (reader.read() != ssh::SshMessages::SSH_MSG_USERAUTH_INFO_REQUEST) return false;
    if (Log::isDebugEnabled()) Log::debug("SSH_MSG_USERAUTH_INFO_REQUEST received");
    const std::string name = reader.readString();
    const std::string instruction = reader.readString();
    reader.readString();  // language tag
    // Read as signed, so 0xFFFFFFFF becomes -1 and is rejected; 64 passes and 65 throws. The check
    // comes before any prompt is read, which bounds the list the server can make the client build.
    const auto count = static_cast<std::int32_t>(reader.readInt());
    if (count < 0 || count > MAX_PROMPTS)
        throw common::IOException("Keyboard-interactive request with " + std::to_string(count) +
                                  " prompts; at most " + std::to_string(MAX_PROMPTS) + " are accepted");
    auto prompts = std::make_shared<std::vector<KeyboardInteractivePrompt>>();
    for (std::int32_t i = 0; i < count; ++i) {
        KeyboardInteractivePrompt p;
        p.prompt = reader.readString();
        p.echo = reader.readBoolean();
        prompts->push_back(std::move(p));
    }
    auto self = shared_from_this();
    auto completor = std::make_shared<Completor>(self, port_->sharedPort(), prompts);
    // The captured pointers keep everything alive until the callback has run. If it kept no copy
    // of the completor, destroying this function drops the last one and ends the wait.
    port_->runCallback([self, name, instruction, prompts, completor] {
        self->callback_->showPrompts(name, instruction, *prompts, completor);
    });
    return true;
}

}  // namespace quorlin::client
