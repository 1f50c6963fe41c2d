// A process-wide daemon thread ("FileWatchingService") that tells registered callbacks when a file
// they care about has been modified. It polls: every 25 ms it looks at each registered file (its
// device, inode, size and change times) and reports a file whose state has changed and then held
// for one round, so that a writer's several writes, or a save by renaming a new file over the old
// one, make one report. A file that appears counts as modified; one that goes away does not. A
// registered file's folder must exist; once it is gone or replaced, its files are no longer
// watched. (Kernel notifications would cost every process more than they save: the kernel's
// teardown of an inotify instance alone takes milliseconds at each exit.)
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::common {

class FileWatchingCallback {
public:
    virtual ~FileWatchingCallback() = default;
    virtual void changed(const std::string& path) = 0;
};

class FileWatchingService {
public:
    // The process-wide instance, created and started on the first call (IOException when its
    // thread cannot be started). It stops through the shutdown hooks.
    static FileWatchingService& getInstance();

    // Records the callback under the file's absolute path (replacing an earlier one) and watches
    // the file. IOException when the file's folder cannot be watched (it does not exist, or is no
    // folder).
    void registerFile(const std::string& path, std::shared_ptr<FileWatchingCallback> callback);
    // Stops the thread and waits for it to end; later registrations have no effect.
    void stopThread();
    bool isRunning() const { return !stopped_.load(); }
    // Calls the callback registered under the path, if any.
    void doOnChange(const std::string& path);

    FileWatchingService() = default;
    ~FileWatchingService();
    FileWatchingService(const FileWatchingService&) = delete;
    FileWatchingService& operator=(const FileWatchingService&) = delete;
    // Starts the loop thread (once).
    void start();

    // What is compared of a file between two rounds; nothing when it does not exist.
    struct FileState {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileState& o) const;
    };

private:
    struct Watched {
        std::string folder;
        std::optional<FileState> reported;  // the state last taken as the file's own
        std::optional<FileState> seen;      // the state of the last round
    };

    void run();
    // One round: the paths whose new state has held since the last round.
    std::vector<std::string> poll();

    std::atomic<bool> stopped_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, std::shared_ptr<FileWatchingCallback>> callbacks_;
    std::map<std::string, Watched> files_;                        // absolute path -> states
    std::map<std::string, std::pair<dev_t, ino_t>> folders_;      // folder -> its identity when registered
    std::mutex threadLock_;
    std::thread thread_;
};

}  // namespace quorlin::common
