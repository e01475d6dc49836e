#pragma once
// A file being downloaded into its middle file, shared by every reader of the file and by the
// download thread. Readers never read beyond `downloaded`, which only the download thread moves
// (it grows while a download runs; a download that has to start again sets it back to 0).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/os/OS.h"

class ZOZEvizo;

// States of a download.
inline constexpr unsigned int kDownloadComplete = 1;
inline constexpr unsigned int kDownloadFailed = 2;  // failed or stopped
inline constexpr unsigned int kDownloadRunning = 3;
// Slot of a handle that is no longer in the open-download table.
inline constexpr unsigned int kNoDownloadSlot = ~0u;

struct _tagCLOUDFILEHANDLE {
    // Holders: the opener(s), readers in the middle of a read and the download thread.
    std::atomic<LONG> refCount{2};
    std::atomic<uint64_t> downloaded{0};
    std::atomic<unsigned int> state{kDownloadRunning};
    HANDLE middleReader = nullptr;  // opened on the first read, under readerLock
    std::mutex readerLock;
    std::string middlePath;
    std::string cloudPath;  // "+" spelled "|"
    std::string path;       // the volume path the handle was opened for
    unsigned int slot = kNoDownloadSlot;
    HANDLE downloadThread = nullptr;
    ZOZEvizo* owner = nullptr;
    std::atomic<uint64_t> totalSize{0};
    std::atomic<char>* stopFlag = &stop;
    GUID id{};
    bool tracker = true;
    std::atomic<char> stop{0};
    std::atomic<char> stopped{0};
    std::atomic<unsigned int> lastResult{0};
    std::atomic<bool> fullyRead{false};

    // Wakes readers and openers when bytes arrive or the state changes.
    std::mutex progressLock;
    std::condition_variable progress;
    void Notify() {
        std::lock_guard<std::mutex> guard(progressLock);
        progress.notify_all();
    }
};

// Download threads still running for a client: its destruction stops them and waits for them,
// since each one uses the client until it ends.
class DownloadThreadCount {
public:
    DownloadThreadCount() = default;
    ~DownloadThreadCount();
    DownloadThreadCount(const DownloadThreadCount&) = delete;
    DownloadThreadCount& operator=(const DownloadThreadCount&) = delete;

    void Started(_tagCLOUDFILEHANDLE* handle);
    // The thread is about to give up its reference (the handle may go with it).
    void Releasing(_tagCLOUDFILEHANDLE* handle);
    // The thread no longer uses the client.
    void Ended();

private:
    std::mutex lock_;
    std::condition_variable idle_;
    // A handle may have an ending thread and its restarted one at once.
    std::multiset<_tagCLOUDFILEHANDLE*> handles_;
    int running_ = 0;
};
