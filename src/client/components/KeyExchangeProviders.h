// The client's key-exchange methods: a fixed, ordered provider list (one line per method in
// KeyExchangeProviders.cpp), self-tested once per process into the registry every client
// context copies.
#pragma once

#include <vector>

#include "common/ssh/components/vask/ProviderLists.h"
#include "ssh/transport/SshKeyExchange.h"

namespace quorlin::client {

const std::vector<common::FactoryMaker<ssh::SshKeyExchange>>& keyExchangeProviders();

}  // namespace quorlin::client
