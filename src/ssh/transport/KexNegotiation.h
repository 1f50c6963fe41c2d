// The choice of one algorithm per kind from the client's and the server's name-lists (RFC 4253
// section 7.1): the first name of the client's list that the server's list holds. These are pure
// functions of the lists; the transport fires the events and starts the chosen method.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::ssh {

// How much of a peer's name-list an error or a log line quotes: every honest list fits (OpenSSH's
// longest is some 400 bytes); a longer one is cut with its size noted.
inline constexpr std::size_t NAME_LIST_TEXT_LIMIT = 2048;

// No name in common: the message is "Failed to negotiate a transport component from %s and %s".
class NoCommonAlgorithmException : public common::IOException {
public:
    NoCommonAlgorithmException(std::string clientList, std::string serverList);
    const std::string& clientList() const { return client_; }
    const std::string& serverList() const { return server_; }
    const char* typeName() const noexcept override { return "IOException"; }

private:
    std::string client_;
    std::string server_;
};

// The names of a name-list: each name before a comma trimmed of white space, the rest after the
// last comma trimmed too; a list without a comma is one name, untrimmed.
std::vector<std::string> splitNameList(std::string_view list);

// The client's first name that the server's list holds (exact, case-sensitive comparison).
std::string selectNegotiatedComponent(const std::string& clientList, const std::string& serverList);

// The list without the names the client adds to announce extensions and strict key exchange.
std::string withoutPseudoAlgorithms(const std::string& keyExchangeList);

// RFC 4253 section 7.1: the server's guess of a key-exchange packet that follows its KEXINIT is
// right when both sides prefer the same key exchange and the same host-key algorithm, that is,
// when the first names of the two lists of each kind agree (the client's key exchanges without
// the pseudo-algorithms).
bool isGuessRight(const std::string& clientKeyExchanges, const std::string& serverKeyExchanges,
                  const std::string& clientPublicKeys, const std::string& serverPublicKeys);

// "Client sent invalid <label> value '<list>'" for a list that is empty after trimming or holds
// nothing but commas; otherwise the list unchanged.
const std::string& checkValidString(const std::string& label, const std::string& list);

}  // namespace quorlin::ssh
