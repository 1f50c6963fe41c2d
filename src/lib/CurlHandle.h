// Owners of libcurl objects: the easy handle and a header list, freed with libcurl's own
// functions. The header needs no libcurl header, so that its users' headers stay free of it.
#pragma once

#include <memory>

struct curl_slist;

namespace quorlin::lib {

struct CurlEasyCleanup {
    void operator()(void* handle) const noexcept;
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept;
};

// A libcurl easy handle (CURL*).
using CurlHandle = std::unique_ptr<void, CurlEasyCleanup>;
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

// A new easy handle, after libcurl's process-wide initialisation (done once); null when libcurl
// cannot make one.
CurlHandle newCurlHandle();

}  // namespace quorlin::lib
