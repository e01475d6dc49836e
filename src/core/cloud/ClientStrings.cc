/*
 * Keeps the user-interface strings in one SQLite table keyed by id. AddString writes either one
 * row per transaction or many rows between BeginTrans and EndTrans, and GetString reads them back
 * as heap copies. A recursive write lock serialises writes: BeginTrans takes it and EndTrans
 * releases it, so AddString can take it again inside an open transaction. Reads use a separate
 * lock and their own statement. ParseUIStringLines turns a page of str_ lines into (id, text)
 * pairs, and VTCloud_GetClientStrings creates one shared instance on first use.
 */
#include "core/cloud/ClientStrings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/os/OS.h"
#include "core/trace/Trace.h"

bool ClientStrings::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_Db.get(), sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite's error text is traced together with the statement and then freed.
        TracePrintf(2, "[ClientStrings]%s: %s\n", sql, message ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool ClientStrings::Initialize(const char* name) {
    char folder[VT_HOME_PATH_SIZE];
    VTSystemInfo_GetHomePath(folder, "UIStrings", TRUE);
    const std::string path = std::string(folder) + "/strings_" + (name ? name : "default") + ".db";
    m_Db = vt::db::OpenDb(path);
    if (!m_Db) {
        TracePrintf(1, "[ClientStrings]cannot open %s\n", path.c_str());
        return false;
    }
    // An existing table is reused: the creation error is only traced.
    Exec("CREATE TABLE clientstrings(StringId INTEGER, ClientString TEXT);");
    m_Insert = vt::db::Prepare(m_Db.get(), "INSERT INTO clientstrings Values(?,?)");
    m_Select = vt::db::Prepare(m_Db.get(), "SELECT * FROM clientstrings WHERE StringId=?");
    // Both statements must prepare; otherwise AddString returns false and GetString returns null
    // at once.
    return m_Insert != nullptr && m_Select != nullptr;
}

bool ClientStrings::BeginTrans() {
    m_WriteLock.lock();
    if (m_Trans.Begin(m_Db.get())) return true;
    // A failed Begin is undone and the lock released here, so after a false return the caller must
    // not call EndTrans.
    m_Trans.End(m_Db.get());
    m_WriteLock.unlock();
    return false;
}

bool ClientStrings::EndTrans() {
    const bool ok = m_Trans.End(m_Db.get());
    m_WriteLock.unlock();
    return ok;
}

bool ClientStrings::Reset() {
    std::lock_guard<std::recursive_mutex> guard(m_WriteLock);
    return Exec("DELETE From clientstrings");
}

bool ClientStrings::AddString(int id, const char* text, bool ownTrans) {
    if (m_Insert == nullptr) return false;
    if (text == nullptr) return id == 0 ? Reset() : false;
    if (ownTrans && !BeginTrans()) return false;
    bool ok;
    {
        // The write lock is recursive, so this nests inside the lock BeginTrans took when ownTrans
        // is set.
        std::lock_guard<std::recursive_mutex> guard(m_WriteLock);
        sqlite3_stmt* insert = m_Insert.get();
        vt::db::Reset(insert, nullptr);
        vt::db::BindInt(insert, 1, id);
        vt::db::BindText(insert, 2, text);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    // EndTrans runs first so the lock is released even when the insert failed.
    if (ownTrans) ok = EndTrans() && ok;
    return ok;
}

char* ClientStrings::GetString(int id) {
    if (m_Select == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(m_ReadLock);
    sqlite3_stmt* select = m_Select.get();
    vt::db::Reset(select, nullptr);
    vt::db::BindInt(select, 1, id);
    char* copy = nullptr;
    if (sqlite3_step(select) == SQLITE_ROW) {
        // Column 1 of SELECT * is ClientString; a NULL text gives a null result, just as a missing
        // id does.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        if (text) {
            const size_t n = strlen(text) + 1;
            copy = static_cast<char*>(VTMem_Allocate(n));
            if (copy) memcpy(copy, text, n);
        }
    }
    sqlite3_reset(select);
    return copy;
}

std::vector<std::pair<int, std::string>> ParseUIStringLines(const std::string& body) {
    constexpr const char* kPrefix = "str_";
    std::vector<std::pair<int, std::string>> entries;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(start, end - start);
        // Skips only one terminator, so CRLF leaves an empty line between the two characters,
        // which has no '=' and is dropped.
        start = end + 1;
        const size_t eq = line.find('=');
        const size_t lastQuote = line.rfind('"');
        if (eq == std::string::npos || strncasecmp(line.c_str(), kPrefix, strlen(kPrefix)) != 0) {
            continue;
        }
        // The text must start with a quote right after '=' and end at a later quote. For example,
        // str_12="Open" gives eq 6 and lastQuote 12, and so the pair (12, "Open").
        if (eq + 1 >= line.size() || line[eq + 1] != '"' || lastQuote <= eq + 1) continue;
        // atoi reads the digits after the prefix and gives 0 when none follow.
        entries.emplace_back(atoi(line.c_str() + strlen(kPrefix)),
                             line.substr(eq + 2, lastQuote - (eq + 2)));
    }
    return entries;
}

namespace {
std::mutex gStringsLock;
std::unique_ptr<ClientStrings> gClientStrings;
}  // namespace

ClientStrings* VTCloud_GetClientStrings() {
    std::lock_guard<std::mutex> guard(gStringsLock);
    if (!gClientStrings) {
        auto strings = std::make_unique<ClientStrings>();
        // On a failed open nothing is stored, so the next call tries again.
        if (!strings->Initialize("default")) return nullptr;
        gClientStrings = std::move(strings);
    }
    return gClientStrings.get();
}

char* VTFileSys_GetString(int id) {
    ClientStrings* strings;
    {
        std::lock_guard<std::mutex> guard(gStringsLock);
        // Only reads the shared pointer: until VTCloud_GetClientStrings has created the table,
        // every lookup returns null.
        strings = gClientStrings.get();
    }
    return strings ? strings->GetString(id) : nullptr;
}
