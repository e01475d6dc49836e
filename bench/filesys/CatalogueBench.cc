// Reading a folder of 10,000 rows back from the catalogue, against a bare SQLite query that
// reads the same rows and columns.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/filesys/FileMgr.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/TempDir.h"

namespace {

constexpr int kRows = 10000;
constexpr const char* kUser = "bench";

// Builds, once, a catalogue holding kRows files in the folder /big, inserted in one transaction
// while the catalogue lock is held.
struct Catalogue {
    vt::test::TempDir home;
    std::unique_ptr<FileMgr> mgr;
    std::string dbPath;

    Catalogue() {
        // HOME must be set before initialisation, because dbPath below assumes the database sits
        // under this throwaway home.
        setenv("HOME", home.path().c_str(), 1);
        VTSystemInfo_Initialize(kUser);
        VTSettings_Initialize();
        mgr = std::make_unique<FileMgr>();
        // Without a working catalogue neither benchmark can run, so set-up failure aborts.
        if (!mgr->Initialize()) abort();
        mgr->LockCatalogue();
        mgr->BeginTrans();
        for (int i = 0; i < kRows; ++i) {
            std::string path = "/big/file" + std::to_string(i) + ".dat";
            mgr->InsertFileItem(path.c_str(), 0, 1, 0, 0, 0, 0x80000000, i);
        }
        mgr->EndTrans();
        mgr->UnlockCatalogue();
        dbPath = home.path() + "/vantrell/" + kUser + "/filesys/v20_filesys.db";
    }
};

// The function-local static is built on first use and shared by both benchmarks. Each benchmark
// calls this before its timing loop, so the inserts are never timed.
Catalogue& Shared() {
    static Catalogue catalogue;
    return catalogue;
}

void BM_FileMgrListDir(benchmark::State& state) {
    FileMgr* mgr = Shared().mgr.get();
    for (auto _ : state) {
        uint64_t count = 0;
        // ListDir hands back one buffer of rows, freed with VTMem_Free on every iteration, so the
        // allocation counts in the timing.
        _CLOUDFILEINFO* rows = mgr->ListDir("/big", &count);
        if (count != kRows) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
        VTMem_Free(rows);
    }
}
BENCHMARK(BM_FileMgrListDir)->Unit(benchmark::kMillisecond);

void BM_BareSqliteRead(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(Shared().dbPath.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size = 10000;", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // The statement is prepared once and only reset in the loop. The bound container value "/big/"
    // carries a trailing slash, unlike the folder passed to ListDir.
    sqlite3_prepare_v2(db, "Select *  from FileSysFiles where Container=?", -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, "/big/", -1, SQLITE_STATIC);
        int rows = 0;
        uint64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            // Column 0 is read as text and every other column is summed as an integer, so each
            // value is fetched; DoNotOptimize on the sum keeps the reads from being dropped.
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
            for (int c = 1; c < sqlite3_column_count(stmt); ++c) {
                sum += static_cast<uint64_t>(sqlite3_column_int64(stmt, c));
            }
        }
        if (rows != kRows) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_BareSqliteRead)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
