// Shared test helpers: temporary folders, whole-file I/O, output capture, child processes and a
// small builder of LAS files.
#pragma once

#include "Zandrel_LiDAR.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zandrel-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

inline void write_file(const std::string& path, std::span<const unsigned char> bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

inline Bytes read_file(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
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

// What a child printed on standard output and how it ended: the exit status as the signed byte
// that the program passed to exit (so -1 and -11 read as such), or 1000 + the signal number.
struct Outcome {
    int status = 0;
    std::string out;
};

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
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = decode_status(wstatus);
    return result;
}

// Runs a program with the given arguments (argv[0] included) and captures its standard output.
inline Outcome run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return run_in_child([&] {
        execv(argv[0], argv.data());
        _exit(127);
    });
}

inline Outcome run_pelgrin(const std::vector<std::string>& args) {
    std::vector<std::string> all{PELGRIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all);
}

// Captures what `body` prints on standard output within this process.
inline std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    body();
    std::fflush(nullptr);
    return testing::internal::GetCapturedStdout();
}

// Names the instances of a parameterised test after the `name` field of their case (letters,
// digits and underscores only).
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// The folder of real LAS files written by other software, if it is there.
inline std::optional<fs::path> las_data_dir() {
    if (const char* env = std::getenv("ZANDREL_LAS_DATA"); env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    const fs::path dir(LAS_DATA_DIR);
    if (fs::is_directory(dir)) {
        return dir;
    }
    return std::nullopt;
}

// --- LAS files built in memory -------------------------------------------------------------

inline uint16_t record_length_of(uint8_t format) {
    switch (format) {
    case 0:
        return 20;
    case 1:
        return 28;
    case 2:
        return 26;
    case 3:
        return 34;
    default:
        return 0;
    }
}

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

} // namespace testsupport
