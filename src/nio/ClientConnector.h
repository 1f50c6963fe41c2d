// Registered with the connect pool by whatever opens an outgoing connection without blocking:
// told on the connect thread when the connect can be finished; its key is cancelled afterwards.
#pragma once

#include <memory>

#include "nio/Channels.h"

namespace quorlin::nio {

class ClientConnector : public KeyAttachment {
public:
    virtual bool finishConnect(const std::shared_ptr<SelectionKey>& key) = 0;
};

}  // namespace quorlin::nio
