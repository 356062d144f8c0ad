// Shared test helpers: temporary folders, whole-file I/O, output capture, child processes and a
// small builder of LAS files.
#pragma once

#include "Zandrel_LiDAR.h"
#include "byte_fields.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <random>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

// A case that needs what only POSIX systems have (a FIFO, symbolic links swapped in a loop,
// resource limits, /dev/full, a pseudo-terminal, signals) skips on Windows, saying why; its
// body is compiled on POSIX systems only.
// A case of what only Windows has skips elsewhere the same way.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << reason
#define SKIP_UNLESS_WINDOWS(reason) static_cast<void>(0)
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#define SKIP_UNLESS_WINDOWS(reason) GTEST_SKIP() << "Windows only: " << reason
#endif

namespace testsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A path from a UTF-8 name, on every system (a std::string path is read in the ANSI code page on
// Windows).
inline fs::path u8path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

// The UTF-8 name of a path.
inline std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() {
#ifdef _WIN32
        std::random_device seed;
        std::mt19937_64 pick(seed());
        for (int attempt = 0;; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("zandrel-test-" + std::to_string(pick() % 1000000007));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                break;
            }
            if (attempt == 100) {
                throw std::runtime_error("no fresh temporary folder");
            }
        }
#else
        std::string pattern = (fs::temp_directory_path() / "zandrel-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const {
        return path_;
    }
    // The folder's name and that of a file in it, in UTF-8.
    std::string name() const {
        return utf8(path_);
    }
    std::string file(const std::string& name) const {
        return utf8(path_ / u8path(name));
    }

  private:
    fs::path path_;
};

