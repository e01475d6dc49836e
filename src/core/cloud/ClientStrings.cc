#include "core/cloud/ClientStrings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/os/OS.h"
#include "core/trace/Trace.h"

ClientStrings::~ClientStrings() {
    sqlite3_finalize(m_Insert);
    sqlite3_finalize(m_Select);
    sqlite3_close(m_Db);
}

bool ClientStrings::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_Db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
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
    if (sqlite3_open(path.c_str(), &m_Db) != SQLITE_OK) {
        TracePrintf(1, "[ClientStrings]cannot open %s\n", path.c_str());
        return false;
    }
    // An existing table is reused: the creation error is only traced.
    Exec("CREATE TABLE clientstrings(StringId INTEGER, ClientString TEXT);");
    sqlite3_prepare_v2(m_Db, "INSERT INTO clientstrings Values(?,?)", -1, &m_Insert, nullptr);
    sqlite3_prepare_v2(m_Db, "SELECT * FROM clientstrings WHERE StringId=?", -1, &m_Select,
                       nullptr);
    return m_Insert != nullptr && m_Select != nullptr;
}

bool ClientStrings::BeginTrans() {
    m_WriteLock.lock();
    if (Exec("BEGIN TRANSACTION;")) return true;
    m_WriteLock.unlock();
    return false;
}

bool ClientStrings::EndTrans() {
    const bool ok = Exec("END TRANSACTION;");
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
        std::lock_guard<std::recursive_mutex> guard(m_WriteLock);
        sqlite3_reset(m_Insert);
        sqlite3_bind_int(m_Insert, 1, id);
        sqlite3_bind_text(m_Insert, 2, text, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(m_Insert) == SQLITE_DONE;
        sqlite3_reset(m_Insert);
    }
    if (ownTrans) ok = EndTrans() && ok;
    return ok;
}

char* ClientStrings::GetString(int id) {
    if (m_Select == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(m_ReadLock);
    sqlite3_reset(m_Select);
    sqlite3_bind_int(m_Select, 1, id);
    char* copy = nullptr;
    if (sqlite3_step(m_Select) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_Select, 1));
        if (text) {
            const size_t n = strlen(text) + 1;
            copy = static_cast<char*>(VTMem_Allocate(n));
            if (copy) memcpy(copy, text, n);
        }
    }
    sqlite3_reset(m_Select);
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
        start = end + 1;
        const size_t eq = line.find('=');
        const size_t lastQuote = line.rfind('"');
        if (eq == std::string::npos || strncasecmp(line.c_str(), kPrefix, strlen(kPrefix)) != 0) {
            continue;
        }
        if (eq + 1 >= line.size() || line[eq + 1] != '"' || lastQuote <= eq + 1) continue;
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
        if (!strings->Initialize("default")) return nullptr;
        gClientStrings = std::move(strings);
    }
    return gClientStrings.get();
}

char* VTFileSys_GetString(int id) {
    ClientStrings* strings;
    {
        std::lock_guard<std::mutex> guard(gStringsLock);
        strings = gClientStrings.get();
    }
    return strings ? strings->GetString(id) : nullptr;
}
