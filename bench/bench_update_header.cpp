// Header rebuild against a plain sequential read of the same file.
//
// Usage: bench_update_header [folder [MiB]]
// Writes one LAS 1.2 file per point record layout (format 1 first) of the given size (1024 MiB
// by default) into a fresh folder under `folder` (else $TMPDIR, else /tmp), one file at a time,
// warms the page cache with one read, then times in alternation a read() of the whole file in
// 1 MiB blocks and update_header on it. Prints the medians, their ratio and the peak resident
// memory of the process. Every file and the folder are deleted at the end.
#include "Zandrel_LiDAR.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kRepetitions = 7;

struct Layout {
    uint8_t format;
    uint16_t length;
};
constexpr Layout kLayouts[] = {{1, 28}, {0, 20}, {2, 26}, {3, 34}};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A LAS 1.2 file of `records` records of the layout with varied coordinates and return numbers.
bool generate(const std::string& path, const Layout& layout, uint64_t records) {
    LAS12Header h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.LASF, "LASF", 4);
    h.VersionMajor = 1;
    h.VersionMinor = 2;
    h.HeaderSize = sizeof h;
    h.OffsetToData = sizeof h;
    h.PointDataFormatID = layout.format;
    h.PointDataRecordLength = layout.length;
    h.XScaleFactor = h.YScaleFactor = h.ZScaleFactor = 0.01;
    h.XOffset = 500000.0;
    h.YOffset = 4000000.0;

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    std::vector<unsigned char> block(kMiB / layout.length * layout.length);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (uint64_t left = records; ok && left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, block.size() / layout.length);
        for (uint64_t i = 0; i < n; ++i) {
            unsigned char* p = block.data() + i * layout.length;
            const uint64_t r = next_random(state);
            const int32_t xyz[3] = {static_cast<int32_t>(r & 0xFFFFFF),
                                    static_cast<int32_t>((r >> 24) & 0xFFFFFF),
                                    static_cast<int32_t>((r >> 48) & 0xFFFF) - 20000};
            std::memcpy(p, xyz, sizeof xyz);
            std::memset(p + 12, 0x5A, layout.length - 12u);
            p[14] = static_cast<unsigned char>(r >> 61) | 0x08u; // return number 0 to 7
        }
        const std::size_t bytes = n * layout.length;
        ok = write(fd, block.data(), bytes) == static_cast<ssize_t>(bytes);
        left -= n;
    }
    // The data goes to the disk now, so that the timed runs sync only their header block.
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

// A plain sequential read of the whole file in 1 MiB blocks; the number of bytes read.
uint64_t plain_read(const std::string& path) {
    static std::vector<unsigned char> block(kMiB);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    uint64_t total = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) {
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    return total;
}

uint32_t header_count(const std::string& path) {
    LAS12Header h{};
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        if (std::fread(&h, sizeof h, 1, f) != 1) {
            h.NumberOfPointReturns = 0;
        }
        std::fclose(f);
    }
    return h.NumberOfPointReturns;
}

} // namespace

int main(int argc, char** argv) {
    std::string parent = "/tmp";
    if (argc > 1) {
        parent = argv[1];
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        parent = tmp;
    }
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::string folder = parent + "/bench-update-header-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::printf("cannot make a folder under %s\n", parent.c_str());
        return 1;
    }

    std::printf("file size %" PRIu64 " MiB, medians of %d runs, page cache warm\n", mib,
                kRepetitions);
    std::printf("%-7s %10s %12s %12s %7s\n", "format", "records", "read (s)", "update (s)",
                "ratio");
    int status = 0;
    for (const Layout& layout : kLayouts) {
        const std::string path = folder + "/format" + std::to_string(layout.format) + ".las";
        const uint64_t records = mib * kMiB / layout.length;
        struct statvfs fs {};
        if (statvfs(folder.c_str(), &fs) != 0 ||
            static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < (mib + 512) * kMiB) {
            std::printf("not enough free disk in %s for a %" PRIu64 " MiB file\n", folder.c_str(),
                        mib);
            status = 1;
            break;
        }
        if (!generate(path, layout, records)) {
            std::printf("cannot write %s\n", path.c_str());
            unlink(path.c_str());
            status = 1;
            break;
        }
        plain_read(path); // warms the page cache
        std::vector<double> read_times, update_times;
        for (int i = 0; i < kRepetitions; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (plain_read(path) == 0) {
                status = 1;
            }
            read_times.push_back(seconds_since(start));

            start = std::chrono::steady_clock::now();
            update_header(path.c_str());
            update_times.push_back(seconds_since(start));
            std::printf("\r%*s\r", 120, ""); // clears the completion line
        }
        if (header_count(path) != static_cast<uint32_t>(records)) {
            std::printf("format %u: the header does not hold the record count\n", layout.format);
            status = 1;
        }
        const double r = median(read_times);
        const double u = median(update_times);
        std::printf("%-7u %10" PRIu64 " %12.4f %12.4f %7.3f\n", layout.format, records, r, u,
                    u / r);
        std::fflush(stdout);
        unlink(path.c_str());
    }
    rmdir(folder.c_str());

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory %.2f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return status;
}
