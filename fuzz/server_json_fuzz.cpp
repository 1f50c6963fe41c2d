// The certificate server's answers from the fuzzer: a Content-Type (first frame) and a body (the
// rest) made text and parsed as the HTTP client does, then read as each caller reads its answer
// (device authorization, token poll and refresh, signing) and as an API error.
#include "FuzzSupport.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/JsonFields.h"
#include "lib/TarvelClient.h"
#include "lib/TarvelHttpClient.h"

namespace {

using namespace quorlin;
using lib::TarvelClient;

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

void readAsCallersDo(const nlohmann::json& answer) {
    namespace json = lib::json;
    // Device authorization.
    fuzz::refusesCleanly([&] {
        TarvelClient::text(answer, "device_code");
        TarvelClient::text(answer, "user_code");
        TarvelClient::firstPresentText(answer, "verification_uri_complete", "verification_uri");
    });
    json::wholeNumber(answer, "expires_in", 600);
    // Token poll.
    if (json::has(answer, "access_token")) {
        lib::saturatingAdd(lib::Clock::nowSeconds(), json::wholeNumber(answer, "expires_in", 86400));
        fuzz::refusesCleanly([&] { TarvelClient::text(answer, "access_token"); });
        json::presentText(answer, "refresh_token");
    } else {
        common::text::escapeControls(json::presentText(answer, "error").value_or(""));
    }
    // Token refresh.
    json::presentText(answer, "access_token");
    if (json::has(answer, "expires_in")) json::asWholeNumber(answer.at("expires_in"));
    // Signing.
    common::text::trim(json::presentText(answer, "certificate").value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string contentType = text(input.frame());
    const std::string body = lib::TarvelHttpClient::bodyText(text(input.rest()), contentType);
    lib::TarvelHttpClient::TarvelApiException("sign", 400, body).getMessage();
    fuzz::refusesCleanly([&] { readAsCallersDo(lib::TarvelHttpClient::parseJson(body)); });
    return 0;
}
