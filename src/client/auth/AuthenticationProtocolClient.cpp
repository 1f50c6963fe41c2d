/*
 * Runs the client's user authentication, one method at a time, and hands the transport to the
 * connection protocol on success. Methods wait in authenticators_; runNext moves the front one to
 * current_ and starts it, and a failure reply or the method's own end clears current_ and calls
 * runNext again. The "none" method goes first, and its answer also completes the connect future.
 * lock_ guards the queue, current_, the attempt count, the completed methods and the refused keys,
 * and is released before methods or futures are called. The object must be owned by a shared_ptr,
 * as its listeners hold weak references to it.
 */
#include "client/auth/AuthenticationProtocolClient.h"

#include "client/ConnectionProtocolClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"

namespace quorlin::client {

using common::Log;

namespace {
// Passes on the end of the connection. It holds the protocol weakly, so being registered with the
// connection does not keep the protocol and its transport alive.
class DisconnectListener : public common::EventListener {
public:
    explicit DisconnectListener(std::weak_ptr<AuthenticationProtocolClient> protocol, std::function<void()> onEnd)
        : protocol_(std::move(protocol)), onEnd_(std::move(onEnd)) {}
    void processEvent(const common::EventPtr& event) override {
        // The connection's other events arrive here too, so the id is tested first.
        if (event->getId() == common::EventCodes::EVENT_DISCONNECTED && protocol_.lock()) onEnd_();
    }

private:
    std::weak_ptr<AuthenticationProtocolClient> protocol_;
    std::function<void()> onEnd_;
};
}  // namespace

AuthenticationProtocolClient::AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                           SshClientContext& context, std::string username)
    : transport_(std::move(transport)),
      context_(context),
      username_(std::move(username)),
      noneAuthenticator_(std::make_shared<NoneAuthenticator>()),
      started_(std::chrono::system_clock::now()) {}

AuthenticationProtocolClient::~AuthenticationProtocolClient() = default;

// Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
// object. The user name is put on the connection before the listeners hear that authentication has
// started.
void AuthenticationProtocolClient::initialize() {
    auto connection = transport_->getConnectionRecord();
    if (connection) connection->setUsername(username_);
    notify(static_cast<int>(ClientStateListener::State::AUTHENTICATION_STARTED));
    if (connection) {
        std::weak_ptr<AuthenticationProtocolClient> weak = shared_from_this();
        connection->addEventListener(std::make_shared<DisconnectListener>(weak, [weak] {
            if (auto self = weak.lock()) self->onDisconnected();
        }));
    }
}

// Copies the listeners and the connection into the task, so listeners run from the events queue
// and not inside the message handling that called this.
void AuthenticationProtocolClient::notify(int state) {
    auto listeners = context_.getStateListeners();
    if (listeners.empty()) return;
    auto connection = transport_->getConnectionRecord();
    transport_->queueTask(common::ExecutorOperationSupport::eventsQueue(), [listeners, connection, state] {
        for (auto& l : listeners) l->stateChanged(static_cast<ClientStateListener::State>(state), connection);
    });
}

// Queues "none" and then the context's default methods. Only "none" starts at once; the others
// find current_ set and wait for its answer. Neither call waits for readiness, since the answer to
// "none" is itself what checkReady waits for.
void AuthenticationProtocolClient::start() {
    if (Log::isDebugEnabled()) Log::debug("Starting Authentication Protocol");
    try {
        addAuthentication(noneAuthenticator_, false);
        for (const auto& a : context_.getDefaultAuthenticators()) addAuthentication(a, false);
    } catch (const common::IOException&) {
        Log::error("Faild to send none authentication request", std::current_exception());
        transport_->disconnected();
    }
}

// Blocks the caller until the server has answered "none", and throws if the connection has ended
// or the wait runs out.
void AuthenticationProtocolClient::checkReady() {
    if (transport_->getDisconnectFuture().isDone()) throw common::IOException(std::string("SSH client has been disconnected!"));
    if (noneAuthenticator_->isDone()) return;
    if (Log::isDebugEnabled()) Log::debug("Authentication protocol is NOT ready");
    noneAuthenticator_->waitFor(30000);
    if (!noneAuthenticator_->isDone())
        throw common::IOException(std::string("Timeout waiting for authentication protocol to start"));
    // Tested again after the wait because onDisconnected also completes "none", as failed; a
    // finished "none" alone does not prove that the server answered.
    if (transport_->getDisconnectFuture().isDone()) throw common::IOException(std::string("SSH client has been disconnected!"));
    if (Log::isDebugEnabled()) Log::debug("Authentication protocol is ready");
}

