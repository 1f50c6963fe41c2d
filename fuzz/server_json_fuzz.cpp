// The certificate server's answers from the fuzzer: a Content-Type (first frame) and a body (the
// rest) made text and parsed as the HTTP client does, then read as each caller reads its answer
// (device authorization, token poll and refresh, signing: the certificate checked as the commands
// check it) and as an API error, described as the commands show it.
#include <algorithm>
#include <cstdint>

#include "FuzzSupport.h"
#include "cli/CertificateCheck.h"
#include "cli/CertificateRequest.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/JsonFields.h"
#include "lib/TarvelClient.h"
#include "lib/TarvelHttpClient.h"

namespace {

using namespace quorlin;
using lib::TarvelClient;

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The certificate line as issue, sign and agent check it: sent with the key it certifies (when it
// is a certificate) and with another, at moments around its validity.
void checkAsCommandsDo(const std::string& line) {
    std::string certified = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE5vdCB0aGUga2V5IHRoYXQgd2FzIHNlbnQhISE=";
    std::vector<std::int64_t> moments{lib::Clock::nowSeconds(), 0, -1};
    fuzz::refusesCleanly([&] {
        auto certificate = std::dynamic_pointer_cast<common::OpenSshCertificate>(common::SshKeyUtils::getPublicKey(line));
        if (!certificate || !certificate->getCertifiedKey()) return;
        certified = common::SshKeyUtils::getFormattedKey(*certificate->getCertifiedKey(), "sent");
        for (const auto& raw : {certificate->getValidAfterRaw(), certificate->getValidBeforeRaw()}) {
            constexpr std::uint64_t kLatest = INT64_MAX - 1;
            const std::int64_t at = static_cast<std::int64_t>(std::min(raw.unsignedValue(), kLatest));
            for (std::int64_t delta : {-400, -1, 0, 1}) moments.push_back(at + delta);
        }
    });
    for (std::int64_t now : moments)
        fuzz::refusesCleanly([&] { tarvel::CertificateCheck::accept(line, certified, now); });
    fuzz::refusesCleanly([&] { tarvel::CertificateCheck::accept(line, "ssh-ed25519 AAAA", moments.front()); });
}

// An error answer as the commands describe it.
void describeAsCommandsDo(const std::string& body) {
    tarvel::CertificateRequest::shortBody(body);
    for (int status : {302, 400, 500})
        for (const char* operation : {"sign", "refresh_token"})
            tarvel::CertificateRequest::describe(
                std::make_exception_ptr(lib::TarvelHttpClient::TarvelApiException(operation, status, body)),
                "https://127.0.0.1:8443");
}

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
    checkAsCommandsDo(common::text::trim(json::presentText(answer, "certificate").value_or("")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string contentType = text(input.frame());
    const std::string body = lib::TarvelHttpClient::bodyText(text(input.rest()), contentType);
    lib::TarvelHttpClient::TarvelApiException("sign", 400, body).getMessage();
    describeAsCommandsDo(body);
    fuzz::refusesCleanly([&] { readAsCallersDo(lib::TarvelHttpClient::parseJson(body)); });
    return 0;
}
