/*
 * Sets up a real catalogue and a service client for parser tests without any network. SetUp points
 * HOME at a temporary folder, then starts system info, settings and a FileMgr for one user. It
 * replaces the listing hooks so that queued default tasks and attached-folder texts land in two
 * process-wide vectors. Merge feeds JSON pages built with Entry and Page through the client's
 * parser, checked against a content hash of the folder's current rows. Dump, CommitWatch, Has and
 * Info read the result back, and ScopedTimeZone pins local time while pages are parsed.
 */
#pragma once
// A signed-out service client beside a real catalogue in a temporary home folder, with the
// upper-layer hooks of a listing recorded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/CatalogueSink.h"
#include "core/cloud/TempDirContentHash.h"
#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileMgr.h"
#include "core/filesys/VTFileSys.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace vt::test {

// Default tasks the listing queued, as (type, first parameter).
inline std::vector<std::pair<std::string, std::string>>& QueuedTasks() {
    // A function-local static, so the capture-free hook lambdas in SetUp can reach it. It outlives
    // each test, which is why SetUp clears it.
    static std::vector<std::pair<std::string, std::string>> tasks;
    return tasks;
}
// Texts handed to the attach-folder-changed hook, in call order. It has the same process lifetime
// as QueuedTasks and is cleared the same way.
inline std::vector<std::string>& AttachedTexts() {
    static std::vector<std::string> texts;
    return texts;
}

class CatalogueFixture : public ::testing::Test {
protected:
    static constexpr const char* kUser = "lister";

    void SetUp() override {
        // HOME is set before anything initializes, so the catalogue that DbPath names lands under
        // this test's own temporary folder.
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize(kUser);
        ASSERT_TRUE(VTSettings_Initialize());
        mgr_ = std::make_unique<FileMgr>();
        ASSERT_TRUE(mgr_->Initialize());
        client_ = std::make_unique<ZOZEvizo>();
        // Cleared before the hooks are installed, so records left by an earlier test never show up
        // in this one.
        QueuedTasks().clear();
        AttachedTexts().clear();
        // Value-initialized, so any hook not assigned below stays null.
        VTListingHooks hooks{};
        hooks.isOfflined = VTFileSys_IsOfflined;
        hooks.setHasHomeStorage = VTFileSys_SetHasHomeStorage;
        // Records every request and always reports success to the listing, so no task is really
        // queued.
        hooks.addDefaultTask = [](const char* type, const char* para1) {
            QueuedTasks().emplace_back(type, para1);
            return true;
        };
        VTCloud_SetListingHooks(&hooks);
        VTCloud_SetAttachFolderChangedHook(
            [](const char* text) { AttachedTexts().emplace_back(text); });
    }
    void TearDown() override {
        // Unhooks first, then releases the client before the manager, in the reverse of the order
        // SetUp created them.
        VTCloud_SetListingHooks(nullptr);
        VTCloud_SetAttachFolderChangedHook(nullptr);
        client_.reset();
        mgr_.reset();
    }

    std::string DbPath() const {
        // For example, a home of /tmp/h gives /tmp/h/vantrell/lister/filesys/v20_filesys.db.
        return home_.path() + "/vantrell/" + kUser + "/filesys/v20_filesys.db";
    }

    // Merges pages into the catalogue as one listing of `folder` does; the last page's code.
    unsigned int Merge(const char* folder, const std::vector<std::string>& pages,
                       unsigned long long tick = 1000) {
        uint64_t count = 0;
        // The folder's rows as the catalogue holds them before this listing; the hash below is
        // built from them.
        _CLOUDFILEINFO* rows = mgr_->ListDir(folder, &count);
        TempDirContentHash hash(folder, rows, count);
        // Stays 0 when pages is empty, since the parser is then never called.
        unsigned int rc = 0;
        for (const std::string& page : pages) {
            char* marker = nullptr;
            // Every page gets the same tick and the same hash, so the pages count as one listing
            // pass, not several.
            rc = client_->ParseListDirResult(folder, page.c_str(), &marker, tick, &hash);
            // The parser may hand back a next-page marker; it is freed on each page because Merge
            // does not follow it.
            if (marker != nullptr) VTMem_Free(marker);
        }
        return rc;
    }