// With waitReady the caller first blocks in checkReady, and nothing is queued if that throws.
// Otherwise the method joins the end of the queue and starts at once if none is running.
void AuthenticationProtocolClient::addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator, bool waitReady) {
    if (waitReady) checkReady();
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (Log::isDebugEnabled()) Log::debug("Adding {} authentication", authenticator->getName());
        authenticators_.push_back(std::move(authenticator));
    }
    runNext();
}

namespace {
// Tells the protocol when a method it started ends by itself (a local failure, no credentials,
// a prompt the user cancelled), so that the next method starts instead of the protocol waiting.
class MethodEndListener : public common::RequestFutureListener {
public:
    MethodEndListener(std::weak_ptr<AuthenticationProtocolClient> protocol, std::function<void()> onEnd)
        : protocol_(std::move(protocol)), onEnd_(std::move(onEnd)) {}
    void completed(common::AbstractRequestFuture&) override {
        if (protocol_.lock()) onEnd_();
    }

private:
    std::weak_ptr<AuthenticationProtocolClient> protocol_;
    std::function<void()> onEnd_;
};
}  // namespace

// Starts the front method if none is running, and otherwise does nothing, so it may be called
// after any change of state.
void AuthenticationProtocolClient::runNext() {
    std::shared_ptr<ClientAuthenticator> next;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (current_ || authenticators_.empty()) return;
        next = std::move(authenticators_.front());
        authenticators_.pop_front();
        // Set under the same lock as the test above, so two threads calling at once cannot both
        // start a method.
        current_ = next;
        ++attempts_;
        if (Log::isDebugEnabled()) Log::debug("Starting {} authentication", next->getName());
    }
    std::weak_ptr<AuthenticationProtocolClient> weak = shared_from_this();
    // The method's own future keeps the listener, so a strong pointer to the method in it would
    // form a cycle.
    std::weak_ptr<ClientAuthenticator> method = next;
    // Added before authenticate, so that a method which ends inside that call is noticed too.
    next->addFutureListener(std::make_shared<MethodEndListener>(weak, [weak, method] {
        auto self = weak.lock();
        auto m = method.lock();
        if (self && m) self->afterMethodStep(m);
    }));
    try {
        // Called without the lock, because the method may call back into this object or take long.
        next->authenticate(*this, username_);
    } catch (...) {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // The slot is freed so that a later runNext can go on with the queue. The comparison
        // protects a successor: the listener may have cleared this method and started the next one
        // before the exception arrived.
        if (current_ == next) current_.reset();
        throw;
    }
}

// Moves on only when the method failed by itself. Success is left to the server's reply in
// processSuccess.
void AuthenticationProtocolClient::afterMethodStep(const std::shared_ptr<ClientAuthenticator>& method) {
    if (!method->isDone() || method->isSuccess()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // When processFailure ends a method it has already emptied current_, so this test stops
        // the listener from starting the next method a second time.
        if (current_ != method) return;
        current_.reset();
    }
    runNext();
}

// The running method sees the message first, since some message numbers have a meaning only within
// a method. What it declines is read as one of the general replies; any other id returns false.
bool AuthenticationProtocolClient::processMessage(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    std::shared_ptr<ClientAuthenticator> method;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        method = current_;
    }
    if (method) {
        if (method->processMessage(reader)) return true;
        // The method may have read part of the payload, so the reader goes back to the start,
        // where readAuthenticationReply expects the message id.
        reader.reset();
    }
    const AuthenticationReply reply = readAuthenticationReply(reader);
    switch (reply.messageId) {
        case ssh::SshMessages::SSH_MSG_USERAUTH_FAILURE: processFailure(reply); return true;
        case ssh::SshMessages::SSH_MSG_USERAUTH_SUCCESS: processSuccess(); return true;
        case ssh::SshMessages::SSH_MSG_USERAUTH_BANNER:
            // The banner is not shown.
            if (Log::isDebugEnabled()) {
                Log::debug("SSH_MSG_USERAUTH_BANNER received");
                Log::debug("{}", common::text::escapeControls(common::text::trim(reply.language)));
            }
            return true;
        default: return false;
    }
}

