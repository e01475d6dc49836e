// The shared SQLite layer: how files are opened (private to the user), transactions that nest
// by joining, and the removal of a file with its companions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/db/SqliteUtil.h"
#include "support/TempDir.h"

namespace vt::db {
namespace {

class SqliteUtilTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_ / "store.db"; }

    // Rows of table t as another connection sees them; -1 when the read fails.
    int64_t Count() const {
        Db other = OpenDb(Path());
        Stmt s = Prepare(other.get(), "SELECT COUNT(*) FROM t");
        if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
        return sqlite3_column_int64(s.get(), 0);
    }

    vt::test::TempDir dir_;
};

int64_t PragmaNumber(sqlite3* db, const char* sql) {
    Stmt s = Prepare(db, sql);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(s.get(), 0);
}

TEST_F(SqliteUtilTest, OpensWithTheLogAndKeepsAnOlderFilesRows) {
    // A file written in the old rollback-journal mode.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &old), SQLITE_OK);
    ASSERT_TRUE(Exec(old, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"));
    sqlite3_close(old);

    Db db = OpenDb(Path());
    ASSERT_TRUE(db);
    EXPECT_EQ(JournalMode(db.get()), "wal");
    EXPECT_EQ(PragmaNumber(db.get(), "PRAGMA synchronous;"), 1);  // NORMAL
    Stmt s = Prepare(db.get(), "SELECT v FROM t");
    ASSERT_TRUE(s);
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    EXPECT_EQ(ColumnString(s.get(), 0), "kept");

    // A folder where the file belongs cannot be opened.
    std::filesystem::create_directories(dir_ / "folder.db");
    EXPECT_FALSE(OpenDb(dir_ / "folder.db"));
}

TEST_F(SqliteUtilTest, InnerTransactionsJoinAndOnlyTheOutermostEndCommits) {
    Db db = OpenDb(Path());
    ASSERT_TRUE(Exec(db.get(), "CREATE TABLE t(v INTEGER);"));
    NestedTrans trans;
    ASSERT_TRUE(trans.Begin(db.get()));
    ASSERT_TRUE(trans.Begin(db.get()));
    ASSERT_TRUE(Exec(db.get(), "INSERT INTO t VALUES(1);"));
    EXPECT_TRUE(trans.End(db.get()));
    EXPECT_EQ(trans.Depth(), 1);
    EXPECT_EQ(Count(), 0);  // the inner end committed nothing
    ASSERT_TRUE(Exec(db.get(), "INSERT INTO t VALUES(2);"));
    EXPECT_TRUE(trans.End(db.get()));
    EXPECT_EQ(Count(), 2);
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
    // An end without a begin changes nothing.
    EXPECT_TRUE(trans.End(db.get()));
    EXPECT_EQ(trans.Depth(), 0);
}

TEST_F(SqliteUtilTest, AFailedCommitIsRolledBackAndReported) {
    Db db = OpenDb(Path());
    // A deferred foreign key is checked only at the commit, which then fails.
    ASSERT_TRUE(Exec(db.get(),
                     "PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE t(v INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    NestedTrans trans;
    ASSERT_TRUE(trans.Begin(db.get()));
    ASSERT_TRUE(Exec(db.get(), "INSERT INTO t VALUES(7);"));
    EXPECT_FALSE(trans.End(db.get()));
    // Not left inside a transaction that nobody would end: later work commits on its own.
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
    EXPECT_EQ(Count(), 0);
    ASSERT_TRUE(trans.Begin(db.get()));
    ASSERT_TRUE(Exec(db.get(), "INSERT INTO p VALUES(7); INSERT INTO t VALUES(7);"));
    EXPECT_TRUE(trans.End(db.get()));
    EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteUtilTest, RemovedFileTakesItsLogAlong) {
    Db db = OpenDb(Path());
    ASSERT_TRUE(Exec(db.get(), "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1);"));
    ASSERT_TRUE(std::filesystem::exists(Path() + "-wal"));
    // Removed while a connection still has it open, as a deleted task's file can be.
    EXPECT_TRUE(RemoveDbFiles(Path()));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(std::filesystem::exists(Path() + suffix)) << suffix;
    db.reset();
    // A new file of the same name starts empty.
    Db fresh = OpenDb(Path());
    EXPECT_FALSE(Prepare(fresh.get(), "SELECT * FROM t"));
    EXPECT_TRUE(RemoveDbFiles(dir_ / "never-created.db"));
}

// Commits past the log limit are copied into the database by the background thread; closing the
// store afterwards stops that thread's connection, so the files can go.
TEST_F(SqliteUtilTest, LongLogIsCopiedBackInTheBackground) {
    Db db = OpenDb(Path());
    ASSERT_TRUE(Exec(db.get(), "CREATE TABLE t(v BLOB);"));
    Stmt insert = Prepare(db.get(), "INSERT INTO t VALUES(zeroblob(3000))");
    constexpr int kWaitSteps = 200;
    constexpr int kStepMs = 50;
    // Twice: the second time the thread is asleep and has to be woken.
    uintmax_t before = std::filesystem::file_size(Path());
    for (int round = 0; round < 2; ++round) {
        // Two or three log pages per commit: past the point where a copy is asked for, and even
        // both rounds together below the limit at which the committing connection would copy.
        for (int i = 0; i < kCheckpointPages / 2; ++i) {
            ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
            sqlite3_reset(insert.get());
        }
        for (int i = 0; i < kWaitSteps && std::filesystem::file_size(Path()) == before; ++i) {
            usleep(kStepMs * 1000);
        }
        ASSERT_GT(std::filesystem::file_size(Path()), before) << "round " << round;
        before = std::filesystem::file_size(Path());
    }
    insert.reset();
    db.reset();
    EXPECT_TRUE(RemoveDbFiles(Path()));
    EXPECT_EQ(Count(), -1);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Under a umask that lets everyone read, the file, its log and its shared index (made by SQLite
// later, from the file's mode) are the user's alone; so are those an older client left open.
// A store opened without OpenDb (its own journal mode) is made private the same way.
TEST_F(SqliteUtilTest, FilesAndTheirCompanionsArePrivate) {
    const mode_t oldMask = umask(0);
    {
        Db db = OpenDb(Path());
        ASSERT_TRUE(Exec(db.get(), "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a');"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(ModeOf(Path() + suffix), 0600u) << suffix;
        }
    }

    // An older client's files, open to all, with a live log and shared index beside them.
    const std::string old = dir_ / "old.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
    ASSERT_TRUE(Exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES(1);"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(ModeOf(old + suffix), 0644u) << "fixture " << suffix;
    }
    Db reopened = OpenDb(old);
    ASSERT_TRUE(reopened);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(ModeOf(old + suffix), 0600u) << suffix;
    }
    sqlite3_close(raw);

    // Rollback journal, as a store with its own connection keeps it.
    const std::string own = dir_ / "own.db";
    EXPECT_TRUE(MakeDbFilePrivate(own));
    ASSERT_EQ(sqlite3_open(own.c_str(), &raw), SQLITE_OK);
    ASSERT_TRUE(Exec(raw, "CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES(1);"));
    EXPECT_EQ(ModeOf(own + "-journal"), 0600u);
    EXPECT_EQ(ModeOf(own), 0600u);
    Exec(raw, "COMMIT;");
    sqlite3_close(raw);

    // Links are not followed: the mode of what they point at is not the store's to change.
    const std::string outside = dir_ / "outside.txt";
    { std::ofstream(outside) << "x"; }
    chmod(outside.c_str(), 0644);
    std::filesystem::create_symlink(outside, dir_ / "link.db");
    EXPECT_FALSE(MakeDbFilePrivate(dir_ / "link.db"));
    EXPECT_EQ(ModeOf(outside), 0644u);
    umask(oldMask);
}

}  // namespace
}  // namespace vt::db
