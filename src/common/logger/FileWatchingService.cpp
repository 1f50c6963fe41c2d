/*
 * Polls registered files from a single thread and runs a callback once a file has changed and
 * settled. Each turn of the loop waits one round, collects the changed paths and calls their
 * callbacks one after another, so a slow callback delays the next look. One mutex guards the maps
 * and is free while a callback runs, which lets a callback register files itself; a second one
 * guards only the thread object. Once stopped, an instance does not start again.
 */
#include "common/logger/FileWatchingService.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Threads.h"

namespace quorlin::common {
namespace {

constexpr auto kRound = std::chrono::milliseconds(25);

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// stat follows symbolic links, so for a link the target's state is watched. Any failure, not just
// a missing file, counts as no file.
std::optional<FileWatchingService::FileState> stateOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileWatchingService::FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

// The inode reveals a new file renamed over the old one, and the change time reveals a write after
// which size and modification time were set back.
bool FileWatchingService::FileState::operator==(const FileState& o) const {
    return device == o.device && inode == o.inode && size == o.size && sameTime(modified, o.modified) &&
           sameTime(changed, o.changed);
}

FileWatchingService& FileWatchingService::getInstance() {
    // Never destroyed: the exit hook stops the thread, and late callers find it stopped.
    static FileWatchingService* instance = [] {
        // If the thread cannot start, the unique pointer frees the object and the exception leaves
        // the static uninitialized, so the next call tries again.
        auto created = std::make_unique<FileWatchingService>();
        try {
            created->start();
        } catch (const std::system_error& e) {
            throw IOException(std::string("Cannot start the file watcher thread: ") + e.what(),
                              std::current_exception());
        }
        FileWatchingService* started = created.release();
        ShutdownHooks::add("FileWatchingService", [started] { started->stopThread(); });
        return started;
    }();
    return *instance;
}

FileWatchingService::~FileWatchingService() { stopThread(); }

void FileWatchingService::start() {
    std::lock_guard<std::mutex> g(threadLock_);
    // stopThread sets stopped_ before it takes threadLock_, so either this test sees the stop or
    // stopThread finds the new thread and joins it.
    if (thread_.joinable() || stopped_.load()) return;
    thread_ = Threads::start("FileWatchingService", [this] { run(); });
}

void FileWatchingService::registerFile(const std::string& path, std::shared_ptr<FileWatchingCallback> callback) {
    std::string absolute = files::absolutePath(path);
    std::string folder = files::parentOf(absolute);
    std::lock_guard<std::mutex> g(lock_);
    // Stored before the checks below, so doOnChange finds the callback even when the folder cannot
    // be watched or the service has stopped.
    callbacks_[absolute] = std::move(callback);
    if (stopped_.load()) return;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0)
        throw IOException("Cannot watch " + folder + ": " + std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) throw IOException("Cannot watch " + folder + ": " + std::strerror(ENOTDIR));
    folders_.try_emplace(folder, st.st_dev, st.st_ino);
    auto state = stateOf(absolute);
    // Both states start as the present one, so existing content is not reported, only a later
    // change. For a missing file both are empty, and its appearance is the change.
    files_[absolute] = Watched{folder, state, state};
}

void FileWatchingService::stopThread() {
    {
        // The flag is atomic, yet it is set under the lock: otherwise the notification could fall
        // between the loop's test and its wait and be lost.
        std::lock_guard<std::mutex> g(lock_);
        stopped_.store(true);
    }
    // Wakes the loop at once, so that stopping (at every exit of the process) waits for nothing.
    wake_.notify_all();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        t = std::move(thread_);
    }
    // A callback may call this on the watcher thread itself, which cannot join itself; it is
    // detached instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

void FileWatchingService::doOnChange(const std::string& path) {
    std::shared_ptr<FileWatchingCallback> callback;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = callbacks_.find(path);
        if (it == callbacks_.end()) return;
        // Copied so that the callback outlives a replacement made meanwhile and runs without the
        // lock, which registerFile needs.
        callback = it->second;
    }
    if (callback) callback->changed(path);
}

std::vector<std::string> FileWatchingService::poll() {
    std::lock_guard<std::mutex> g(lock_);
    // A folder that is gone or was replaced ends the watch of its files.
    for (auto it = folders_.begin(); it != folders_.end();) {
        struct stat st{};
        const bool same = ::stat(it->first.c_str(), &st) == 0 && st.st_dev == it->second.first &&
                          st.st_ino == it->second.second;
        if (same) {
            ++it;
            continue;
        }
        // Only the watches go; the callbacks stay in their map, and a new registerFile call is
        // needed to watch such a file again.
        for (auto f = files_.begin(); f != files_.end();) f = f->second.folder == it->first ? files_.erase(f) : std::next(f);
        it = folders_.erase(it);
    }
    std::vector<std::string> changed;
    for (auto& [path, watched] : files_) {
        // Say A was reported and a round finds B: it differs from `seen`, so it is only noted. If
        // the next round finds B again, it is reported once and becomes `reported`; if it finds C,
        // the wait starts over.
        auto now = stateOf(path);
        // A new state counts once it has held for a round; a file that went away is no change.
        if (now == watched.seen && now != watched.reported) {
            if (now) changed.push_back(path);
            watched.reported = now;
        }
        watched.seen = std::move(now);
    }
    return changed;
}

void FileWatchingService::run() {
    while (!stopped_.load()) {
        {
            std::unique_lock<std::mutex> g(lock_);
            // Waiting releases the lock. The enclosing block ends before poll is called, because
            // poll takes the same non-recursive mutex.
            if (wake_.wait_for(g, kRound, [this] { return stopped_.load(); })) return;
        }
        for (const auto& path : poll()) {
            if (stopped_.load()) return;
            // A failing callback is reported and the watcher goes on with the next change.
            swallowErrors("FileWatchingService", [&] { doOnChange(path); });
        }
    }
}

}  // namespace quorlin::common