    // Every row of the table as text, in key order: a snapshot to compare.
    std::vector<std::string> Dump() {
        sqlite3* db = nullptr;
        // A separate connection, so the snapshot shows only what the catalogue has committed.
        EXPECT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM FileSysFiles ORDER BY FileName", -1, &s, nullptr);
        std::vector<std::string> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const unsigned char* text = sqlite3_column_text(s, c);
                // Each column is read as text, null becomes "<null>", and every value ends with
                // '|'. For example, a row could read "a.txt|12|<null>|".
                row += (text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
                row += '|';
            }
            rows.push_back(row);
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return rows;
    }

    bool Has(const char* path) {
        _CLOUDFILEINFO info{};
        return mgr_->GetCloudFileInfo(path, &info);
    }
    _CLOUDFILEINFO Info(const char* path) {
        _CLOUDFILEINFO info{};
        EXPECT_TRUE(mgr_->GetCloudFileInfo(path, &info)) << path;
        return info;
    }

    TempDir home_;
    std::unique_ptr<FileMgr> mgr_;
    std::unique_ptr<ZOZEvizo> client_;
};

// Watches the catalogue from a second connection: its data version moves with every commit
// made by the catalogue's own connection.
class CommitWatch {
public:
    explicit CommitWatch(const std::string& dbPath) {
        // Opened on the same file as the catalogue's own connection. SQLite's data_version seen
        // here changes only when some other connection commits.
        EXPECT_EQ(sqlite3_open(dbPath.c_str(), &db_), SQLITE_OK);
    }
    ~CommitWatch() { sqlite3_close(db_); }
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;

    int DataVersion() {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &s, nullptr);
        int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }

private:
    sqlite3* db_ = nullptr;
};

// Sets the time zone for a scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old TZ is copied now, because the pointer getenv returns may not survive the setenv
        // below.
        const char* saved = getenv("TZ");
        had_ = saved != nullptr;
        if (had_) saved_ = saved;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ, so local-time conversions follow the new zone at
        // once.
        tzset();
    }
    // Puts back the saved zone, or removes TZ if there was none, and rereads it so later tests see
    // the old local time.
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Copying is barred so the restore in the destructor runs exactly once.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

// One element of "Contents".
struct Entry {
    // The defaults describe a zero-byte file with ETag e1, last modified 2024-03-01 10:00:00.
    // Tests override only the fields they vary.
    Entry(std::string k, bool isFolder = false, std::string modified = "2024-03-01 10:00:00",
          uint64_t bytes = 0, std::string more = "", std::string version = "e1")
        : key(std::move(k)),
          folder(isFolder),
          lastModified(std::move(modified)),
          size(bytes),
          extra(std::move(more)),
          etag(std::move(version)) {}
    std::string key;
    bool folder;
    std::string lastModified;
    uint64_t size;
    std::string extra;  // further members, e.g. ",\"Perm\":\"16\""
    // Goes into "ETag"; a different value tells the parser the content changed.
    std::string etag;
};

// Keys and values are pasted in unescaped, so they must hold no quotes or backslashes. For
// example, Page({Entry("a")}) gives
// {"Success":"true","Contents":[{"key":"a","IsFolder":"false","LastModified":"2024-03-01
// 10:00:00","Size":"0","ETag":"e1"}]}.
inline std::string Page(const std::vector<Entry>& entries, const std::string& marker = "",
                        const std::string& extra = "") {
    // extra is placed right after Success, so it must start with a comma to stay valid JSON.
    std::string text = "{\"Success\":\"true\"" + extra + ",\"Contents\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (i != 0) text += ",";
        text += "{\"key\":\"" + e.key + "\",\"IsFolder\":\"" + (e.folder ? "true" : "false") +
                "\",\"LastModified\":\"" + e.lastModified + "\",\"Size\":\"" +
                std::to_string(e.size) + "\",\"ETag\":\"" + e.etag + "\"" + e.extra + "}";
    }
    text += "]";
    // The Marker member appears only when a marker is given, which makes the page look like a page
    // that has more to follow.
    if (!marker.empty()) text += ",\"Marker\":\"" + marker + "\"";
    return text + "}";
}

}  // namespace vt::test
