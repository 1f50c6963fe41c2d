// Answers a global request of the peer by name (none is registered by the library itself).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorlin::ssh {

class Connection;

class GlobalRequestHandler {
public:
    virtual ~GlobalRequestHandler() = default;
    // `data` is what follows the want-reply flag. True for success; the response data, if any,
    // goes into `response` (sent only when the peer wants a reply).
    virtual bool processGlobalRequest(const std::string& name, std::span<const std::uint8_t> data,
                                      Connection& connection, std::vector<std::uint8_t>& response) = 0;
};

}  // namespace quorlin::ssh
