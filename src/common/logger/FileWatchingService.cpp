#include "common/logger/FileWatchingService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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
constexpr std::uint32_t kModified = IN_CLOSE_WRITE | IN_MOVED_TO;
}

FileWatchingService& FileWatchingService::getInstance() {
    // Never destroyed: the exit hook stops the thread, and late callers find it stopped.
    static FileWatchingService* instance = [] {
        auto created = std::make_unique<FileWatchingService>();
        try {
            created->start();
        } catch (const std::system_error& e) {
            // No thread to be had: the instance goes, and its watch descriptor with it.
            throw IOException(std::string("Cannot start the file watcher thread: ") + e.what(),
                              std::current_exception());
        }
        FileWatchingService* started = created.release();
        ShutdownHooks::add("FileWatchingService", [started] { started->stopThread(); });
        return started;
    }();
    return *instance;
}

FileWatchingService::FileWatchingService() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw IOException("Cannot create the file watch service: " + std::string(std::strerror(errno)));
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        const int err = errno;
        ::close(fd_);
        throw IOException("Cannot create the file watch service: " + std::string(std::strerror(err)));
    }
}

FileWatchingService::~FileWatchingService() {
    stopThread();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

void FileWatchingService::start() {
    std::lock_guard<std::mutex> g(threadLock_);
    if (thread_.joinable() || stopped_.load()) return;
    thread_ = Threads::start("FileWatchingService", [this] { run(); });
}

void FileWatchingService::registerFile(const std::string& path, std::shared_ptr<FileWatchingCallback> callback) {
    std::string absolute = files::absolutePath(path);
    std::string folder = files::parentOf(absolute);
    std::lock_guard<std::mutex> g(lock_);
    callbacks_[absolute] = std::move(callback);
    if (stopped_.load()) return;
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kModified);
    if (wd < 0)
        throw IOException("Cannot watch " + folder + ": " + std::string(std::strerror(errno)));
    folders_[wd] = folder;
}

void FileWatchingService::stopThread() {
    stopped_.store(true);
    // Wakes the loop at once, so that stopping (at every exit of the process) waits for nothing.
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // a full counter already wakes it
    }
    std::thread t;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        t = std::move(thread_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

void FileWatchingService::doOnChange(const std::string& path) {
    std::shared_ptr<FileWatchingCallback> callback;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = callbacks_.find(path);
        if (it == callbacks_.end()) return;
        callback = it->second;
    }
    if (callback) callback->changed(path);
}

void FileWatchingService::run() {
    std::vector<char> buffer(64 * 1024);
    while (!stopped_.load()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) return;
            continue;
        }
        if (p[1].revents) return;  // told to stop
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        std::vector<std::string> changed;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) continue;  // events were lost; nothing to tell
            std::lock_guard<std::mutex> g(lock_);
            if (ev->mask & IN_IGNORED) {
                folders_.erase(ev->wd);  // the folder is gone
                continue;
            }
            if ((ev->mask & kModified) && ev->len > 0) {
                auto it = folders_.find(ev->wd);
                if (it != folders_.end()) {
                    const std::string& folder = it->second;
                    changed.push_back(folder + (folder == "/" ? "" : "/") + std::string(ev->name));
                }
            }
        }
        for (const auto& path : changed) {
            if (stopped_.load()) return;
            // A failing callback is reported and the watcher goes on with the next change.
            swallowErrors("FileWatchingService", [&] { doOnChange(path); });
        }
    }
}

}  // namespace quorlin::common
