// The per-task sub-task files: index allocation, the listing for the user interface, and
// closing a deleted task's file.
#include <filesystem>

#include "SchedTestSupport.h"
#include "core/scheduler/SubTaskDB.h"

namespace vt::test {
namespace {

using vt::sched::SubTaskDB;

class SubTaskFiles : public SchedFixture {
protected:
    bool StartEngine() override { return false; }
    void SetUp() override {
        SchedFixture::SetUp();
        std::filesystem::create_directories(Folder());
        db_ = std::make_unique<SubTaskDB>(Folder());
    }
    std::string Folder() const { return home_ / "tasks"; }
    std::unique_ptr<SubTaskDB> db_;
};

TEST_F(SubTaskFiles, IndicesAreNeverReusedWhileTheFileIsOpen) {
    auto w = db_->GetSubTaskDB("T1");
    w->ResetTaskIndex();
    EXPECT_EQ(w->AllocateNextIndex(), 1);  // empty table
    for (int i : {2, 3})
        ASSERT_TRUE(w->AddSubTaskItem("PUT", ("/f" + std::to_string(i)).c_str(), nullptr, nullptr,
                                      i == 2 ? w->AllocateNextIndex() : w->AllocateNextIndex(), 0,
                                      true, false, 0));
    ASSERT_TRUE(w->DelSubTaskItem(3, true));
    EXPECT_EQ(w->AllocateNextIndex(), 4);  // 3 was handed out already
    w->ResetTaskIndex();
    EXPECT_EQ(w->AllocateNextIndex(), 3);  // highest stored index is 2
}

const char* ErrorText(unsigned int code) {
    return code == 2027 ? "year error" : "other";
}

TEST_F(SubTaskFiles, ListingShowsFailedRowsWithTheirMessage) {
    VTTSHooks hooks{};
    hooks.errorMessage = &ErrorText;
    VTTS_SetHooks(&hooks);
    auto w = db_->GetSubTaskDB("T1");
    ASSERT_TRUE(w->AddSubTaskItem("PUT", "/a", "/local/a", nullptr, 1, 0, true, false, 0));
    ASSERT_TRUE(w->AddSubTaskItem("DELETE", "/b", nullptr, nullptr, 2, 0, true, false, 0));
    ASSERT_TRUE(w->AddSubTaskItem("MKCOL", "/c", nullptr, "detail", 3, 0, true, false, 0));
    ASSERT_TRUE(w->AddSubTaskItem("MKCOL", "/d", nullptr, nullptr, 4, 0, true, false, 0));
    ASSERT_TRUE(w->SetSubTaskItemState(1, VTTS_SUB_FAILED, true));
    ASSERT_TRUE(w->SetSubTaskItemState(3, VTTS_SUB_PARKED, true));
    char* text = w->EnumSubTasks(VTTS_SUB_FAILED, VTTS_SUB_PARKED);
    ASSERT_NE(text, nullptr);
    // The message number is read from the start of the row's last-change stamp (a year here).
    EXPECT_STREQ(text, "1\tPUT\t/a\t/local/a\t*\n3\tMKCOL\t/c\t*\tyear error\n");
    VTMem_Free(text);

    auto stats = w->Stats();
    EXPECT_EQ(stats.failed, 2);
    EXPECT_EQ(stats.pending, 2);
}

TEST_F(SubTaskFiles, ClosedTaskAnswersNothingAndLosesItsFile) {
    auto w = db_->GetSubTaskDB("T1");
    ASSERT_TRUE(w->AddSubTaskItem("PUT", "/a", nullptr, nullptr, 1, 0, true, false, 0));
    std::string file = Folder() + "/T1.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(db_->CloseTask("t1", true), 1);  // ids compare without regard to case
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(w->GetPendingTaskCount(0), 0);
    EXPECT_FALSE(w->HasSubTasks());
    vt::sched::SubTaskRow row;
    EXPECT_EQ(w->GetNextSubTaskItem(&row), VTTS_E_NO_MORE);
    EXPECT_FALSE(w->AddSubTaskItem("PUT", "/b", nullptr, nullptr, 2, 0, true, false, 0));
    // A file whose task was never opened in this process is removed as well.
    {
        SubTaskDB other(Folder());
        other.GetSubTaskDB("T2");
    }
    ASSERT_TRUE(std::filesystem::exists(Folder() + "/T2.db"));
    EXPECT_EQ(db_->CloseTask("T2", true), 1);
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/T2.db"));
}

}  // namespace
}  // namespace vt::test
