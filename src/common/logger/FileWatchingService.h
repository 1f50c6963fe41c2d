// A process-wide daemon thread ("FileWatchingService") that tells registered callbacks when a file
// they care about has been modified. Folders are watched through inotify; a file counts as
// modified when a writer closes it or when another file is renamed over it (the way editors save).
// The thread sleeps in poll until an event comes or stopThread wakes it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorlin::common {

class FileWatchingCallback {
public:
    virtual ~FileWatchingCallback() = default;
    virtual void changed(const std::string& path) = 0;
};

class FileWatchingService {
public:
    // The process-wide instance, created and started on the first call (IOException when the
    // watch service cannot be created). It stops through the shutdown hooks.
    static FileWatchingService& getInstance();

    // Records the callback under the file's absolute path (replacing an earlier one) and watches
    // the file's folder. IOException when the folder cannot be watched.
    void registerFile(const std::string& path, std::shared_ptr<FileWatchingCallback> callback);
    // Stops the thread and waits for it to end; later registrations have no effect.
    void stopThread();
    bool isRunning() const { return !stopped_.load(); }
    // Calls the callback registered under the path, if any.
    void doOnChange(const std::string& path);

    FileWatchingService();
    ~FileWatchingService();
    FileWatchingService(const FileWatchingService&) = delete;
    FileWatchingService& operator=(const FileWatchingService&) = delete;
    // Starts the loop thread (once).
    void start();

private:
    void run();

    std::atomic<bool> stopped_{false};
    int fd_ = -1;
    int wake_ = -1;  // eventfd written by stopThread
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<FileWatchingCallback>> callbacks_;
    std::map<int, std::string> folders_;  // watch descriptor -> folder
    std::mutex threadLock_;
    std::thread thread_;
};

}  // namespace quorlin::common
