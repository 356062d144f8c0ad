// zandrel against the plain tools that do the least the same job could: cat, head and read().
//
// Usage: bench_zandrel [files [MiB [folder]]]
// In a fresh folder under `folder` (else $TMPDIR, else /tmp):
//  1. `files` (10000 by default) LAS 1.2 files of format 1, 2047 bytes each (65 points). Times,
//     in alternation and with the page cache warm, `cat` of them all against `zandrel verify`
//     with one and two threads, `head -q -c 227` against `zandrel info --json`, and a shell loop
//     of Pelgrin over them against `zandrel verify`; prints medians, ratios and the peak resident
//     memory of each zandrel run.
//  2. One LAS 1.2 file of format 1 and one LAS 1.4 file of format 6, `MiB` (1024 by default)
//     each, tiles in scan lines that conform (a header that agrees with them, the returns of a
//     pulse at its time). Times a read() of the whole file in 1 MiB blocks against
//     zandrel_recount in this process and against `zandrel verify`, and `check`, `stats` and
//     `check --stats` with one worker and two, as processes, and prints the medians and ratios.
//     Then `check` of the format-1 tile with a time for each return, so that every pulse of
//     several returns breaks a rule (the rules read each block again).
//  3. The two LAZ files of the shared bench folder: `zandrel verify`, `check` and `stats` with
//     one worker and two, against a read() of the file and verify, with points a second and peak
//     memory.
//  4. `zandrel summary` against `zandrel info --json`: on the small files of 1; on as many
//     tiles of a delivery (the same file with a coordinate system, EPSG:32617, and header boxes
//     that tile a square), also with the GeoJSON tile index; and on ten times as many tiles whose
//     boxes overlap their eight neighbours, with the share of the overlap search (timed in this
//     process on the same boxes) and the peak memory against 64 MiB and 200 bytes a file.
//  5. `zandrel report` of the small files of 1 with their check results (`zandrel check --json`
//     of them, written once), and without them (its own quick checks), against `zandrel summary`
//     of the same files.
// Output of every command goes to /dev/null. Everything written is deleted at the end.
// With BENCH_ZANDREL_SECTION=5 in the environment, only the files of 1 are written and only
// section 5 is run (`bench_zandrel 10000 1` then takes seconds rather than minutes).
#include "Zandrel_LiDAR.h"
#include "overlaps.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Timing {
    double seconds;
    long max_rss_kib;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where GNU time writes the peak resident memory of a command it runs. The figure that wait4
// gives a forked child would include the pages of this process, which the child shares until it
// runs its program, so the commands whose memory is shown run under /usr/bin/time.
std::string rss_file;

// Runs argv with standard output on /dev/null; its wall time and, under /usr/bin/time, its peak
// resident memory (else 0).
Timing run(const std::vector<std::string>& command, bool measure_rss = false) {
    std::vector<std::string> args = command;
    measure_rss = measure_rss && access("/usr/bin/time", X_OK) == 0;
    if (measure_rss) {
        args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file});
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    long rss = 0;
    if (measure_rss) {
        // The figure is the last line (a status other than 0 is noted on a line before it).
        if (std::FILE* f = std::fopen(rss_file.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                rss = std::strtol(line, nullptr, 10);
            }
            std::fclose(f);
        }
    }
    return {seconds, rss};
}

// The peak resident memory of one more run of the command, in KiB (0 without /usr/bin/time).
long peak_rss(const std::vector<std::string>& args) {
    return run(args, true).max_rss_kib;
}

Timing median_of(std::vector<Timing> t) {
    std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    Timing m = t[t.size() / 2];
    for (const Timing& x : t) {
        m.max_rss_kib = std::max(m.max_rss_kib, x.max_rss_kib);
    }
    return m;
}

