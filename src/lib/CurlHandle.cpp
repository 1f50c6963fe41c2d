/*
 * Ties the creation and release of libcurl objects to their unique_ptr owners.
 */
#include "lib/CurlHandle.h"

#include <curl/curl.h>

#include <mutex>

namespace quorlin::lib {

void CurlEasyCleanup::operator()(void* handle) const noexcept { curl_easy_cleanup(static_cast<CURL*>(handle)); }

void CurlSlistFree::operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }

CurlHandle newCurlHandle() {
    static std::once_flag once;
    // Threads asking for their first handle together wait until this has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init());
}

}  // namespace quorlin::lib
