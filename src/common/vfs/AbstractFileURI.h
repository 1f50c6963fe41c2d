// URIs of the scheme "abfs", which name one open virtual file system by their authority and a
// path inside it, and the provider that looks such paths up.
#pragma once

#include <memory>
#include <string>

#include "common/util/Exceptions.h"
#include "common/vfs/Uri.h"

namespace quorlin::common {

QUORLIN_DECLARE_ERROR(FileSystemNotFoundException, RuntimeException)

class AbstractFileURI {
public:
    // Validates the URI (see validate) and keeps its decoded authority and path.
    explicit AbstractFileURI(const Uri& uri);
    explicit AbstractFileURI(std::string_view text) : AbstractFileURI(Uri::parse(text)) {}

    // Raises IllegalArgumentException at the first failing check: scheme exactly "abfs", an
    // authority, a non-empty path, no query, no fragment.
    static void validate(const Uri& uri);

    const std::string& getPath() const { return path_; }
    const std::string& getAuthority() const { return authority_; }

private:
    std::string path_;
    std::string authority_;
};

// An open virtual file system as the provider sees it.
class VirtualFileSystem {
public:
    virtual ~VirtualFileSystem() = default;
    // The file system's path for a path text.
    virtual std::string getPath(const std::string& path) = 0;
};

class AbstractFileNIOProvider {
public:
    static constexpr const char* SCHEME = "abfs";

    const char* getScheme() const { return SCHEME; }
    // Validates the URI, looks its authority up among the open file systems and returns that
    // file system's path; FileSystemNotFoundException when none is open under the authority.
    std::string getPath(const Uri& uri) const;

    // The registry shared by every provider of the process.
    static void registerFileSystem(const std::string& authority, std::shared_ptr<VirtualFileSystem> fs);
    static void removeFileSystem(const std::string& authority);
};

}  // namespace quorlin::common