// Times the commands in alternation, `reps` times each, and returns their medians.
std::vector<Timing> alternate(const std::vector<std::function<Timing()>>& commands, int reps) {
    std::vector<std::vector<Timing>> t(commands.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            t[c].push_back(commands[c]());
        }
    }
    std::vector<Timing> out;
    for (auto& each : t) {
        out.push_back(median_of(each));
    }
    return out;
}

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A header block of `minor` with point format `format`, its record length and `records` in
// the counts; the bounds are left at zero (the benchmark measures the work, not the verdict).
std::vector<unsigned char> header(unsigned minor, unsigned format, uint16_t length,
                                  uint64_t records) {
    const std::size_t size = minor == 4 ? 375 : 227;
    std::vector<unsigned char> h(size, 0);
    LAS12Header base{}; // the template leaves the rest of its text fields as they are
    initialize_header12(&base);
    base.VersionMinor = static_cast<uint8_t>(minor);
    base.HeaderSize = static_cast<uint16_t>(size);
    base.OffsetToData = static_cast<uint32_t>(size);
    base.PointDataFormatID = static_cast<uint8_t>(format);
    base.PointDataRecordLength = length;
    base.NumberOfPointReturns = minor == 4 && format >= 6 ? 0 : static_cast<uint32_t>(records);
    base.XScaleFactor = base.YScaleFactor = base.ZScaleFactor = 0.01;
    base.FileCreationDay = 100;
    base.FileCreationYear = 2026;
    // Standard GPS times (bit 0) from LAS 1.2 on; the WKT bit (4) that formats 6-10 require.
    base.GlobalEncoding = static_cast<uint16_t>((minor >= 2 ? 1u : 0u) | (format >= 6 ? 16u : 0u));
    std::memcpy(h.data(), &base, sizeof base);
    if (minor == 4) {
        std::memcpy(&h[247], &records, sizeof records);
    }
    if (format >= 6) {
        // The coordinate system as a WKT record (record 2112 of LASF_Projection), which the
        // formats 6-10 require: a record header of 54 bytes (user id at 2, record id at 18,
        // length after the header at 20), then the text with its terminating zero.
        const std::string wkt =
            "PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS "
            "84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0."
            "0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_"
            "origin\",0],PARAMETER[\"central_meridian\",-81],PARAMETER[\"scale_factor\",0.9996],"
            "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\","
            "1],AUTHORITY[\"EPSG\",\"32617\"]]";
        std::vector<unsigned char> vlr(54 + wkt.size() + 1, 0);
        std::memcpy(&vlr[2], "LASF_Projection", 15);
        const uint16_t id = 2112, length = static_cast<uint16_t>(wkt.size() + 1);
        std::memcpy(&vlr[18], &id, 2);
        std::memcpy(&vlr[20], &length, 2);
        std::memcpy(&vlr[54], wkt.data(), wkt.size());
        h.insert(h.end(), vlr.begin(), vlr.end());
        const uint32_t count = 1, offset = static_cast<uint32_t>(h.size());
        std::memcpy(&h[offsetof(LAS12Header, NumberOfVariableLengthRecords)], &count, 4);
        std::memcpy(&h[offsetof(LAS12Header, OffsetToData)], &offset, 4);
    }
    return h;
}

// Writes a header and `records` records of `length` bytes with varied coordinates and returns.
bool write_las(const std::string& path, unsigned minor, unsigned format, uint16_t length,
               uint64_t records) {
    const std::vector<unsigned char> h = header(minor, format, length, records);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    std::vector<unsigned char> block(kMiB / length * length);
    uint64_t state = 0x9E3779B97F4A7C15u;
    const unsigned mask = format >= 6 ? 15 : 7;
    for (uint64_t left = records; ok && left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, block.size() / length);
        for (uint64_t i = 0; i < n; ++i) {
            unsigned char* p = block.data() + i * length;
            const uint64_t r = next_random(state);
            const int32_t xyz[3] = {static_cast<int32_t>(r & 0xFFFFFF),
                                    static_cast<int32_t>((r >> 24) & 0xFFFFFF),
                                    static_cast<int32_t>(r >> 48)};
            std::memcpy(p, xyz, sizeof xyz);
            p[14] = static_cast<unsigned char>((r >> 40) & mask);
        }
        ok = std::fwrite(block.data(), 1, n * length, f) == n * length;
        left -= n;
    }
    return std::fclose(f) == 0 && ok;
}

