// Uploads and downloads a large body over loopback through WOSHttpSyncedConnection and, against
// the same server in the same run, with the curl command-line tool. Prints both throughputs, their
// ratio and the peak resident memory of this (client) process, which must stay under 64 MiB.
//
//   http_bench [MiB]      (default 1024)
//
// The server runs in a child process so that the memory figure is the client's alone.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/http/WOSHttpSyncedConnection.h"

namespace {

// 1 << 20 is 1048576 bytes.
constexpr size_t kMiB = 1 << 20;
constexpr size_t kPiece = 4 * kMiB;  // what the client hands over per Send / asks per Read
// Compared with ru_maxrss, which Linux reports in KiB: 65536 KiB is 64 MiB.
constexpr long kPeakRssLimitKiB = 64 * 1024;
// The ratio is curl's seconds over the connection's, so 0.9 lets the connection take about 11%
// longer (1 / 0.9 is about 1.11).
constexpr double kRatioGoal = 0.9;

// Serves GET /download (the given size, by content length) and PUT /upload (answers the count).
// The chosen port is written to `portPipe`.
[[noreturn]] void RunServer(int portPipe, size_t size) {
    httplib::Server server;
    // Static so the capture-less content provider can reach it; each call writes at most one 1 MiB
    // block, so a 1024 MiB body takes at least 1024 calls.
    static std::vector<char> block(kMiB, 'v');
    server.Get("/download", [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            size, "application/octet-stream", [](size_t, size_t length, httplib::DataSink& sink) {
                return sink.write(block.data(), std::min(length, block.size()));
            });
    });
    server.Put("/upload", [](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        size_t count = 0;
        // Counts the body without keeping it, so the server holds no copy; the decimal count is
        // what UploadWithConnection checks.
        reader([&](const char*, size_t n) {
            count += n;
            return true;
        });
        res.set_content(std::to_string(count), "text/plain");
    });
    // Binds to a free loopback port; the parent learns it only through the pipe, and
    // listen_after_bind blocks until main's SIGTERM.
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
    close(portPipe);
    server.listen_after_bind();
    // _exit leaves the parent's static destructors and atexit handlers unrun in the child.
    _exit(0);
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for one upload through the connection; negative on failure.
double UploadWithConnection(int port, size_t size) {
    // The piece is filled before timing starts, so only creating the connection and the transfer
    // are measured.
    std::vector<unsigned char> piece(kPiece, 'u');
    auto start = std::chrono::steady_clock::now();
    WOSHttpSyncedConnectionInterface* c = WOSHttpCreateHttpSyncedConnectionEx();
    bool ok = c->Open("127.0.0.1", static_cast<unsigned long>(port), "PUT", "/upload", 0) == 1;
    c->SetContentLength(size);
    // The last piece is the remainder: for 10 MiB the sends are 4, 4 and 2 MiB.
    for (size_t sent = 0; ok && sent < size; sent += kPiece) {
        ok = c->Send(piece.data(), std::min(kPiece, size - sent)) == 1;
    }
    ok = ok && c->GetResponse() == 1 && c->GetStatusCode() == 200;
    unsigned long n = 0;
    unsigned char* reply = ok ? c->ReadAll(&n) : nullptr;
    // The reply is read as a C string, e.g. "1073741824", and must equal the bytes sent.
    ok = reply != nullptr && std::stoull(reinterpret_cast<char*>(reply)) == size;
    VTMem_Free(reply);
    c->Close();
    WOSHttpDestroyHttpSyncedConnection(c);
    return ok ? Seconds(start) : -1;
}

double DownloadWithConnection(int port, size_t size) {
    std::vector<unsigned char> piece(kPiece);
    auto start = std::chrono::steady_clock::now();
    WOSHttpSyncedConnectionInterface* c = WOSHttpCreateHttpSyncedConnectionEx();
    // The GET is sent with an empty body before the response is awaited.
    bool ok = c->Open("127.0.0.1", static_cast<unsigned long>(port), "GET", "/download", 0) == 1 &&
              c->Send(nullptr, 0) == 1 && c->GetResponse() == 1 && c->GetStatusCode() == 200;
    size_t total = 0;
    // got starts at 1 so the first Read happens; the loop ends when a Read yields 0 bytes, and
    // that 0 adds nothing to total.
    for (unsigned long got = 1; ok && got != 0; total += got) {
        ok = c->Read(piece.data(), piece.size(), &got) == 1;
    }
    c->Close();
    WOSHttpDestroyHttpSyncedConnection(c);
    return ok && total == size ? Seconds(start) : -1;
}

double RunCurl(const std::string& args) {
    auto start = std::chrono::steady_clock::now();
    // --noproxy '*' keeps proxy settings from rerouting loopback; -f turns HTTP errors into a
    // nonzero exit; the timing includes starting the shell and curl.
    std::string cmd = "curl -sS -f --noproxy '*' " + args;
    return system(cmd.c_str()) == 0 ? Seconds(start) : -1;
}

void Report(const char* what, size_t size, double ours, double curl) {
    double mib = static_cast<double>(size) / kMiB;
    // A ratio of 0 marks that one side failed.
    double ratio = ours > 0 && curl > 0 ? curl / ours : 0;
    printf("%-8s connection %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f %s\n", what,
           ours > 0 ? mib / ours : 0.0, curl > 0 ? mib / curl : 0.0, ratio,
           ratio >= kRatioGoal ? "(goal met)" : "(below the 0.9 goal)");
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        RunServer(fds[1], size);
    }
    close(fds[1]);
    int port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
    close(fds[0]);

    // ftruncate gives a file of `size` zero bytes with none written, which curl uploads; if this
    // fails the curl upload is reported as failed.
    char sparse[] = "/tmp/vt-http-bench-XXXXXX";
    int fd = mkstemp(sparse);
    bool fileOk = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) close(fd);

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    double upOurs = UploadWithConnection(port, size);
    double upCurl =
        fileOk
            ? RunCurl("-o /dev/null -H Expect: -T " + std::string(sparse) + " " + base + "/upload")
            : -1;
    double downOurs = DownloadWithConnection(port, size);
    double downCurl = RunCurl("-o /dev/null " + base + "/download");
    unlink(sparse);

    rusage usage{};
    // RUSAGE_SELF covers this process only, not the server child or the curl processes, and is
    // read before the child is stopped.
    getrusage(RUSAGE_SELF, &usage);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);

    printf("body %zu MiB over loopback\n", size / kMiB);
    Report("upload", size, upOurs, upCurl);
    Report("download", size, downOurs, downCurl);
    printf("peak RSS of the client process: %.1f MiB (limit 64 MiB)\n", usage.ru_maxrss / 1024.0);

    // Only the connection's transfers and the memory limit decide the exit status; curl failures
    // and the ratio goal do not.
    bool ok = upOurs > 0 && downOurs > 0 && usage.ru_maxrss < kPeakRssLimitKiB;
    if (!ok) printf("FAILED: a transfer failed or memory exceeded the limit\n");
    return ok ? 0 : 1;
}
