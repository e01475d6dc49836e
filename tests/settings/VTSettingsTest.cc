// Settings store: type rules, Boolean rules, deletion, transactions, the start-up cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/settings/VTSettings.h"
#include "core/settings/WOSMemSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

// Copies a string returned by the store and frees the original with VTMem_Free. A null result
// becomes "<null>", so a missing value cannot match an empty one.
std::string Take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    VTMem_Free(text);
    return s;
}

// Each test gets a fresh temporary HOME, so the store under "alice" starts with no file. Each test
// calls VTSettings_Initialize itself because the last test checks calls made without a usable
// database.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("alice");
    }

    std::string DatabasePath() const { return home_ / "vantrell/alice/gsettings.db"; }

    // "type:value" of every row with that name, in row order, read past the store.
    std::string Rows(const std::string& name) const {
        sqlite3* db = nullptr;
        std::string out;
        // Reads through its own sqlite connection, not through the store, so it shows only what
        // has been committed to the file. If opening fails, the result is the same empty string as
        // no rows.
        if (sqlite3_open(DatabasePath().c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT DateType, Value FROM GSettings WHERE Name=? ORDER BY rowid",
                               -1, &s, nullptr);
            sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) {
                const unsigned char* v = sqlite3_column_text(s, 1);
                if (!out.empty()) out += ",";
                // The type code comes first. The codes these tests show are 1 for a DWORD row, 2
                // for a string and 4 for a Boolean.
                out += std::to_string(sqlite3_column_int(s, 0));
                out += ":";
                out += v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }

    vt::test::TempDir home_;
};

// The typed setters replace only the value of an existing row. X keeps its DWORD code 1 after
// SetBoolean, and S keeps code 2 after SetDWORD.
TEST_F(SettingsTest, ALaterSetKeepsTheStoredType) {
    ASSERT_EQ(VTSettings_Initialize(), 1);

    EXPECT_EQ(VTSettings_SetDWORD("X", 5), 1);
    EXPECT_EQ(VTSettings_GetDWORD("X", 9), 5u);
    EXPECT_EQ(VTSettings_GetBoolean("X", TRUE), TRUE);  // not a Boolean row: the default
    EXPECT_EQ(Take(VTSettings_GetString("X")), "5");
    EXPECT_EQ(VTSettings_SetBoolean("X", FALSE), 1);
    EXPECT_EQ(Rows("X"), "1:False");  // value changed, type kept

    EXPECT_EQ(VTSettings_SetString("S", "7"), 1);
    // The getters check the stored type, so a string row gives the default even when its text,
    // here "7", would parse as a number.
    EXPECT_EQ(VTSettings_GetDWORD("S", 1), 1u);
    EXPECT_EQ(VTSettings_SetDWORD("S", 8), 1);
    EXPECT_EQ(Rows("S"), "2:8");
    EXPECT_EQ(VTSettings_GetDWORD("S", 1), 1u);
    DWORD type = 0;
    // GetSetting returns the text whatever the type and reports the stored type through the
    // pointer.
    EXPECT_EQ(Take(VTSettings_GetSetting("S", &type)), "8");
    EXPECT_EQ(type, VT_SETTING_STRING);

    // A DWORD is stored as signed text, so the bit pattern of -3 is written "-3" and reads back
    // unchanged.
    EXPECT_EQ(VTSettings_SetDWORD("N", static_cast<DWORD>(-3)), 1);
    EXPECT_EQ(Rows("N"), "1:-3");
    EXPECT_EQ(VTSettings_GetDWORD("N", 0), static_cast<DWORD>(-3));

    EXPECT_EQ(VTSettings_SetBoolean("B", TRUE), 1);
    EXPECT_EQ(Rows("B"), "4:True");
    EXPECT_EQ(VTSettings_GetBoolean("B", FALSE), TRUE);

    // Names compare exactly.
    EXPECT_EQ(VTSettings_GetDWORD("x", 9), 9u);
    // A missing name gives null, not an empty string.
    EXPECT_EQ(VTSettings_GetString("missing"), nullptr);
}