// A tile as a scanner writes it, for the statistics: `records` points in scan lines across a
// square of about 1000 by 1000 units (scale 0.01), the lines slowly along Y, with returns of
// pulses, classes, intensities, scan angles, times that grow, two flight lines; then the header's
// counts and bounds made the records' by a rebuild (so that the density grid needs no second
// look, as in a file that conforms).
bool write_tile(const std::string& path, unsigned minor, unsigned format, uint16_t length,
                uint64_t records, bool pulse_times = true) {
    {
        const std::vector<unsigned char> h = header(minor, format, length, records);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
        std::vector<unsigned char> block(kMiB / length * length);
        uint64_t state = 0x9E3779B97F4A7C15u;
        const bool legacy = format <= 5;
        const uint64_t per_line = 4000; // 0.25 units apart across 1000 units
        const uint64_t lines = records / per_line + 1;
        uint64_t i = 0;
        unsigned returns_left = 0, returns = 0;
        uint64_t pulse = 0;
        for (uint64_t left = records; ok && left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, block.size() / length);
            std::memset(block.data(), 0, n * length);
            for (uint64_t k = 0; k < n; ++k, ++i) {
                unsigned char* p = block.data() + k * length;
                const uint64_t r = next_random(state);
                const uint64_t line = i / per_line, across = i % per_line;
                const int32_t xyz[3] = {
                    static_cast<int32_t>(across * 25 + (r & 15)),
                    static_cast<int32_t>(line * 100000 / lines + ((r >> 4) & 15)),
                    static_cast<int32_t>(20000 + ((r >> 8) & 4095))};
                std::memcpy(p, xyz, sizeof xyz);
                const uint16_t intensity = static_cast<uint16_t>((r >> 20) & 4095);
                std::memcpy(p + 12, &intensity, 2);
                if (returns_left == 0) {
                    returns = 1 + static_cast<unsigned>((r >> 32) % 3);
                    returns_left = returns;
                    ++pulse;
                }
                const unsigned number = returns - returns_left + 1;
                --returns_left;
                const uint8_t cls = number == returns ? 2 : static_cast<uint8_t>(3 + (r >> 36) % 4);
                const uint16_t source = static_cast<uint16_t>(1 + line % 2);
                // The returns of a pulse share its time; else each record has a time of its own,
                // and every pulse of more than one return breaks a rule.
                const double t = 4.5e8 + static_cast<double>(pulse_times ? pulse : i) * 1e-5;
                if (legacy) {
                    p[14] = static_cast<unsigned char>(number | returns << 3);
                    p[15] = cls;
                    p[16] = static_cast<unsigned char>(static_cast<int8_t>(across * 40 / per_line) -
                                                       20);
                    std::memcpy(p + 18, &source, 2);
                    if (format == 1 || format >= 3) {
                        std::memcpy(p + 20, &t, 8);
                    }
                } else {
                    p[14] = static_cast<unsigned char>(number | returns << 4);
                    p[15] = static_cast<unsigned char>((line % 2) << 4);
                    p[16] = cls;
                    const int16_t angle =
                        static_cast<int16_t>(static_cast<int64_t>(across * 6000 / per_line) - 3000);
                    std::memcpy(p + 18, &angle, 2);
                    std::memcpy(p + 20, &source, 2);
                    std::memcpy(p + 22, &t, 8);
                }
            }
            ok = std::fwrite(block.data(), 1, n * length, f) == n * length;
            left -= n;
        }
        if (std::fclose(f) != 0 || !ok) {
            return false;
        }
    }
    return zandrel_rebuild(path.c_str(), 0, nullptr) == ZANDREL_OK;
}

