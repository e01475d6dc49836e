// Metadata of the dev service in SQLite (items, change log, tokens) and content as plain files
// under the data folder. Not thread-safe: the service serialises calls with its own lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

struct Item {
    std::string owner;
    std::string path;  // "/a/b"; the root is implied and never stored
    std::string name;
    bool folder = false;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970
    int64_t version = 0;
    std::string content;  // file name under content/, empty for folders and empty files
    std::string spdata;   // vendor data of an attached storage folder
};

struct Change {
    int64_t id = 0;
    std::string owner;
    std::string path;
    std::string action;
    std::string trace;
    std::string actor;
    int64_t ts = 0;
};

struct Token {
    std::string user;
    int64_t expires = 0;  // 0: never
};

std::string ParentOf(const std::string& path);
std::string LeafOf(const std::string& path);

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating when missing) the metadata and content folders under dir.
    std::string Open(const std::string& dir);

    std::optional<Item> Get(const std::string& owner, const std::string& path);
    std::vector<Item> Children(const std::string& owner, const std::string& folder);
    // The item at path and everything below it, parents before children.
    std::vector<Item> Subtree(const std::string& owner, const std::string& path);
    bool Put(const Item& item);
    bool Remove(const std::string& owner, const std::string& path);
    uint64_t UsedBytes(const std::string& owner);
    // Makes sure every folder of path exists in owner's space.
    void EnsureFolders(const std::string& owner, const std::string& path, int64_t version);

    int64_t AddChange(const Change& c);
    std::vector<Change> ChangesAfter(int64_t id);
    int64_t LastChangeId();

    void SaveToken(const std::string& token, const Token& t);
    std::optional<Token> LookupToken(const std::string& token);
    void ExpireTokens(const std::string& user);  // empty user: all

    bool Begin();
    bool Commit();

    std::string ContentPath(const std::string& id) const;
    std::string NewTempPath() const;
    std::string NewContentId() const;
    const std::string& Dir() const { return dir_; }

private:
    bool Exec(const char* sql);
    sqlite3* db_ = nullptr;
    std::string dir_;
};

}  // namespace devcloud