// Only a Boolean row whose text equals "true" in any case reads TRUE. Any other text in a Boolean
// row reads FALSE whatever the default, including a leading space. Rows of other types give the
// caller's default (b8, b9).
TEST_F(SettingsTest, BooleanRowsReadTrueOnlyForTrueInAnyCase) {
    ASSERT_EQ(VTSettings_Initialize(), 1);
    struct Case {
        const char* name;
        DWORD type;
        const char* stored;
        BOOL withDefaultFalse;
        BOOL withDefaultTrue;
    };
    const Case cases[] = {
        {"b1", VT_SETTING_BOOLEAN, "True", 1, 1},  {"b2", VT_SETTING_BOOLEAN, "TRUE", 1, 1},
        {"b3", VT_SETTING_BOOLEAN, "true", 1, 1},  {"b4", VT_SETTING_BOOLEAN, "yes", 0, 0},
        {"b5", VT_SETTING_BOOLEAN, "1", 0, 0},     {"b6", VT_SETTING_BOOLEAN, "False", 0, 0},
        {"b7", VT_SETTING_BOOLEAN, " true", 0, 0}, {"b8", VT_SETTING_STRING, "True", 0, 1},
        {"b9", VT_SETTING_DWORD, "1", 0, 1},
    };
    // AddSetting stores text and type exactly as given, so these rows hold values the typed
    // setters never write.
    for (const Case& c : cases) EXPECT_EQ(VTSettings_AddSetting(c.name, c.type, c.stored), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(VTSettings_GetBoolean(c.name, FALSE), c.withDefaultFalse) << c.name;
        EXPECT_EQ(VTSettings_GetBoolean(c.name, TRUE), c.withDefaultTrue) << c.name;
    }
    EXPECT_EQ(VTSettings_GetBoolean("absent", TRUE), TRUE);
}

