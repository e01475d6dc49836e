// Audit rows: type, text, local time; cut lengths; the trail without a database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/audit/VTAudit.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

struct Row {
    int type;
    std::string text;
    std::string when;
};

class AuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        VTSystemInfo_Initialize("alice");
    }

    std::string DatabasePath() const { return home_ / "vantrell/alice/gaudit.db"; }

    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "SELECT Type, Trace, DT FROM AuditTrace ORDER BY rowid", -1, &s,
                               nullptr);
            while (sqlite3_step(s) == SQLITE_ROW) {
                rows.push_back(Row{sqlite3_column_int(s, 0),
                                   reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                   reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return rows;
    }

    static std::string Now() {
        char text[VT_LOCAL_TIME_STRING_SIZE];
        SystemTimeToLocalString(GetTickCount(), text);
        return text;
    }

    vt::test::TempDir home_;
};

TEST_F(AuditTest, RowsCarryTypeTextAndLocalTime) {
    ASSERT_EQ(VTAudit_Initialize(), 1);
    const std::string longText(3000, 'a');
    const std::string longTask(3000, 't');
    const std::string before = Now();
    EXPECT_EQ(WOSAddTaskAuditTrace(VT_AUDIT_ERROR, "T1", "Task failed."), 1);
    EXPECT_EQ(
        VTAudit_AddAuditTrace(VT_AUDIT_INFO, "%d iteration done, has failed task, retrying", 3), 1);
    EXPECT_EQ(AddAuditTrace(VT_AUDIT_DETAIL, "Process sub Task: a, b"), 1);
    EXPECT_EQ(VTAudit_AddAuditTrace(VT_AUDIT_DETAIL, "%s", longText.c_str()), 1);
    EXPECT_EQ(WOSAddTaskAuditTrace(VT_AUDIT_INFO, "T2", "%s", longText.c_str()), 1);
    EXPECT_EQ(WOSAddTaskAuditTrace(VT_AUDIT_INFO, longTask.c_str(), "lost"), 1);
    const std::string after = Now();

    const Row expected[] = {
        {2, "$$T1$$Task failed.", ""},
        {1, "3 iteration done, has failed task, retrying", ""},
        {3, "Process sub Task: a, b", ""},
        {3, longText.substr(0, 2047), ""},
        {1, ("$$T2$$" + longText).substr(0, 2047), ""},
        {1, ("$$" + longTask).substr(0, 2047), ""},
    };
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, expected[i].type) << i;
        EXPECT_EQ(rows[i].text, expected[i].text) << i;
        EXPECT_GE(rows[i].when, before) << i;
        EXPECT_LE(rows[i].when, after) << i;
        EXPECT_EQ(rows[i].when.size(), std::string("2026-12-05 18:45:36").size()) << i;
    }
}

TEST_F(AuditTest, SecondInitialisationKeepsRows) {
    ASSERT_EQ(VTAudit_Initialize(), 1);
    AddAuditTrace(VT_AUDIT_INFO, "first");
    ASSERT_EQ(VTAudit_Initialize(), 1);
    AddAuditTrace(VT_AUDIT_INFO, "second");
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "first");
    EXPECT_EQ(rows[1].text, "second");
}

TEST_F(AuditTest, WithoutDatabaseAddsSucceedAndWriteNothing) {
    EXPECT_EQ(AddAuditTrace(VT_AUDIT_INFO, "before initialisation"), 1);
    std::filesystem::create_directories(DatabasePath());  // a folder where the file belongs
    EXPECT_EQ(VTAudit_Initialize(), 0);
    EXPECT_EQ(WOSAddTaskAuditTrace(VT_AUDIT_ERROR, "T1", "Task failed."), 1);
    EXPECT_EQ(VTAudit_AddAuditTrace(VT_AUDIT_INFO, "x"), 1);
    EXPECT_EQ(VTAudit_BeginTrans(), 1);
    EXPECT_EQ(VTAudit_EndTrans(), 1);
    EXPECT_TRUE(std::filesystem::is_directory(DatabasePath()));
}

}  // namespace
