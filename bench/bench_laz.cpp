// The LAZ decoder's speed and memory: the recount of the two bench files (pointwise format 1,
// layered format 6) on one thread and on two, against baselines measured in the same run (the
// full decode of the same file by this decoder, and a plain read() of the file in 1 MiB blocks),
// as medians of several runs on a warm page cache; then the recount of 100,000 pointwise chunks
// of one point each without a chunk table, against the same chunks with their table; then the
// peak resident memory of a process that recounts each file of the bench and data folders.
//
//   bench_laz [bench folder] [data folder] [runs] [folder to keep the one-point chunk files in]
#include "laz_encoder.hpp"
#include "laz_reader.hpp"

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

namespace fs = std::filesystem;
namespace laz = zandrel::laz;
using zandrel::os::Handle;

namespace {

// The opened file with what the decoder needs from its header: the handle it reads through, the
// facts taken from fixed header offsets, the description from read_description, and the header's
// point count that recount and decode compare their totals against.
struct LazFile {
    Handle handle;
    laz::DataFacts facts;
    laz::Description description;
    uint64_t points = 0;
};

// Copies sizeof(T) bytes from h + at with memcpy, so a field at an odd offset, such as the
// uint16_t at 105, is read without an unaligned access; the value keeps the host's byte order.
template <typename T> T field(const unsigned char* h, std::size_t at) {
    T v;
    std::memcpy(&v, h + at, sizeof v);
    return v;
}

// Fills f from the LAS header at its byte offsets. It is true only when the handle opens, its size
// is known, at least 227 bytes are read and read_description reports no fault.
bool open_laz(const std::string& path, LazFile& f) {
    f.handle = Handle::open(path.c_str(), Handle::Mode::read);
    zandrel::os::FileInfo info;
    // Sized for a 375-byte LAS 1.4 header and zeroed, so when only the 227 bytes of an older
    // header are read, fields past them read as zero.
    unsigned char h[375] = {};
    if (!f.handle.valid() || !f.handle.info(info) || f.handle.read_at(h, sizeof h, 0) < 227) {
        return false;
    }
    const unsigned minor = h[25];
    f.facts.offset_to_data = field<uint32_t>(h, 96);
    f.facts.file_size = info.size;
    // Minor version 4 keeps a 64-bit count at 247; any other minor version uses the 32-bit count
    // at 107.
    f.facts.point_count = minor == 4 ? field<uint64_t>(h, 247) : field<uint32_t>(h, 107);
    // The evlrs flag is set only for minor version 4 with a record number at 243 above zero.
    f.facts.evlrs = minor == 4 && field<uint32_t>(h, 243) > 0;
    f.facts.evlr_start = field<uint64_t>(h, 235);
    f.facts.point_format = h[104];
    f.facts.record_length = field<uint16_t>(h, 105);
    f.points = f.facts.point_count;
    return laz::read_description(f.handle, field<uint16_t>(h, 94), field<uint32_t>(h, 100),
                                 f.facts.offset_to_data, info.size,
                                 f.description) == laz::Fault::none;
}

double seconds_of(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls run `runs` times and ends the process with status 1 on the first false. It returns the
// middle of the sorted times; an even count takes the upper one, so 4 runs give the third
// smallest.
template <class Run> double median_seconds(int runs, Run run) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "a run failed\n");
            std::exit(1);
        }
        t.push_back(seconds_of(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A recount passes only with no fault and a record total equal to the header's count, so a fast
// wrong answer stops the bench.
bool recount(LazFile& f, unsigned threads) {
    zandrel::ScanTotals totals;
    const laz::Report r = laz::recount(f.handle, f.facts, f.description, threads, totals);
    return r.fault == laz::Fault::none && totals.records == f.points;
}

bool decode(LazFile& f) {
    uint64_t records = 0;
    // The callback captures nothing; the counter reaches it through ctx, and each call adds its n.
    const laz::RecordSink sink{[](void* ctx, const unsigned char*, std::size_t n) {
                                   *static_cast<uint64_t*>(ctx) += n;
                                   return true;
                               },
                               &records};
    const laz::Report r = laz::decode_all(f.handle, f.facts, f.description, sink);
    return r.fault == laz::Fault::none && records == f.points;
}

// True only when the loop stops at end of file; a failed open or a read error (n below zero) gives
// false.
bool read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // Static, so the 1 MiB block is allocated once and reused by every call.
    static std::vector<unsigned char> block(std::size_t{1} << 20);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) {
    }
    ::close(fd);
    return n == 0;
}

// The first field of /proc/loadavg, the one-minute average, or -1 when the file cannot be opened
// or parsed.
double load_average() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(f);
    }
    return load;
}

