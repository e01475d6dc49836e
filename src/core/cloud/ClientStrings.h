#pragma once
// The user-interface strings the windows read their texts from: one SQLite table
// "clientstrings(StringId, ClientString)" in "H/vantrell/U/UIStrings/strings_<name>.db",
// refilled from the service at sign-in.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db/SqliteUtil.h"

class ClientStrings {
public:
    ClientStrings() = default;
    ClientStrings(const ClientStrings&) = delete;
    ClientStrings& operator=(const ClientStrings&) = delete;

    // Opens (creating when missing) the database of that name; false when it cannot be opened.
    bool Initialize(const char* name);
    // Holds the write lock around a transaction of several AddString calls.
    bool BeginTrans();
    bool EndTrans();
    // Adds one string; ownTrans wraps it in a transaction of its own under the write lock.
    // A null text with id 0 empties the table.
    bool AddString(int id, const char* text, bool ownTrans);
    // Empties the table.
    bool Reset();
    // A copy of the string (VTMem_Allocate), or null when there is none.
    char* GetString(int id);

private:
    bool Exec(const char* sql);

    std::recursive_mutex m_WriteLock;
    std::mutex m_ReadLock;
    // The connection comes first so that it is closed after its statements are finalised.
    vt::db::Db m_Db;
    vt::db::Stmt m_Insert;
    vt::db::Stmt m_Select;
    // Nested begins join the open transaction; only the outermost end commits.
    vt::db::NestedTrans m_Trans;
};

// The strings of a strings page: every line "str_<id>=\"text\"" (name case ignored) gives id and
// the text up to the line's last quote; other lines are skipped. Lines end at CR or LF.
std::vector<std::pair<int, std::string>> ParseUIStringLines(const std::string& body);

// The process-wide table, created on first use with the name "default"; null when it cannot be
// opened.
ClientStrings* VTCloud_GetClientStrings();

// A copy of a user-interface string (VTMem_Allocate), or null when there is no such string.
char* VTFileSys_GetString(int id);
