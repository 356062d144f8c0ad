// zandrel over many small files against cat over the same files.
//
// Usage: bench_zandrel [files [folder]]
// Writes `files` (10000 by default) LAS 1.2 files of format 1 with 20 points each into a fresh
// folder under `folder` (else $TMPDIR, else /tmp), warms the page cache with one cat, then times
// in alternation cat, `zandrel info`, `zandrel verify` and `zandrel verify --json` on all of them
// (output to /dev/null, --quiet), five times each. Prints the medians, each against cat, and the
// peak resident memory of each zandrel run. The folder is deleted at the end.
#include "Zandrel_LiDAR.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Timing {
    double seconds;
    long max_rss_kib;
};

// Runs argv with standard output on /dev/null; its wall time and peak resident memory.
Timing run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

std::vector<unsigned char> small_file() {
    LAS12Header h;
    initialize_header12(&h);
    h.PointDataFormatID = 1;
    h.PointDataRecordLength = 28;
    h.NumberOfPointReturns = 20;
    h.NumberOfPointsByReturn[0] = 20;
    std::vector<unsigned char> out(sizeof h + 20 * 28, 0);
    for (int i = 0; i < 20; ++i) {
        LAS12fm1 p{};
        p.X = i;
        p.bitfield = 1;
        std::memcpy(&out[sizeof h + i * 28], &p, 28);
    }
    h.MinX = h.XOffset;
    h.MaxX = 19 * h.XScaleFactor + h.XOffset;
    h.MinY = h.MaxY = h.YOffset;
    h.MinZ = h.MaxZ = h.ZOffset;
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) + "/zbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const auto bytes = small_file();
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back((dir / ("tile_" + std::to_string(i) + ".las")).string());
        std::FILE* f = std::fopen(files.back().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    auto command = [&](std::vector<std::string> head) {
        head.insert(head.end(), files.begin(), files.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {"cat", command({"cat"})},
        {"zandrel info", command({ZANDREL_PATH, "info", "--quiet"})},
        {"zandrel verify", command({ZANDREL_PATH, "verify", "--quiet"})},
        {"zandrel verify --json", command({ZANDREL_PATH, "verify", "--json", "--quiet"})},
        {"zandrel verify -j 1", command({ZANDREL_PATH, "verify", "--quiet", "-j", "1"})},
    };
    run(cases[0].args);
    std::vector<std::vector<Timing>> timings(cases.size());
    for (int rep = 0; rep < 5; ++rep) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            timings[c].push_back(run(cases[c].args));
        }
    }
    std::printf("%d files of %zu bytes\n", count, bytes.size());
    double cat_median = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        auto& t = timings[c];
        std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
        const Timing median = t[t.size() / 2];
        long rss = 0;
        for (const Timing& x : t) {
            rss = std::max(rss, x.max_rss_kib);
        }
        if (c == 0) {
            cat_median = median.seconds;
        }
        std::printf("%-24s median %8.3f s  x%5.2f of cat  peak RSS %6.1f MiB\n", cases[c].name,
                    median.seconds, median.seconds / cat_median, rss / 1024.0);
    }
    fs::remove_all(dir);
    return 0;
}