// The peak resident memory, in MiB, of a child process that recounts `path` on two threads.
double peak_mib(const std::string& path) {
    const pid_t pid = fork();
    // Runs in the child only; _exit leaves without running exit handlers or flushing stdio buffers
    // copied from the parent.
    if (pid == 0) {
        LazFile f;
        if (!open_laz(path, f)) {
            _exit(2);
        }
        zandrel::ScanTotals totals;
        laz::recount(f.handle, f.facts, f.description, 2, totals);
        _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    // ru_maxrss from wait4 is the child's peak in KiB on Linux, so dividing by 1024 gives MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path bench = argc > 1 ? fs::path(argv[1]) : fs::path(LAZ_BENCH_DIR);
    const fs::path data = argc > 2 ? fs::path(argv[2]) : fs::path(LAZ_DATA_DIR);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    std::printf("load average at start: %.2f; medians of %d runs\n\n", load_average(), runs);
    std::printf("%-10s %12s %12s %12s %12s %9s %9s %9s %9s\n", "file", "recount/1", "recount/2",
                "decode", "read()", "Mpts/s", "/decode", "/read()", "2 vs 1");
    for (const char* name : {"scan1.laz", "scan6.laz"}) {
        const std::string path = (bench / name).string();
        LazFile f;
        if (!open_laz(path, f)) {
            std::fprintf(stderr, "cannot describe %s\n", path.c_str());
            return 1;
        }
        read_whole(path); // warm the page cache
        const double one = median_seconds(runs, [&] { return recount(f, 1); });
        const double two = median_seconds(runs, [&] { return recount(f, 2); });
        const double full = median_seconds(runs, [&] { return decode(f); });
        const double read = median_seconds(runs, [&] { return read_whole(path); });
        // Mpts/s is points over the one-thread median: 4,000,000 points in 0.5 s print 8.00. The
        // other columns divide medians, so /decode below 1 means the recount beat the full decode,
        // and 2 vs 1 below 1 means two threads helped.
        std::printf("%-10s %10.3f s %10.3f s %10.3f s %10.4f s %9.2f %9.2f %9.0f %9.2f\n", name,
                    one, two, full, read, static_cast<double>(f.points) / one / 1e6, one / full,
                    one / read, two / one);
    }
    std::printf("\nrecount/1 on one thread; /decode, /read() and 2 vs 1 are ratios of medians\n");

    double worst = 0;
    std::string worst_name;
    std::vector<fs::path> files;
    // A folder that does not exist is skipped; only .laz entries at its top level are taken.
    for (const fs::path& folder : {bench, data}) {
        if (fs::is_directory(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.path().extension() == ".laz") {
                    files.push_back(e.path());
                }
            }
        }
    }
    // Sorted so the files run in the same order each time. Among equal peaks the first name stays,
    // since only a strictly larger value replaces worst; with no files, worst stays 0 and the name
    // empty.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
        const double mib = peak_mib(p.string());
        if (mib > worst) {
            worst = mib;
            worst_name = p.filename().string();
        }
    }
    std::printf("peak resident memory of a recount on two threads, over %zu files: %.1f MiB (%s)\n",
                files.size(), worst, worst_name.c_str());

    // One-point chunks: written where the caller says (and kept), else in a temporary folder.
    const bool keep = argc > 4;
    const fs::path tiny = keep ? fs::path(argv[4])
                               : fs::temp_directory_path() /
                                     ("bench_laz-" + std::to_string(static_cast<long>(getpid())));
    fs::create_directories(tiny);
    constexpr uint32_t kTinyPoints = 100000;
    double tiny_seconds[2] = {};
    // The file with the table runs first and lands in tiny_seconds[0], the one without in [1], and
    // the printed ratio divides [1] by [0].
    for (const bool table : {true, false}) {
        const std::string path =
            (tiny / (table ? "chunks-with-table.laz" : "chunks-without-table.laz")).string();
        const std::vector<unsigned char> bytes = testsupport::one_point_chunks(kTinyPoints, table);
        // If the file cannot be opened, nothing is written; open_laz then fails and main returns
        // 1.
        if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
        LazFile f;
        if (!open_laz(path, f)) {
            std::fprintf(stderr, "cannot describe %s\n", path.c_str());
            return 1;
        }
        read_whole(path);
        tiny_seconds[table ? 0 : 1] = median_seconds(runs, [&] { return recount(f, 1); });
        if (!keep) {
            fs::remove(path);
        }
    }
    if (!keep) {
        // fs::remove deletes a directory only when it is empty, which holds once both chunk files
        // are removed.
        fs::remove(tiny);
    }
    // The size shown is kTinyPoints times 32 bytes in MiB: 100,000 × 32 / 1,048,576 ≈ 3.1.
    std::printf("\n%u pointwise chunks of one point (%.1f MiB), recount on one thread:\n"
                "  with the chunk table          %7.3f s\n"
                "  without (offset at itself)    %7.3f s   x %.2f of with the table\n",
                kTinyPoints, static_cast<double>(kTinyPoints) * 32 / (1 << 20), tiny_seconds[0],
                tiny_seconds[1], tiny_seconds[1] / tiny_seconds[0]);
    std::printf("load average at end: %.2f\n", load_average());
    return 0;
}