// A read() of the whole file in 1 MiB blocks: the least that any recount must do.
Timing plain_read(const std::string& path) {
    std::vector<unsigned char> buffer(kMiB);
    const auto start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return {since(start), 0};
}

Timing recount(const std::string& path) {
    const auto start = Clock::now();
    zandrel_counts records;
    if (zandrel_recount(path.c_str(), nullptr, &records) != ZANDREL_OK) {
        std::fprintf(stderr, "zandrel_recount failed on %s\n", path.c_str());
        std::exit(1);
    }
    return {since(start), 0};
}

// A tile of a delivery: a LAS 1.2 file of `records` format-1 records with a GeoTIFF key
// directory (a projected system, EPSG:32617), whose header box is rewritten for each tile.
std::vector<unsigned char> tile_bytes(uint64_t records) {
    std::vector<unsigned char> h = header(2, 1, 28, records);
    // The record: its 54-byte header (user id at 2, record id at 18, length at 20), then the
    // keys: version 1.1.0 and 2 keys, GTModelTypeGeoKey 1 (projected), ProjectedCSTypeGeoKey.
    const uint16_t keys[12] = {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32617};
    std::vector<unsigned char> vlr(54 + sizeof keys, 0);
    std::memcpy(&vlr[2], "LASF_Projection", 15);
    const uint16_t id = 34735, length = sizeof keys;
    std::memcpy(&vlr[18], &id, 2);
    std::memcpy(&vlr[20], &length, 2);
    std::memcpy(&vlr[54], keys, sizeof keys);
    const uint32_t offset = static_cast<uint32_t>(h.size() + vlr.size()), count = 1;
    std::memcpy(&h[96], &offset, 4);
    std::memcpy(&h[100], &count, 4);
    h.insert(h.end(), vlr.begin(), vlr.end());
    h.resize(h.size() + records * 28, 0);
    return h;
}

