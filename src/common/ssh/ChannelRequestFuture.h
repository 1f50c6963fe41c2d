// A plain future: channel request replies, channel open and close, the engine's shutdown.
#pragma once

#include "common/ssh/AbstractRequestFuture.h"

namespace quorlin::common {

class ChannelRequestFuture : public AbstractRequestFuture {};

}  // namespace quorlin::common