// A stdio stream on a UTF-8 name.
inline std::FILE* open_file(const std::string& path, const char* mode) {
#ifdef _WIN32
    return _wfopen(u8path(path).c_str(), u8path(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

inline void write_file(const std::string& path, std::span<const unsigned char> bytes) {
    std::FILE* f = open_file(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

inline Bytes read_file(const std::string& path) {
    Bytes out;
    std::FILE* f = open_file(path, "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return out;
}

// Sets the size of a file, sparse where the file system allows (a file of many GiB costs
// nothing): "" on success, else why not. On Windows through the system's own calls (the C
// runtime's ftruncate64 refuses a size beyond the disk's free space, sparse or not).
std::string set_size(const std::string& path, uint64_t size);
#ifndef _WIN32
inline std::string set_size(const std::string& path, uint64_t size) {
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? "" : std::strerror(errno);
}
#endif

inline void resize_file(const std::string& path, uint64_t size) {
    const std::string error = set_size(path, size);
    ASSERT_EQ(error, "") << "cannot resize " << path << " to " << size;
}

// For EXPECT_PRED_FORMAT2(SameBytes, got, want): two byte blocks agree in size and content. A
// failure shows the sizes and the first differing offsets with both bytes, not the whole blocks.
inline testing::AssertionResult SameBytes(const char* got_text, const char* want_text,
                                          std::span<const unsigned char> got,
                                          std::span<const unsigned char> want) {
    constexpr std::size_t kShown = 8;
    std::size_t differing = 0;
    std::ostringstream shown;
    const std::size_t common = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (got[i] == want[i]) {
            continue;
        }
        if (++differing <= kShown) {
            shown << "\n  offset " << i << ": " << got_text << " has 0x" << std::hex << std::setw(2)
                  << std::setfill('0') << unsigned{got[i]} << ", " << want_text << " has 0x"
                  << std::setw(2) << unsigned{want[i]} << std::dec;
        }
    }
    if (differing == 0 && got.size() == want.size()) {
        return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << got_text << " and " << want_text << " differ";
    if (got.size() != want.size()) {
        failure << " in size (" << got.size() << " and " << want.size() << " bytes)";
    }
    if (differing > 0) {
        failure << (got.size() != want.size() ? " and" : "") << " at " << differing << " of the "
                << common << " offsets they share" << (differing > kShown ? ", the first:" : ":")
                << shown.str();
    }
    return failure;
}

// A file's modification time in whole seconds since 1970, and setting it.
inline int64_t mtime_seconds(const std::string& path) {
    const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(u8path(path)));
    return std::chrono::floor<std::chrono::seconds>(since).time_since_epoch().count();
}

inline void set_mtime(const std::string& path, int64_t seconds) {
    const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
    std::error_code ec;
    fs::last_write_time(u8path(path), std::chrono::file_clock::from_sys(at), ec);
    ASSERT_FALSE(ec) << "cannot set the time of " << path << ": " << ec.message();
}

// What a child printed on standard output and how it ended: the exit status as the signed byte
// that the program passed to exit (so -1 and -11 read as such; on Windows the whole 32-bit exit
// code, which is -1 and -11 as well), or 1000 + the signal number. On Windows `out` is text as the
// tests compare it, with each CR LF read as \n; `raw` keeps the bytes as they came.
struct Outcome {
    int status = 0;
    std::string out;
    std::string raw;
};

// Text that a program wrote in text mode, as the tests compare it: on Windows each CR LF is read
// as \n; elsewhere the bytes as they are.
inline std::string text_of(const std::string& raw) {
#ifdef _WIN32
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r' || i + 1 == raw.size() || raw[i + 1] != '\n') {
            out += raw[i];
        }
    }
    return out;
#else
    return raw;
#endif
}

// How to start a child: its arguments (the program first), its working folder ("" for this
// one's), what it gets in its environment beside this one's, the file its standard error goes
// into ("" for this one's) and what it reads on standard input (nothing: the null device).
struct Spawn {
    std::vector<std::string> args{};
    std::string cwd{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::string err_path{};
    std::optional<std::string> input{};
};

// Runs the child to its end and captures its standard output.
Outcome spawn(const Spawn& how);

// Runs a program with the given arguments (argv[0] included) and captures its standard output.
inline Outcome run_program(const std::vector<std::string>& args) {
    return spawn(Spawn{.args = args});
}

inline Outcome run_pelgrin(const std::vector<std::string>& args) {
    std::vector<std::string> all{PELGRIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all);
}

// Runs one of the library's routines that print and may end the process (update_header,
// check_numeric_argument, check_DEM, check_las) on `argument` in a child of its own, in the
// folder `cwd` ("" for this one's), with standard output captured; a routine that returns ends
// the child with status 0 (check_las: 0 when it returned -1, else 1). On POSIX systems the child
// is a fork; on Windows it is this test program started again (see child_main).
Outcome run_routine(const std::string& routine, const std::string& argument,
                    const std::string& cwd = "");

// The routine of run_routine, called in the child.
inline void call_routine(const std::string& routine, const std::string& argument) {
    if (routine == "update_header") {
        update_header(argument.c_str());
    } else if (routine == "check_numeric_argument") {
        check_numeric_argument(argument.c_str());
    } else if (routine == "check_DEM") {
        check_DEM(argument.c_str());
    } else if (routine == "check_las") {
        const int code = check_las(argument.c_str());
        std::fflush(nullptr);
        std::exit(code == -1 ? 0 : 1);
    } else {
        std::fprintf(stderr, "no routine %s\n", routine.c_str());
        std::exit(98);
    }
}

// The test program's main when it is started again as the child of run_routine: `routine` and
// the name of a file that holds the argument. Returns the child's status.
int child_main(const char* routine, const char* argument_file);

#ifdef _WIN32
// The names that a Windows executable or DLL exports, read from its export directory.
std::vector<std::string> exported_names(const std::string& module);

// A file held open for writing as another program may hold it: letting others read it, or
// letting no one in at all.
class HeldFile {
  public:
    HeldFile(const std::string& path, bool share_read);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool held() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};
#else
inline std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    return out;
}

inline int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return static_cast<signed char>(WEXITSTATUS(wstatus));
    }
    return 1000 + WTERMSIG(wstatus);
}

// Runs `body` in a forked child with standard output captured; a body that returns ends the
// child with status 0. Used for the routines that end the process.
inline Outcome run_in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    Outcome result;
    result.out = drain(fds[0]);
    result.raw = result.out;
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = decode_status(wstatus);
    return result;
}