// Writes `bytes` with the header box (X, Y) set to [x, x + side] x [y, y + side].
bool write_tile(const std::string& path, std::vector<unsigned char>& bytes, double x, double y,
                double side) {
    const double bounds[4] = {x + side, x, y + side, y}; // max X, min X, max Y, min Y at 179
    std::memcpy(&bytes[179], bounds, sizeof bounds);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Tiles of 1 km in a square grid from (289000, 4320000), each box `side` metres wide, named in
// `dir`; false when one cannot be written.
bool write_tiles(const fs::path& dir, int count, double side, std::vector<std::string>& names) {
    std::vector<unsigned char> bytes = tile_bytes(65);
    const int columns = static_cast<int>(std::ceil(std::sqrt(count)));
    for (int i = 0; i < count; ++i) {
        names.push_back((dir / ("t_" + std::to_string(i) + ".las")).string());
        if (!write_tile(names.back(), bytes, 289000 + 1000.0 * (i % columns),
                        4320000 + 1000.0 * (i / columns), side)) {
            std::perror(names.back().c_str());
            return false;
        }
    }
    return true;
}

void print_row(const char* name, const Timing& t, const Timing& base, const char* base_name,
               bool rss) {
    std::printf("  %-30s %8.3f s   x %6.2f of %-12s", name, t.seconds, t.seconds / base.seconds,
                base_name);
    if (rss && t.max_rss_kib > 0) {
        std::printf("  peak RSS %5.1f MiB", static_cast<double>(t.max_rss_kib) / 1024.0);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(argc > 3 ? argv[3] : (tmp ? tmp : "/tmp")) + "/zbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    rss_file = (dir / "rss").string();

    // 1. Many small files.
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back((dir / ("tile_" + std::to_string(i) + ".las")).string());
        if (!write_las(files.back(), 2, 1, 28, 65)) {
            std::perror(files.back().c_str());
            return 1;
        }
    }
    const auto with_files = [&](std::vector<std::string> head) {
        head.insert(head.end(), files.begin(), files.end());
        return head;
    };
    const auto command = [&](std::vector<std::string> head) {
        return std::function<Timing()>([args = with_files(std::move(head))] { return run(args); });
    };
    run(with_files({"cat"})); // the page cache holds them all from here
    const char* section = std::getenv("BENCH_ZANDREL_SECTION");
    const bool report_only = section != nullptr && std::strcmp(section, "5") == 0;
    if (!report_only) {
        std::printf("%d files of %zu bytes (medians of 7 runs)\n", count, fs::file_size(files[0]));
        const std::vector<std::vector<std::string>> small_commands{
            {"cat"},
            {ZANDREL_PATH, "verify", "--quiet", "-j", "1"},
            {ZANDREL_PATH, "verify", "--quiet", "-j", "2"},
            {"head", "-q", "-c", "227"},
            {ZANDREL_PATH, "info", "--json", "--quiet", "-j", "1"},
            {ZANDREL_PATH, "info", "--json", "--quiet", "-j", "2"},
            {ZANDREL_PATH, "check", "--quick", "--json", "--quiet", "-j", "1"},
            {ZANDREL_PATH, "check", "--quick", "--json", "--quiet", "-j", "2"}};
        std::vector<std::function<Timing()>> timed;
        for (const auto& c : small_commands) {
            timed.push_back(command(c));
        }
        std::vector<Timing> small = alternate(timed, 7);
        for (std::size_t c = 0; c < small.size(); ++c) {
            if (small_commands[c][0] == ZANDREL_PATH) {
                small[c].max_rss_kib = peak_rss(with_files(small_commands[c]));
            }
        }
        print_row("cat", small[0], small[0], "cat", false);
        print_row("zandrel verify -j 1", small[1], small[0], "cat", true);
        print_row("zandrel verify -j 2", small[2], small[0], "cat", true);
        print_row("head -q -c 227", small[3], small[3], "head", false);
        print_row("zandrel info --json -j 1", small[4], small[3], "head", true);
        print_row("zandrel info --json -j 2", small[5], small[3], "head", true);
        print_row("zandrel check --quick -j 1", small[6], small[4], "info -j 1", true);
        print_row("zandrel check --quick -j 2", small[7], small[5], "info -j 2", true);

        // The shell loop that a script would run without zandrel: one Pelgrin per file.
        const std::vector<Timing> loop = alternate(
            {command({"sh", "-c", "for f in \"$@\"; do \"$0\" \"$f\"; done", PELGRIN_PATH}),
             command({ZANDREL_PATH, "verify", "--quiet"})},
            3);
        print_row("shell loop of Pelgrin", loop[0], loop[0], "the loop", false);
        print_row("zandrel verify", loop[1], loop[0], "the loop", false);
        std::printf("  zandrel verify is %.0f times as fast as the shell loop of Pelgrin\n",
                    loop[0].seconds / loop[1].seconds);
    }

    // 4. zandrel summary against info --json, here while the files of 1 are there.
    const std::string index = (dir / "tiles.geojson").string();
    const auto summary_rows = [&](const std::vector<std::string>& names, bool with_index,
                                  int reps) {
        const auto timed = [&](std::vector<std::string> head) {
            head.insert(head.end(), names.begin(), names.end());
            return head;
        };
        std::vector<std::vector<std::string>> commands{
            {ZANDREL_PATH, "info", "--json", "--quiet", "-j", "2"},
            {ZANDREL_PATH, "summary", "--quiet", "-j", "2"},
            {ZANDREL_PATH, "summary", "--json", "--quiet", "-j", "2"}};
        if (with_index) {
            commands.push_back({ZANDREL_PATH, "summary", "--quiet", "-j", "2", "--index", index});
        }
        std::vector<std::function<Timing()>> runs;
        for (const auto& c : commands) {
            runs.push_back([args = timed(c)] { return run(args); });
        }
        std::vector<Timing> t = alternate(runs, reps);
        const char* names_of[] = {"zandrel info --json -j 2", "zandrel summary -j 2",
                                  "zandrel summary --json -j 2", "zandrel summary --index -j 2"};
        for (std::size_t c = 0; c < t.size(); ++c) {
            if (c > 0) {
                t[c].max_rss_kib = peak_rss(timed(commands[c]));
            }
            print_row(names_of[c], t[c], t[0], "info", c > 0);
        }
        return t;
    };
    if (!report_only) {
        std::printf("%d files of %zu bytes, no coordinate system: zandrel summary (medians of 7 "
                    "runs)\n",
                    count, fs::file_size(files[0]));
        summary_rows(files, false, 7);
    }

    // 5. zandrel report against summary, on the same files, with their check results.
    {
        const std::string checks = (dir / "check.jsonl").string();
        const std::string page = (dir / "page.html").string();
        std::vector<std::string> write_checks{
            "sh", "-c", "exec \"$0\" check --json --quiet -j 2 \"$@\" > '" + checks + "'",
            ZANDREL_PATH};
        write_checks.insert(write_checks.end(), files.begin(), files.end());
        run(write_checks);
        const std::vector<std::vector<std::string>> commands{
            {ZANDREL_PATH, "summary", "--quiet", "-j", "2"},
            {ZANDREL_PATH, "report", "--quiet", "-j", "2", "-o", page, "--check", checks},
            {ZANDREL_PATH, "report", "--quiet", "-j", "2", "-o", page}};
        const auto with_files = [&](std::vector<std::string> head) {
            head.insert(head.end(), files.begin(), files.end());
            return head;
        };
        std::vector<std::function<Timing()>> runs;
        for (const auto& c : commands) {
            runs.push_back([args = with_files(c)] { return run(args); });
        }
        std::vector<Timing> t = alternate(runs, 7);
        // The last run made the quick page; the page of the check results is made once more.
        const double quick_mb = static_cast<double>(fs::file_size(page)) / 1e6;
        run(with_files(commands[1]));
        std::printf("%d files of %zu bytes: zandrel report (medians of 7 runs; the check results "
                    "%.1f MB, the page %.1f MB with them, %.1f MB with quick checks)\n",
                    count, fs::file_size(files[0]),
                    static_cast<double>(fs::file_size(checks)) / 1e6,
                    static_cast<double>(fs::file_size(page)) / 1e6, quick_mb);
        const char* names_of[] = {"zandrel summary -j 2", "zandrel report --check -j 2",
                                  "zandrel report (quick) -j 2"};
        for (std::size_t c = 0; c < t.size(); ++c) {
            t[c].max_rss_kib = peak_rss(with_files(commands[c]));
            print_row(names_of[c], t[c], t[0], "summary", true);
        }
        fs::remove(checks);
        fs::remove(page);
    }
    for (const std::string& f : files) {
        fs::remove(f);
    }
    if (report_only) {
        fs::remove_all(dir);
        return 0;
    }
    {
        std::vector<std::string> tiles;
        if (!write_tiles(dir, count, 1000, tiles)) {
            return 1;
        }
        std::vector<std::string> cat{"cat"};
        cat.insert(cat.end(), tiles.begin(), tiles.end());
        run(cat);
        std::printf("%d tiles of %zu bytes in EPSG:32617, touching their neighbours (medians of 7 "
                    "runs)\n",
                    count, fs::file_size(tiles[0]));
        summary_rows(tiles, true, 7);
        for (const std::string& f : tiles) {
            fs::remove(f);
        }
    }
    {
        // Ten times as many, through a list, each box 1100 m wide over its 1 km tile.
        const int many = 10 * count;
        std::vector<std::string> tiles;
        if (!write_tiles(dir, many, 1100, tiles)) {
            return 1;
        }
        const std::string list = (dir / "tiles.list").string();
        if (std::FILE* f = std::fopen(list.c_str(), "w")) {
            for (const std::string& t : tiles) {
                std::fprintf(f, "%s\n", t.c_str());
            }
            std::fclose(f);
        }
        run({ZANDREL_PATH, "info", "--json", "--quiet", "--files-from", list}); // the page cache
        std::printf("%d tiles in EPSG:32617, each box over its eight neighbours (medians of 5 "
                    "runs)\n",
                    many);
        const std::vector<std::string> whole{ZANDREL_PATH, "summary",      "--quiet", "-j",
                                             "2",          "--files-from", list};
        const std::vector<Timing> t =
            alternate({[&] {
                           return run({ZANDREL_PATH, "info", "--json", "--quiet", "-j", "2",
                                       "--files-from", list});
                       },
                       [&] { return run(whole); }},
                      5);
        Timing summary = t[1];
        summary.max_rss_kib = peak_rss(whole);
        print_row("zandrel info --json -j 2", t[0], t[0], "info", false);
        print_row("zandrel summary -j 2", summary, t[0], "info", true);
        // The overlap search alone on the same boxes, in this process.
        const int columns = static_cast<int>(std::ceil(std::sqrt(many)));
        std::vector<zandrel::Rect> rects;
        for (int i = 0; i < many; ++i) {
            const double x = 289000 + 1000.0 * (i % columns), y = 4320000 + 1000.0 * (i / columns);
            rects.push_back({x, y, x + 1100, y + 1100});
        }
        std::size_t pairs = 0;
        const Timing search = alternate({[&] {
                                            const auto start = Clock::now();
                                            pairs = zandrel::find_overlaps(rects, 0).pairs.size();
                                            return Timing{since(start), 0};
                                        }},
                                        5)[0];
        print_row("overlap search alone", search, summary, "summary", false);
        const double limit_mib = 64.0 + 200.0 * many / (1024.0 * 1024.0);
        std::printf("  %zu overlapping pairs; the search is %.1f%% of the summary; peak RSS %.1f "
                    "MiB against 64 MiB + 200 B a file = %.1f MiB\n",
                    pairs, 100.0 * search.seconds / summary.seconds,
                    static_cast<double>(summary.max_rss_kib) / 1024.0, limit_mib);
        for (const std::string& f : tiles) {
            fs::remove(f);
        }
        fs::remove(list);
        fs::remove(index);
    }

    // 2. One large file of each kind, then the first again with every pulse of several returns
    // at fault (each return with a time of its own), where the rules read every block again.
    struct Large {
        const char* name;
        unsigned minor, format;
        uint16_t length;
        bool pulse_times;
    };
    for (const Large& l :
         {Large{"LAS 1.2 format 1", 2, 1, 28, true}, Large{"LAS 1.4 format 6", 4, 6, 30, true},
          Large{"LAS 1.2 format 1, every pulse at fault", 2, 1, 28, false}}) {
        const std::string path = (dir / "large.las").string();
        if (!write_tile(path, l.minor, l.format, l.length, mib * kMiB / l.length, l.pulse_times)) {
            std::perror(path.c_str());
            return 1;
        }
        plain_read(path);
        std::printf("%s, %llu MiB, a tile in scan lines (medians of 7 runs)\n", l.name,
                    static_cast<unsigned long long>(fs::file_size(path) / kMiB));
        const auto zandrel = [&](std::vector<std::string> args, const char* jobs) {
            args.insert(args.begin(), ZANDREL_PATH);
            args.insert(args.end(), {"--quiet", "-j", jobs, path});
            return args;
        };
        struct Row {
            std::string name;
            std::vector<std::string> command;
        };
        std::vector<Row> rows;
        if (l.pulse_times) {
            rows.push_back({"zandrel verify -j 1", zandrel({"verify"}, "1")});
        }
        for (const char* what : {"check", "stats", "check --stats"}) {
            if (!l.pulse_times && std::string(what) != "check") {
                continue;
            }
            std::vector<std::string> args{"check"};
            if (std::string(what) == "stats") {
                args = {"stats"};
            } else if (std::string(what) == "check --stats") {
                args = {"check", "--stats"};
            }
            for (const char* jobs : {"1", "2"}) {
                rows.push_back(
                    {std::string("zandrel ") + what + " -j " + jobs, zandrel(args, jobs)});
            }
        }
        std::vector<std::function<Timing()>> timed{[&] { return plain_read(path); },
                                                   [&] { return recount(path); }};
        for (const Row& r : rows) {
            timed.push_back([c = r.command] { return run(c); });
        }
        const std::vector<Timing> t = alternate(timed, 7);
        print_row("read() in 1 MiB blocks", t[0], t[0], "read()", false);
        print_row("zandrel_recount", t[1], t[0], "read()", false);
        for (std::size_t c = 0; c < rows.size(); ++c) {
            Timing process = t[2 + c];
            process.max_rss_kib = peak_rss(rows[c].command);
            print_row(rows[c].name.c_str(), process, t[0], "read()", true);
        }
        fs::remove(path);
    }

    // 3. The two LAZ files of 4,000,000 points: zandrel verify on one worker and on two (the
    // chunks of the one file decoded together), against a plain read of the file.
    const fs::path laz = LAZ_BENCH_DIR;
    for (const char* name : {"scan1.laz", "scan6.laz"}) {
        const std::string path = (laz / name).string();
        if (!fs::exists(path)) {
            std::printf("%s: not found beside the project, left out\n", name);
            continue;
        }
        plain_read(path);
        std::printf("%s, 4000000 points, %.1f MiB (medians of 7 runs)\n", name,
                    static_cast<double>(fs::file_size(path)) / kMiB);
        const auto zandrel = [&](const char* command, const char* jobs) {
            return std::function<Timing()>([=] {
                return run({ZANDREL_PATH, command, "--quiet", "-j", jobs, path});
            });
        };
        const std::vector<Timing> t =
            alternate({[&] { return plain_read(path); }, zandrel("verify", "1"),
                       zandrel("verify", "2"), zandrel("check", "1"), zandrel("check", "2"),
                       zandrel("stats", "1"), zandrel("stats", "2")},
                      7);
        print_row("read() in 1 MiB blocks", t[0], t[0], "read()", false);
        Timing one = t[1], two = t[2], check_one = t[3], check_two = t[4];
        one.max_rss_kib = peak_rss({ZANDREL_PATH, "verify", "--quiet", "-j", "1", path});
        two.max_rss_kib = peak_rss({ZANDREL_PATH, "verify", "--quiet", "-j", "2", path});
        check_one.max_rss_kib = peak_rss({ZANDREL_PATH, "check", "--quiet", "-j", "1", path});
        check_two.max_rss_kib = peak_rss({ZANDREL_PATH, "check", "--quiet", "-j", "2", path});
        print_row("zandrel verify -j 1", one, t[0], "read()", true);
        print_row("zandrel verify -j 2", two, one, "-j 1", true);
        print_row("zandrel check -j 1", check_one, one, "verify -j 1", true);
        print_row("zandrel check -j 2", check_two, two, "verify -j 2", true);
        Timing stats_one = t[5], stats_two = t[6];
        stats_one.max_rss_kib = peak_rss({ZANDREL_PATH, "stats", "--quiet", "-j", "1", path});
        stats_two.max_rss_kib = peak_rss({ZANDREL_PATH, "stats", "--quiet", "-j", "2", path});
        print_row("zandrel stats -j 1", stats_one, one, "verify -j 1", true);
        print_row("zandrel stats -j 2", stats_two, two, "verify -j 2", true);
        std::printf("  %.2f million points a second on one worker, %.2f on two\n",
                    4.0 / one.seconds, 4.0 / two.seconds);
    }
    fs::remove_all(dir);
    return 0;
}
