// SSH message numbers (RFC 4250 section 4.1, RFC 8308) and the disconnect reason codes
// (RFC 4253 section 11.1) the library sends.
#pragma once

namespace quorlin::ssh {

// The number is the first byte of a message's payload and decides how the rest is read.
struct SshMessages {
    static constexpr int SSH_MSG_DISCONNECT = 1;
    static constexpr int SSH_MSG_IGNORE = 2;
    static constexpr int SSH_MSG_UNIMPLEMENTED = 3;
    static constexpr int SSH_MSG_DEBUG = 4;
    static constexpr int SSH_MSG_SERVICE_REQUEST = 5;
    static constexpr int SSH_MSG_SERVICE_ACCEPT = 6;
    static constexpr int SSH_MSG_EXT_INFO = 7;
    static constexpr int SSH_MSG_KEXINIT = 20;
    static constexpr int SSH_MSG_NEWKEYS = 21;
    // Numbers from 30 to 49 are reused by each key exchange method, so 30 and 31 have these
    // meanings only while an ECDH-style method is running.
    static constexpr int SSH_MSG_KEX_ECDH_INIT = 30;
    static constexpr int SSH_MSG_KEX_ECDH_REPLY = 31;
    static constexpr int SSH_MSG_USERAUTH_REQUEST = 50;
    static constexpr int SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr int SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr int SSH_MSG_USERAUTH_BANNER = 53;
    static constexpr int SSH_MSG_USERAUTH_PK_OK = 60;
    // Shares 60 with SSH_MSG_USERAUTH_PK_OK: the authentication method in progress tells them
    // apart, and one switch can't hold both as cases.
    static constexpr int SSH_MSG_USERAUTH_INFO_REQUEST = 60;
    static constexpr int SSH_MSG_USERAUTH_INFO_RESPONSE = 61;
    // The user-authentication range: outgoing payloads in it are never dumped to logs.
    static constexpr int FIRST_USERAUTH = 50;
    // Inclusive, so the method-specific 60 and 61 are covered and 80 is the first number outside.
    static constexpr int LAST_USERAUTH = 79;
    static constexpr int SSH_MSG_GLOBAL_REQUEST = 80;
    // Replies to global requests carry no request identifier, so they are matched by the order of
    // the requests.
    static constexpr int SSH_MSG_REQUEST_SUCCESS = 81;
    static constexpr int SSH_MSG_REQUEST_FAILURE = 82;
    static constexpr int SSH_MSG_CHANNEL_OPEN = 90;
    static constexpr int SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
    static constexpr int SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
    static constexpr int SSH_MSG_CHANNEL_WINDOW_ADJUST = 93;
    static constexpr int SSH_MSG_CHANNEL_DATA = 94;
    static constexpr int SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
    // Ends the data of one direction only; the channel stays open until CLOSE has gone both ways.
    static constexpr int SSH_MSG_CHANNEL_EOF = 96;
    static constexpr int SSH_MSG_CHANNEL_CLOSE = 97;
    static constexpr int SSH_MSG_CHANNEL_REQUEST = 98;
    static constexpr int SSH_MSG_CHANNEL_SUCCESS = 99;
    static constexpr int SSH_MSG_CHANNEL_FAILURE = 100;
};

// Values for the reason field of SSH_MSG_DISCONNECT, a separate number space: 2 here is not
// SSH_MSG_IGNORE.
struct DisconnectReasons {
    static constexpr int PROTOCOL_ERROR = 2;
    static constexpr int KEY_EXCHANGE_FAILED = 3;
    static constexpr int HOST_KEY_NOT_VERIFIABLE = 9;
    static constexpr int BY_APPLICATION = 11;
};

}  // namespace quorlin::ssh