// AddOrUpdate inserts once and then only replaces the value, so the row keeps string code 2 while
// DWORD and Boolean are passed. Null deletes and returns 0 when nothing is there. After a delete,
// "7" creates a fresh row with the DWORD type.
TEST_F(SettingsTest, AddOrUpdateKeepsOneRowAndNullDeletes) {
    ASSERT_EQ(VTSettings_Initialize(), 1);
    struct Step {
        const char* value;  // null deletes
        DWORD type;
        BOOL result;
        const char* rows;
    };
    const Step steps[] = {
        {nullptr, VT_SETTING_STRING, 0, ""},  // nothing to delete, nothing inserted
        {"a", VT_SETTING_STRING, 1, "2:a"},  {"b", VT_SETTING_DWORD, 1, "2:b"},
        {"c", VT_SETTING_BOOLEAN, 1, "2:c"}, {nullptr, VT_SETTING_STRING, 1, ""},
        {"7", VT_SETTING_DWORD, 1, "1:7"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(VTSettings_AddOrUpdate("K", s.type, s.value), s.result)
            << (s.value ? s.value : "null");
        EXPECT_EQ(Rows("K"), s.rows) << (s.value ? s.value : "null");
    }
    // SetString with null also deletes: 1 while a row exists, 0 once it is gone.
    EXPECT_EQ(VTSettings_SetString("K", nullptr), 1);
    EXPECT_EQ(VTSettings_SetString("K", nullptr), 0);
    EXPECT_EQ(Rows("K"), "");

    // The plain calls do what they say, duplicates included.
    EXPECT_EQ(VTSettings_AddSetting("D", VT_SETTING_STRING, "one"), 1);
    // AddSetting never merges: a second row with the same name and another type is inserted, and
    // GetString returns the first row's value.
    EXPECT_EQ(VTSettings_AddSetting("D", VT_SETTING_DWORD, "2"), 1);
    EXPECT_EQ(Take(VTSettings_GetString("D")), "one");
    // UpdateSetting rewrites the value of every row with the name and keeps each row's type.
    // DelSetting then removes both rows.
    EXPECT_EQ(VTSettings_UpdateSetting("D", "3"), 1);
    EXPECT_EQ(Rows("D"), "2:3,1:3");
    EXPECT_EQ(VTSettings_DelSetting("D"), 1);
    EXPECT_EQ(Rows("D"), "");
}

// The cache under VT_CACHED_SETTINGS_TAG holds defaults when the store is empty, such as 20 for
// ZipOpenSizeMB. A second Initialize keeps the stored rows and loads their values into the cache.
TEST_F(SettingsTest, SecondInitialisationKeepsRowsAndRefreshesTheCache) {
    ASSERT_EQ(VTSettings_Initialize(), 1);
    EXPECT_EQ(WOSMemSettingsGetDWORD("ZipOpenSizeMB", VT_CACHED_SETTINGS_TAG, 0), 20u);
    EXPECT_EQ(Take(WOSMemSettingsGet("NoRecent", VT_CACHED_SETTINGS_TAG)), "FALSE");

    VTSettings_SetString("Kept", "yes");
    VTSettings_SetBoolean("AllowShortCuts", TRUE);
    VTSettings_SetDWORD("ZipOpenSizeMB", 50);
    // DONTSHOWCL is read as a Boolean, so a string row is ignored. Reading it with a TRUE default
    // gives FALSE, which shows the cached default is false.
    VTSettings_SetString("DONTSHOWCL", "True");  // wrong type: the default is cached
    ASSERT_EQ(VTSettings_Initialize(), 1);
    EXPECT_EQ(Take(VTSettings_GetString("Kept")), "yes");
    EXPECT_EQ(WOSMemSettingsGetBoolean("AllowShortCuts", VT_CACHED_SETTINGS_TAG, FALSE), TRUE);
    EXPECT_EQ(WOSMemSettingsGetDWORD("ZipOpenSizeMB", VT_CACHED_SETTINGS_TAG, 0), 50u);
    EXPECT_EQ(WOSMemSettingsGetBoolean("DONTSHOWCL", VT_CACHED_SETTINGS_TAG, TRUE), FALSE);
}

// A nested BeginTrans joins the open transaction. The writes and the inner EndTrans commit
// nothing, and only the outermost EndTrans makes both rows visible to Rows.
TEST_F(SettingsTest, NestedTransactionsJoinTheOuterOneAndReleaseTheLock) {
    ASSERT_EQ(VTSettings_Initialize(), 1);
    EXPECT_EQ(VTSettings_BeginTrans(), 1);
    EXPECT_EQ(VTSettings_BeginTrans(), 1);  // joins the open transaction
    // Neither the write's own transaction nor the inner end commits the outer one half-way.
    EXPECT_EQ(VTSettings_SetString("T", "v"), 1);
    EXPECT_EQ(VTSettings_SetString("U", "w"), 1);
    EXPECT_EQ(VTSettings_EndTrans(), 1);
    EXPECT_EQ(Rows("T"), "");
    EXPECT_EQ(VTSettings_EndTrans(), 1);
    EXPECT_EQ(Rows("T") + " " + Rows("U"), "2:v 2:w");
    // Another thread can write afterwards: the lock was released as often as it was taken.
    HANDLE t = _beginthreadex(
        nullptr, 0,
        [](void*) -> unsigned {
            // This write runs on another thread, and the read after the join confirms it landed.
            // That shows the store's lock was not left held after the nested ends.
            VTSettings_SetDWORD("FromThread", 1);
            return 0;
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    // The wait has no timeout, so the test waits however long the thread's write takes.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(VTSettings_GetDWORD("FromThread", 0), 1u);
}

// Without a database, writes return 0 and reads give the default or null, yet BeginTrans and
// EndTrans still return 1. Round 0 checks this as the test starts; round 1 checks it after a
// failed Initialize.
TEST_F(SettingsTest, WithoutDatabaseReadsGiveDefaultsAndWritesFail) {
    // Before initialisation, and after one whose database cannot be opened.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(VTSettings_SetDWORD("X", 1), 0);
        EXPECT_EQ(VTSettings_AddSetting("X", VT_SETTING_DWORD, "1"), 0);
        EXPECT_EQ(VTSettings_UpdateSetting("X", "1"), 0);
        EXPECT_EQ(VTSettings_DelSetting("X"), 0);
        EXPECT_EQ(VTSettings_SetString("X", nullptr), 0);
        EXPECT_EQ(VTSettings_GetDWORD("X", 4), 4u);
        EXPECT_EQ(VTSettings_GetBoolean("X", TRUE), TRUE);
        EXPECT_EQ(VTSettings_GetString("X"), nullptr);
        EXPECT_EQ(VTSettings_BeginTrans(), 1);
        EXPECT_EQ(VTSettings_EndTrans(), 1);
        if (round == 0) {
            // A folder at the file's path makes opening fail, so Initialize returns 0 and round 1
            // runs without a database.
            std::filesystem::create_directories(DatabasePath());  // a folder where the file belongs
            EXPECT_EQ(VTSettings_Initialize(), 0);
        }
    }
}

}  // namespace