inline Outcome spawn(const Spawn& how) {
    std::vector<char*> argv;
    for (const auto& a : how.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Standard input from a file of its own, written before the fork.
    std::optional<std::FILE*> input;
    if (how.input) {
        input = std::tmpfile();
        std::fwrite(how.input->data(), 1, how.input->size(), *input);
        std::fflush(*input);
        std::rewind(*input);
    }
    Outcome result = run_in_child([&] {
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) {
            _exit(99);
        }
        for (const auto& [name, value] : how.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (!how.err_path.empty()) {
            const int err = open(how.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, STDERR_FILENO);
            close(err);
        }
        const int in = input ? fileno(*input) : open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    });
    if (input) {
        std::fclose(*input);
    }
    return result;
}

inline Outcome run_routine(const std::string& routine, const std::string& argument,
                           const std::string& cwd) {
    return run_in_child([&] {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(99);
        }
        call_routine(routine, argument);
    });
}
#endif

// Captures what `body` prints on standard output within this process.
inline std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    body();
    std::fflush(nullptr);
    return testing::internal::GetCapturedStdout();
}

// The rows of a file of tab-separated values whose first line names the columns: each row maps
// a column name to its cell, a missing cell to "". A file that cannot be read is a failure.
using TsvRow = std::map<std::string, std::string>;

