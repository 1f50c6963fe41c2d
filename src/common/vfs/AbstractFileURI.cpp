/*
 * Checks "abfs" URIs and resolves them through a process-wide map from authority to open file
 * system. A lookup first parses the URI into authority and path, then finds the file system and
 * asks it for the path. Register, remove and lookup share one mutex.
 */
#include "common/vfs/AbstractFileURI.h"

#include <map>
#include <mutex>

namespace quorlin::common {

AbstractFileURI::AbstractFileURI(const Uri& uri) {
    // Has to run first: the two lines below dereference optionals that are known to be set only
    // after the checks.
    validate(uri);
    authority_ = *uri.getAuthority();
    path_ = *uri.getPath();
}

void AbstractFileURI::validate(const Uri& uri) {
    if (!uri.getScheme() || *uri.getScheme() != AbstractFileNIOProvider::SCHEME) {
        throw IllegalArgumentException("URI must have abfs scheme");
    }
    if (!uri.getAuthority()) throw IllegalArgumentException("URI must have an authority");
    if (!uri.getPath() || uri.getPath()->empty()) throw IllegalArgumentException("URI must have a path");
    if (uri.getQuery()) throw IllegalArgumentException("URI must not have a query part");
    if (uri.getFragment()) throw IllegalArgumentException("URI must not have a fragment part");
}

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<VirtualFileSystem>> fileSystems;
};

Registry& registry() {
    // Created on first use, so file systems can be registered even while other static objects are
    // being initialised.
    static Registry r;
    return r;
}

}  // namespace

std::string AbstractFileNIOProvider::getPath(const Uri& uri) const {
    AbstractFileURI parsed(uri);
    std::shared_ptr<VirtualFileSystem> fs;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.fileSystems.find(parsed.getAuthority());
        // Copying the pointer keeps the file system alive if another thread removes it meanwhile,
        // and lets its getPath run after the lock is released.
        if (it != r.fileSystems.end()) fs = it->second;
    }
    if (!fs) throw FileSystemNotFoundException("No open file system for " + parsed.getAuthority());
    return fs->getPath(parsed.getPath());
}

void AbstractFileNIOProvider::registerFileSystem(const std::string& authority, std::shared_ptr<VirtualFileSystem> fs) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces a file system already held under this authority. The key must be in decoded form,
    // because lookups use the decoded authority: "a%20b" is found as "a b".
    r.fileSystems[authority] = std::move(fs);
}

void AbstractFileNIOProvider::removeFileSystem(const std::string& authority) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.fileSystems.erase(authority);
}

}  // namespace quorlin::common
