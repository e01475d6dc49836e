// Listing a folder of 10,000 files from the dev service: the first time, again unchanged, and
// the same pages fetched with plain libcurl; then reading the folder back from the catalogue.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/FileMgr.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

namespace {

// BM_CatalogueListDir flags an error unless the catalogue returns exactly this many rows.
constexpr int kFiles = 10000;
constexpr const char* kFolder = "/big";
constexpr unsigned int kTimeOutSec = 120;

// Built once by Shared, on first use, and shared by every benchmark, so what one leaves in the
// catalogue is what the next one finds.
struct Setup {
    vt::test::TempDir home;
    std::unique_ptr<vt::test::DevCloud> cloud;
    std::unique_ptr<FileMgr> mgr;
    std::unique_ptr<ZOZEvizo> client;
    // Every listing page request the client made, to be replayed with libcurl.
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    // Stays false if any step of set-up fails; each benchmark then skips with an error instead of
    // running.
    bool ok = false;

    Setup() {
        setenv("HOME", home.path().c_str(), 1);
        VTSystemInfo_Initialize("bench");
        VTSettings_Initialize();
        mgr = std::make_unique<FileMgr>();
        cloud = std::make_unique<vt::test::DevCloud>();
        if (!cloud->ok() || !mgr->Initialize()) return;
        client = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client.get();
        if (client->LoginToVantrellCloud(cloud->baseUrl().c_str(), "demo", "demo") != 0) return;
        if (!cloud->Act("demo", "mkdir", kFolder).value("ok", false)) return;
        for (int i = 0; i < kFiles; ++i) {
            std::string path = std::string(kFolder) + "/file" + std::to_string(i) + ".dat";
            if (!cloud->PutFile("demo", path, "x")) return;
        }
        // Cleared after the uploads, so RequestsTo sees only the page requests of the listing that
        // follows.
        cloud->ClearRequests();
        if (client->ListDir(kFolder, kTimeOutSec) != 0) return;
        for (const auto& r : cloud->RequestsTo("jsondir/altpath")) {
            std::vector<std::string> headers;
            // Headers are stored as "name: value" lines, the form Http takes when replaying.
            for (const auto& [name, value] : r["headers"].items()) {
                headers.push_back(name + ": " + value.get<std::string>());
            }
            pages.emplace_back(r["target"].get<std::string>(), headers);
        }
        ok = !pages.empty();
    }

    // Forgets the folder's content, as before its first listing.
    void ForgetFolder() {
        // Deletes each catalogue row of the folder under the catalogue lock in one transaction;
        // the row array is released with VTMem_Free.
        uint64_t count = 0;
        _CLOUDFILEINFO* rows = mgr->ListDir(kFolder, &count);
        mgr->LockCatalogue();
        mgr->BeginTrans();
        for (uint64_t i = 0; i < count; ++i) {
            std::string path = std::string(kFolder) + "/" + rows[i].name;
            mgr->DeleteItem(path.c_str(), 0);
        }
        mgr->EndTrans();
        mgr->UnlockCatalogue();
        VTMem_Free(rows);
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_ListFirstTime(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("dev service set-up failed");
    for (auto _ : state) {
        // Emptying the folder is left out of the timing, so only the full relisting is measured.
        state.PauseTiming();
        s.ForgetFolder();
        state.ResumeTiming();
        if (s.client->ListDir(kFolder, kTimeOutSec) != 0) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListFirstTime)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListUnchanged(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("dev service set-up failed");
    for (auto _ : state) {
        // Runs against a catalogue that already holds all 10,000 rows, with nothing changed on the
        // service.
        if (s.client->ListDir(kFolder, kTimeOutSec) != 0) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListUnchanged)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CurlSamePages(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("dev service set-up failed");
    for (auto _ : state) {
        for (const auto& [target, headers] : s.pages) {
            // Replays each recorded page request with the same headers; a non-200 status or an
            // empty body marks the benchmark as failed.
            auto r = s.cloud->Http("GET", target, headers);
            if (r.status != 200 || r.body.empty()) state.SkipWithError("page fetch failed");
            benchmark::DoNotOptimize(r.body.data());
        }
    }
}
BENCHMARK(BM_CurlSamePages)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CatalogueListDir(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("dev service set-up failed");
    for (auto _ : state) {
        uint64_t count = 0;
        // Reads only the local catalogue, with no request to the service.
        _CLOUDFILEINFO* rows = s.mgr->ListDir(kFolder, &count);
        if (count != kFiles) state.SkipWithError("wrong row count");
        VTMem_Free(rows);
    }
}
BENCHMARK(BM_CatalogueListDir)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
