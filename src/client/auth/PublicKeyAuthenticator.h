// The "publickey" method (RFC 4252 section 7) with the RSA SHA-2 signatures of RFC 8332 and
// OpenSSH certificates: each key is first offered without a signature, and signed only once the
// server answers SSH_MSG_USERAUTH_PK_OK for that key and algorithm, at most once per method. The
// signature algorithm follows the server's "server-sig-algs". After a partial success that asks
// for another public key, the keys not tried yet follow.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/auth/ClientAuthenticator.h"
#include "common/ssh/components/SshKeyPair.h"

namespace quorlin::client {

class PublicKeyAuthenticator : public SimpleClientAuthenticator {
public:
    std::string getName() const override { return "publickey"; }
    void authenticate(AuthenticationPort& port, const std::string& username) override;
    bool processMessage(common::ByteArrayReader& reader) override;

    const std::shared_ptr<common::SshPublicKey>& getCurrentPublicKey() const { return currentPublicKey_; }
    const std::string& getSigningAlgorithm() const { return signingAlgorithm_; }

protected:
    // Moves to the next key pair; false when none is left.
    virtual bool hasCredentialsRemaining() = 0;
    virtual common::SshKeyPair& currentKeyPair() = 0;

    // Chooses the key form and signature algorithm for the current key pair, moving on past keys
    // the server cannot take (or refused already); false when no key pair is left.
    bool setupNextKey();
    // Builds and posts the request; a local failure moves on to the next key or ends the method.
    void doPublicKeyAuth();
    std::vector<std::uint8_t> generateSignatureData() const;

private:
    // The key form of the current pair that the server's signature algorithms allow, or null.
    bool chooseKeyForm();
    void sendRequest();
    // Queries the next key the server can take; false when none is left.
    bool offerNextKey();
    // A FAILURE with partial success for the signed key: true when the server asks for another
    // "publickey" and a key not tried yet has been offered.
    bool continueAfterPartialSuccess(const std::string& methods);

    AuthenticationPort* port_ = nullptr;
    std::string username_;
    std::shared_ptr<common::SshPublicKey> currentPublicKey_;
    std::string signingAlgorithm_;
    bool signatureRequired_ = false;
    // Blobs of the keys this method has signed (a few): each is signed once.
    std::vector<std::vector<std::uint8_t>> signed_;
};

class KeyPairAuthenticator : public PublicKeyAuthenticator {
public:
    explicit KeyPairAuthenticator(std::vector<common::SshKeyPair> keyPairs)
        : keyPairs_(keyPairs.begin(), keyPairs.end()) {}

protected:
    bool hasCredentialsRemaining() override;
    common::SshKeyPair& currentKeyPair() override { return current_; }

private:
    std::deque<common::SshKeyPair> keyPairs_;
    common::SshKeyPair current_;
};

}  // namespace quorlin::client
