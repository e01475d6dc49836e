/*
 * Runs each test with HOME pointed at a fresh temporary folder, so the settings, audit, catalogue
 * and scheduler started in SetUp all work inside it. The catalogue is a FileMgr owned by the
 * fixture and published through gFileMgr. StartCloud adds a dev service and a signed-in ZOZEvizo
 * published through gZOZEvizo. TearDown undoes SetUp in reverse: scheduler first, then catalogue,
 * then the client global before the client and service objects. The helpers read catalogue rows,
 * cache names and folders, upload snapshots and queued sub-tasks, and read or write whole files
 * through file control blocks, while Pattern supplies repeatable content.
 */
#pragma once
// A catalogue and cache in a temporary home folder, the scheduler's default task to receive
// uploads, and optionally the dev service with a signed-in client.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/cloud/FileCacheName.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileCtrlBlock.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/scheduler/VTTS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace vt::test {

// User name given to VTSystemInfo_Initialize; it is also a folder level in CacheFolder's path, so
// the two must agree.
inline constexpr const char* kCacheUser = "cacher";
// Account on the dev service, used as both user name and password at login and as the owner for
// PutFile and FileContent.
inline constexpr const char* kCloudAccount = "demo";

// One queued default sub-task.
struct QueuedTask {
    std::string type;
    std::string para1;
    // Compares both fields, so a whole queue can be checked with EXPECT_EQ against a vector of
    // expected entries.
    bool operator==(const QueuedTask& o) const { return type == o.type && para1 == o.para1; }
};
// Lets gtest print an entry as "type para1" when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const QueuedTask& t) {
    return os << t.type << " " << t.para1;
}

class CacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME is replaced before any subsystem starts, so folders built from it, such as
        // CacheFolder's, fall inside the temporary folder.
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize(kCacheUser);
        ASSERT_TRUE(VTSettings_Initialize());
        VTAudit_Initialize();
        // Both offline flags are cleared so every test begins online.
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        // The catalogue is open before the scheduler starts, and the scheduler must report 0.
        OpenCatalogue();
        ASSERT_EQ(VTTS_Initialize(), 0u);
    }
    void TearDown() override {
        // The scheduler stops while the catalogue still exists; the client global is cleared
        // before the client is destroyed, so it never points at a freed object.
        VTTS_Shutdown();
        CloseCatalogue();
        gZOZEvizo = nullptr;
        client_.reset();
        cloud_.reset();
    }

    void OpenCatalogue() {
        mgr_ = std::make_unique<FileMgr>();
        // Initialize must succeed before the pointer is published through gFileMgr.
        ASSERT_TRUE(mgr_->Initialize());
        gFileMgr = mgr_.get();
    }
    void CloseCatalogue() {
        // The global is cleared before the manager is destroyed, so it never points at a freed
        // object.
        gFileMgr = nullptr;
        mgr_.reset();
    }

    // Starts the dev service and signs the client in; false (with a skip) when it cannot.
    bool StartCloud() {
        cloud_ = std::make_unique<DevCloud>();
        // When the service did not start, no client is created and client_ stays empty.
        if (!cloud_->ok()) return false;
        client_ = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client_.get();
        // True only when login returns 0.
        return client_->LoginToVantrellCloud(cloud_->baseUrl().c_str(), kCloudAccount,
                                             kCloudAccount) == 0;
    }
    // Puts a file on the service and lists its folder into the catalogue.
    void PutCloudFile(const std::string& path, const std::string& content) {
        ASSERT_TRUE(cloud_->PutFile(kCloudAccount, path, content)) << path;
        // "/a/b.txt" gives "/a"; "/b.txt" gives an empty prefix, which becomes "/".
        std::string parent = path.substr(0, path.rfind('/'));
        if (parent.empty()) parent = "/";
        ASSERT_EQ(client_->ListDir(parent.c_str(), 30), 0u) << parent;
    }
    std::string CloudContent(const std::string& path) {
        // A file absent on the service compares as "<missing>", which keeps failure messages
        // readable.
        return cloud_->FileContent(kCloudAccount, path).value_or("<missing>");
    }

    _CLOUDFILEINFO Row(const char* path) {
        // A missing row records a non-fatal failure and returns the zeroed record; HasRow checks
        // presence without failing.
        _CLOUDFILEINFO info{};
        EXPECT_TRUE(mgr_->GetCloudFileInfo(path, &info)) << path;
        return info;
    }
    bool HasRow(const char* path) {
        _CLOUDFILEINFO info{};
        return mgr_->GetCloudFileInfo(path, &info);
    }

    std::string CachePath(const char* path) {
        // The name comes from WOSGetFileCacheName and is released with VTMem_Free after copying; a
        // null result becomes an empty string.
        char* name = WOSGetFileCacheName(path, FALSE);
        std::string out = name != nullptr ? name : "";
        VTMem_Free(name);
        return out;
    }
    static std::string ReadHostFile(const std::string& path) {
        // Binary mode keeps bytes as stored; a file that cannot be opened yields an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string CacheFolder() const {
        // For example "<home>/vantrell/cacher/" followed by kFileCacheFolder.
        return home_.path() + "/vantrell/" + kCacheUser + "/" + kFileCacheFolder;
    }
    // Upload snapshots lying in the cache folder.
    std::vector<std::string> Snapshots() const {
        std::vector<std::string> out;
        // With the error_code form, an absent cache folder gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(CacheFolder(), ec)) {
            if (e.path().filename().string().find("_$gtu") != std::string::npos) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }

    // The default task's sub-tasks in queue order.
    static std::vector<QueuedTask> Queued() {
        std::vector<QueuedTask> out;
        char name[VTTS_TEXT_BUFFER_SIZE];
        char para1[VTTS_TEXT_BUFFER_SIZE];
        // Indexes run from 0 until VTTS_GetSubTask returns 0; each name and first parameter is
        // copied out of the fixed buffers.
        for (DWORD i = 0; VTTS_GetSubTask(i, nullptr, nullptr, name, para1) != 0; ++i) {
            out.push_back({name, para1});
        }
        return out;
    }
    static std::vector<QueuedTask> QueuedOf(const std::string& type) {
        std::vector<QueuedTask> out;
        // Keeps queue order and drops entries of other types.
        for (auto& t : Queued()) {
            if (t.type == type) out.push_back(t);
        }
        return out;
    }

    // Opens for reading and writing, sharing with other writers.
    FileCtrlBlock* Open(const char* path, uint64_t disposition = kDispOpenExisting) {
        // The default disposition opens only an existing file.
        return mgr_->OpenOrCreateFCB(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                                     disposition, false, true);
    }
    static std::string ReadAll(FileCtrlBlock* fcb, size_t piece = 65536) {
        std::string out;
        std::string buf(piece, '\0');
        for (;;) {
            DWORD n = 0;
            // Each piece is read at the offset equal to what has been collected so far, and a
            // zero-byte read ends the loop. A 100000-byte file in 65536-byte pieces reads 65536,
            // then 34464, then 0. A failed read records a non-fatal failure and returns the bytes
            // gathered so far.
            if (!fcb->ReadFile(buf.data(), static_cast<DWORD>(piece), &n, out.size(), false)) {
                ADD_FAILURE() << "read failed at " << out.size();
                break;
            }
            if (n == 0) break;
            out.append(buf.data(), n);
        }
        return out;
    }
    static void Write(FileCtrlBlock* fcb, uint64_t offset, const std::string& data) {
        DWORD n = 0;
        // A failed assertion here leaves only this helper, and a write shorter than the data
        // counts as failure.
        ASSERT_TRUE(fcb->WriteFile(data.data(), static_cast<DWORD>(data.size()), &n, offset));
        ASSERT_EQ(n, data.size());
    }

    // Declared first, so it is destroyed last, after the client, service and catalogue.
    TempDir home_;
    std::unique_ptr<FileMgr> mgr_;
    std::unique_ptr<DevCloud> cloud_;
    std::unique_ptr<ZOZEvizo> client_;
};

// Deterministic content of a given size.
inline std::string Pattern(size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    // The seed is mixed into the starting state. Each step is a linear recurrence, and the byte
    // taken is the top eight bits of the state, so the same size and seed always give the same
    // bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace vt::test