inline std::vector<TsvRow> read_tsv(const fs::path& path) {
    std::vector<TsvRow> rows;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return rows;
    }
    const auto cells_of = [](const std::string& line) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
             start = tab + 1) {
            cells.push_back(line.substr(start, tab - start));
        }
        cells.push_back(line.substr(start));
        return cells;
    };
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> columns = cells_of(line);
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string> cells = cells_of(line);
        TsvRow row;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            row[columns[i]] = i < cells.size() ? cells[i] : "";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Names the instances of a parameterised test after the `name` field of their case (letters,
// digits and underscores only).
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// The least record length of each point data format, 0 to 10: the tests' own table.
inline constexpr uint16_t kLeastLength[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// The record length of a point data format (its least), 0 for a format that does not exist.
inline uint16_t record_length_of(uint8_t format) {
    return format < 11 ? kLeastLength[format] : 0;
}

// What Pelgrin prints before a report: the suite banner, then the line of the file name.
inline std::string banner() {
    static const std::string text = capture_stdout([] { credits(); });
    return text;
}

inline std::string file_line(const std::string& name) {
    return "\nFile                         " + name + "\n\n";
}

// --- Real LAS files written by other software ---------------------------------------------

// A test on the folder of real LAS files, which holds MANIFEST.tsv and TRUTH.tsv. The
// environment variable ZANDREL_LAS_DATA names the folder, and then a folder that is missing or
// incomplete fails the test; unset, the folder beside the project is used, and the test skips
// when that is not there.
class RealLasFolder : public testing::Test {
  protected:
    void SetUp() override {
        const char* env = std::getenv("ZANDREL_LAS_DATA");
        const bool named = env != nullptr && *env != '\0';
        folder_ = named ? fs::path(env) : fs::path(LAS_DATA_DIR);
        if (!named && !fs::exists(folder_)) {
            GTEST_SKIP() << "no folder of real LAS files at " << folder_
                         << " (set ZANDREL_LAS_DATA to use one elsewhere)";
        }
        const char* source = named ? "ZANDREL_LAS_DATA names " : "the folder of real LAS files ";
        ASSERT_TRUE(fs::exists(folder_)) << source << folder_ << ", which does not exist";
        ASSERT_TRUE(fs::is_directory(folder_)) << source << folder_ << ", which is not a folder";
        for (const char* listing : {"MANIFEST.tsv", "TRUTH.tsv"}) {
            ASSERT_TRUE(fs::is_regular_file(folder_ / listing))
                << source << folder_ << ", which holds no " << listing;
        }
    }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
};

// What check_las makes of a file from the header fields listed for it in MANIFEST.tsv: the type
// code of an accepted file (0 for LAS 1.0 and 1.1 with point format 2 or 3, which have no record
// layout), or -1 and the message of its first fault.
struct CheckVerdict {
    int code;
    std::string message;
};

inline CheckVerdict check_verdict(const TsvRow& row, const std::string& path) {
    const std::string& version = row.at("version");
    const int format = std::stoi(row.at("point_format"));
    const int length = std::stoi(row.at("record_length"));
    const int minor = version.size() == 3 && version.rfind("1.", 0) == 0 ? version[2] - '0' : -1;
    if (minor < 0 || minor > 2) {
        return {-1, "\nCannot handle las files of version " + version + "\n"};
    }
    if (format > 3) {
        return {-1, "\nPointDataFormatID in " + path + " is " +
                        std::string(1, static_cast<char>('0' + format)) +
                        ". Only 0, 1, 2, or 3 is accepted\n"};
    }
    if (minor < 2 && format >= 2) {
        return {0, ""};
    }
    if (length != record_length_of(static_cast<uint8_t>(format))) {
        return {-1, "\nData format of " + path + " (" + std::to_string(format) +
                        ") is incompatible with Length of Data Record (" + std::to_string(length) +
                        ")\n"};
    }
    // 1 and 2 for LAS 1.0, 3 and 4 for LAS 1.1, 5 to 8 for LAS 1.2.
    return {minor == 2 ? 5 + format : 1 + 2 * minor + format, ""};
}

// --- LAS files built in memory -------------------------------------------------------------

// A header block for (1, minor, format) with distinctive values in every field.
inline LAS12Header make_header(uint8_t minor, uint8_t format) {
    LAS12Header h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.LASF, "LASF", 4);
    h.FileSourceID = 7;
    h.GlobalEncoding = 0;
    h.GUIDData1 = 123456789u;
    h.GUIDData2 = 4660;
    h.GUIDData3 = 65535;
    std::memcpy(h.GUIDData4, "guid4", 5);
    h.VersionMajor = 1;
    h.VersionMinor = minor;
    std::strcpy(h.SystemIdentifier, "Test System");
    std::strcpy(h.GeneratingSoftware, "Zandrel test builder");
    h.FileCreationDay = 45;
    h.FileCreationYear = 2026;
    h.HeaderSize = 227;
    h.OffsetToData = 227;
    h.NumberOfVariableLengthRecords = 0;
    h.PointDataFormatID = format;
    h.PointDataRecordLength = record_length_of(format);
    h.NumberOfPointReturns = 3;
    const uint32_t by_return[5] = {1, 2, 0, 0, 4000000000u};
    std::memcpy(h.NumberOfPointsByReturn, by_return, sizeof by_return);
    h.XScaleFactor = 0.01;
    h.YScaleFactor = 0.001;
    h.ZScaleFactor = 0.0001;
    h.XOffset = 500000.0;
    h.YOffset = 4100000.5;
    h.ZOffset = -12.25;
    h.MaxX = 500123.45;
    h.MinX = 499876.5;
    h.MaxY = 4100200.25;
    h.MinY = 4099800.75;
    h.MaxZ = 123.456;
    h.MinZ = -7.5;
    return h;
}

inline Bytes header_bytes(const LAS12Header& h) {
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// One point record of `length` bytes: X, Y, Z, and the return number in bits 0 to 2 of byte 14
// (with `high_bits` in bits 3 to 7); other bytes follow a fixed pattern.
struct Point {
    int32_t x = 0, y = 0, z = 0;
    uint8_t return_number = 1;
    uint8_t high_bits = 0;
};

inline void append_point(Bytes& out, const Point& p, std::size_t length) {
    const std::size_t at = out.size();
    out.resize(at + length);
    for (std::size_t i = 12; i < length; ++i) {
        out[at + i] = static_cast<unsigned char>(0xA0 + i);
    }
    std::memcpy(&out[at + 0], &p.x, 4);
    std::memcpy(&out[at + 4], &p.y, 4);
    std::memcpy(&out[at + 8], &p.z, 4);
    out[at + 14] = static_cast<unsigned char>((p.return_number & 7u) | (p.high_bits << 3u));
}

// --- LAS 1.5 files made from LAS 1.4 ones (there are no public 1.5 files yet) ---------------

// The fields that LAS 1.5 adds after the 1.4 block, and the global encoding to give the file.
struct Las15Fields {
    double max_gps_time = 0.0;
    double min_gps_time = 0.0;
    uint16_t time_offset = 0;
    std::optional<uint16_t> global_encoding{}; // else the 1.4 file's
};

// A LAS 1.5 file made from a LAS 1.4 file whose header block is 375 bytes (plain or LAZ): the
// VLRs, the records and the EVLRs move 18 bytes on to make room for Max GPS Time (375), Min GPS
// Time (383) and Time Offset (391); the version, header size, offset to the point data and start
// of the EVLRs follow them. In a LAZ file the chunk table offset (at the start of the point data,
// or in the last 8 bytes of the file when it is -1) and the special EVLR offset of the compression
// record are absolute and move too. The offsets inside a COPC octree are left as they are.
inline Bytes las15_from_14(const Bytes& las14, const Las15Fields& fields) {
    constexpr std::size_t kBlock14 = 375, kMore = 18;
    if (las14.size() < kBlock14 || las14[24] != 1 || las14[25] != 4 ||
        get<uint16_t>(las14, 94) != kBlock14) {
        ADD_FAILURE() << "not a LAS 1.4 file with a 375-byte header block";
        return {};
    }
    Bytes b(las14.begin(), las14.begin() + kBlock14);
    b.resize(kBlock14 + kMore, 0);
    b.insert(b.end(), las14.begin() + kBlock14, las14.end());
    b[25] = 5;
    put<uint16_t>(b, 94, static_cast<uint16_t>(kBlock14 + kMore));
    const uint32_t offset_to_data = get<uint32_t>(b, 96) + kMore;
    put<uint32_t>(b, 96, offset_to_data);
    if (get<uint64_t>(b, 235) != 0) {
        put<uint64_t>(b, 235, get<uint64_t>(b, 235) + kMore);
    }
    if (fields.global_encoding) {
        put<uint16_t>(b, 6, *fields.global_encoding);
    }
    put<double>(b, 375, fields.max_gps_time);
    put<double>(b, 383, fields.min_gps_time);
    put<uint16_t>(b, 391, fields.time_offset);
    if ((b[104] & 0x80) == 0) {
        return b;
    }
    // LAZ: the chunk table offset, and the special EVLR offset of the compression record.
    const int64_t table = get<int64_t>(b, offset_to_data);
    if (table == -1 && b.size() >= offset_to_data + 16) {
        put<int64_t>(b, b.size() - 8, get<int64_t>(b, b.size() - 8) + kMore);
    } else if (table > 0) {
        put<int64_t>(b, offset_to_data, table + static_cast<int64_t>(kMore));
    }
    std::size_t at = kBlock14 + kMore;
    for (uint32_t i = 0; i < get<uint32_t>(b, 100) && at + 54 <= offset_to_data; ++i) {
        const uint16_t length = get<uint16_t>(b, at + 20);
        if (std::memcmp(&b[at + 2], "laszip encoded", 15) == 0 &&
            get<uint16_t>(b, at + 18) == 22204 && length >= 32 &&
            get<int64_t>(b, at + 54 + 24) >= 0) {
            put<int64_t>(b, at + 54 + 24,
                         get<int64_t>(b, at + 54 + 24) + static_cast<int64_t>(kMore));
        }
        at += 54 + length;
    }
    return b;
}

// The highest and the lowest non-zero GPS time of `count` records of format 6 to 10 (the double
// at 22 of each), NaN and infinities left out; both 0 without one.
inline std::pair<double, double> gps_range_of(std::span<const unsigned char> records,
                                              std::size_t record_length) {
    double most = 0.0, least = 0.0;
    bool any = false;
    for (std::size_t at = 0; at + record_length <= records.size(); at += record_length) {
        double t;
        std::memcpy(&t, records.data() + at + 22, sizeof t);
        if (t == 0.0 || !std::isfinite(t)) {
            continue;
        }
        most = any ? std::max(most, t) : t;
        least = any ? std::min(least, t) : t;
        any = true;
    }
    return {most, least};
}

} // namespace testsupport