// Fills just the fields that belong to the message read. For any other id messageId keeps its
// initial value, and processMessage then falls to its default case.
AuthenticationReply readAuthenticationReply(common::ByteArrayReader& reader) {
    AuthenticationReply reply;
    switch (const int id = reader.read()) {
        case ssh::SshMessages::SSH_MSG_USERAUTH_FAILURE:
            reply.messageId = id;
            reply.methods = reader.readString();
            reply.partialSuccess = reader.read() == 1;
            break;
        case ssh::SshMessages::SSH_MSG_USERAUTH_SUCCESS:
            reply.messageId = id;
            break;
        case ssh::SshMessages::SSH_MSG_USERAUTH_BANNER:
            reply.messageId = id;
            reply.banner = reader.readString();
            // The language tag is read only if bytes remain, so a banner that ends after its text
            // is still accepted.
            if (reader.available() > 0) reply.language = reader.readString();
            break;
        default: break;
    }
    return reply;
}

// Drops empty names at the end: "publickey,password," gives "publickey" and "password", and an
// empty list gives no names.
std::vector<std::string> AuthenticationReply::methodNames() const {
    auto names = common::text::split(methods, ",", true);
    while (!names.empty() && names.back().empty()) names.pop_back();
    return names;
}

// Called when "none" has been answered, by refusal or success, so the connect future completes
// only once the server takes authentication requests.
void AuthenticationProtocolClient::completeConnect() {
    transport_->getConnectFuture()->connected(transport_, transport_->getConnectionRecord());
}

void AuthenticationProtocolClient::processFailure(const AuthenticationReply& reply) {
    const bool partial = reply.partialSuccess;
    if (Log::isDebugEnabled()) Log::debug("SSH_MSG_USERAUTH_FAILURE received auths={}", common::text::escapeControls(reply.methods));
    std::shared_ptr<ClientAuthenticator> method;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Emptied before the method is completed below. Completing it fires its MethodEndListener,
        // which must find that the method is no longer current.
        method.swap(current_);
        if (method && partial) completedMethods_.push_back(method->getName());
    }
    if (!method) {
        if (Log::isDebugEnabled()) Log::debug("SSH_MSG_USERAUTH_FAILURE with no authentication running is ignored");
        return;
    }
    // A refused "none" is the normal case: it shows that the server is ready, so the connect
    // succeeds although the method failed.
    if (method == noneAuthenticator_) completeConnect();
    auto* simple = dynamic_cast<SimpleClientAuthenticator*>(method.get());
    if (partial && simple) {
        // A partial success means that this method was accepted but the server wants more; the
        // method gets the names that can continue.
        simple->success(true, reply.methodNames());
    } else if (simple) {
        simple->failure();
    } else {
        method->done(false);
    }
    runNext();
    bool idle;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // True when runNext found nothing to start. With no default methods, the refusal of "none"
        // already leads to this state.
        idle = !current_;
    }
    if (idle) notify(static_cast<int>(ClientStateListener::State::AUTHENTICATION_FAILED));
}

void AuthenticationProtocolClient::processSuccess() {
    if (Log::isDebugEnabled()) Log::debug("SSH_MSG_USERAUTH_SUCCESS received");
    std::shared_ptr<ClientAuthenticator> method;
    std::vector<std::string> completed;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // current_ is read but not cleared, so runNext starts none of the methods still queued
        // after the success.
        method = current_;
        if (method) completedMethods_.push_back(method->getName());
        completed = completedMethods_;
    }
    if (!method) {
        if (Log::isDebugEnabled()) Log::debug("SSH_MSG_USERAUTH_SUCCESS with no authentication running is ignored");
        return;
    }
    // Delayed compression begins once the success message has been received, so it is enabled
    // before the connection protocol sends anything.
    transport_->enablePostAuthCompression();
    auto connectionProtocol = std::make_shared<ConnectionProtocolClient>(transport_, username_);
    stop();
    // The new service must be active before it starts, and both come before the futures below
    // complete, so that code woken by them finds the connection protocol in place.
    transport_->setActiveService(connectionProtocol);
    connectionProtocol->start();
    if (method == noneAuthenticator_) completeConnect();
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(method.get()))
        simple->success();
    else
        method->done(true);
    auto event = std::make_shared<common::Event>(common::EventValue(shared_from_this()),
                                                 common::EventCodes::EVENT_USERAUTH_SUCCESS, true);
    event->addAttribute("CONNECTION", common::EventValue(transport_->getConnectionRecord()));
    // The methods in the order they were accepted: "publickey" with partial success and then
    // "password" gives "publickey,password".
    event->addAttribute("AUTHENTICATION_METHODS", common::text::join(completed, ","));
    event->addAttribute("OP_STARTED", started_);
    event->addAttribute("OP_FINISHED", std::chrono::system_clock::now());
    common::EventServiceImplementation::getInstance().fireEvent(event);
}

