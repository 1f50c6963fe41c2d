// URIs from the fuzzer: the generic split, the "abfs" validation and the provider's lookup (which
// has no open file system, so a valid URI ends in the not-found error). A URI that parses must
// parse again from its text to the same parts; one that validates must have what validation asks.
#include "FuzzSupport.h"
#include "common/vfs/AbstractFileURI.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::refusesCleanly([&] {
        const auto uri = common::Uri::parse(text);
        fuzz::require(uri.toString() == text, "a URI keeps its text");
        const auto again = common::Uri::parse(uri.toString());
        fuzz::require(again.getScheme() == uri.getScheme() && again.getAuthority() == uri.getAuthority() &&
                          again.getPath() == uri.getPath() && again.getQuery() == uri.getQuery() &&
                          again.getFragment() == uri.getFragment(),
                      "a URI parses to the same parts again");
        if (uri.getScheme()) fuzz::require(!uri.getScheme()->empty(), "a scheme is never empty");
        bool valid = false;
        fuzz::refusesCleanly([&] {
            common::AbstractFileURI file(uri);
            valid = true;
            fuzz::require(uri.getScheme() == std::string("abfs") && uri.getAuthority() && !file.getPath().empty() &&
                              !uri.getQuery() && !uri.getFragment(),
                          "a valid abfs URI has an authority and a path, and no query or fragment");
        });
        bool found = false;
        fuzz::refusesCleanly([&] {
            common::AbstractFileNIOProvider().getPath(uri);
            found = true;
        });
        fuzz::require(!found, "no file system is open");
        (void)valid;
    });
    return 0;
}