// Ends what still waits when the connection closes. The queue is emptied along with current_, so a
// listener fired by the failure below has nothing to start.
void AuthenticationProtocolClient::onDisconnected() {
    std::shared_ptr<ClientAuthenticator> method;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        method.swap(current_);
        authenticators_.clear();
    }
    // After a success the finished method is still in current_, and it must not be turned into a
    // failure.
    if (method && !method->isDone()) {
        if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(method.get()))
            simple->failure();
        else
            method->done(false);
    }
    auto& authenticated = transport_->getAuthenticatedFuture();
    // Frees those who wait for authentication; a result that was already given is kept.
    if (!authenticated.isDone()) authenticated.done(false);
}

std::string AuthenticationProtocolClient::getIdleLog() { return std::to_string(getAuthenticationAttempts()) + " authentication attempts made"; }

int AuthenticationProtocolClient::getIdleTimeoutSeconds() { return context_.getIdleAuthenticationTimeoutSeconds(); }

// Returns true only when it disconnects. If prompts are open at time-outs 1 and 2 and answered
// before 3, time-out 3 clears deferredIdle_ and returns false, and time-out 4 disconnects unless
// prompts are open again.
bool AuthenticationProtocolClient::idle() {
    std::shared_ptr<ClientAuthenticator> method;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        method = current_;
    }
    // A user typing answers is not an idle connection: the server has its own grace time, and
    // the caller's wait bounds the method.
    if (method && method->isWaitingForCaller()) {
        deferredIdle_ = true;
        if (Log::isDebugEnabled()) Log::debug("Waiting for the answers to {} prompts; the idle time-out waits", method->getName());
        return false;
    }
    // Gives one further period after the prompts were answered, since the time the user spent
    // typing had counted as idle. The exchange clears the flag, so the delay is granted once.
    if (deferredIdle_.exchange(false)) return false;
    transport_->disconnect(ssh::DisconnectReasons::BY_APPLICATION, std::string("Idle unauthenticated connection"));
    return true;
}

bool AuthenticationProtocolClient::takesAuthenticationSuccess() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return current_ != nullptr;
}

void AuthenticationProtocolClient::stop() {
    if (Log::isDebugEnabled()) Log::debug("Stopping Authentication Protocol");
}

void AuthenticationProtocolClient::postMessage(std::shared_ptr<common::SshMessage> message) {
    transport_->postMessage(std::move(message));
}

std::vector<std::uint8_t> AuthenticationProtocolClient::getSessionIdentifier() {
    const auto id = transport_->getSessionIdentifier();
    return {id.begin(), id.end()};
}

std::shared_ptr<common::SignaturePolicy> AuthenticationProtocolClient::getSignaturePolicy() {
    return transport_->getServerSignaturePolicy();
}

// An algorithm must be in the context's list and also not be disabled in its component manager;
// either test alone can refuse it.
bool AuthenticationProtocolClient::allowsSignature(const std::string& algorithm) {
    return context_.supportedPublicKeys().contains(algorithm) && !context_.getComponentManager().isDisabled(algorithm);
}

// Adds to the same list that processFailure fills, without looking for duplicates, so a method
// reported through both would appear twice in the success event.
void AuthenticationProtocolClient::partialSuccess(const std::string& method) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    completedMethods_.push_back(method);
}

void AuthenticationProtocolClient::runCallback(std::function<void()> callback) {
    transport_->queueTask(common::ExecutorOperationSupport::callbacksQueue(), std::move(callback));
}

// Compares the whole key blob, so the same key in a plain blob and in a certificate counts as two.
// The set belongs to this object, so refusals do not carry over to another connection.
bool AuthenticationProtocolClient::wasRefused(std::span<const std::uint8_t> keyBlob) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return refusedKeys_.count(std::vector<std::uint8_t>(keyBlob.begin(), keyBlob.end())) != 0;
}

void AuthenticationProtocolClient::markRefused(std::span<const std::uint8_t> keyBlob) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    refusedKeys_.insert(std::vector<std::uint8_t>(keyBlob.begin(), keyBlob.end()));
}

// Returns a copy taken under the lock, which the caller can use while further methods complete.
std::vector<std::string> AuthenticationProtocolClient::getCompletedMethods() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return completedMethods_;
}

// Counts methods started by runNext, "none" included, and not single requests: "none" followed by
// one password method gives 2.
int AuthenticationProtocolClient::getAuthenticationAttempts() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return attempts_;
}

}  // namespace quorlin::client
