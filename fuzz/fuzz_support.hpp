// Helpers shared by the fuzz targets: a private scratch folder, whole-file I/O and a quiet
// standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <random>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fuzzsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A folder of this process, removed when the process ends normally.
inline const fs::path& scratch_dir() {
    // Made on first use and removed with everything in it when the process ends normally.
    struct Scratch {
        fs::path path;
        Scratch() {
#ifdef _WIN32
            std::random_device seed;
            for (int attempt = 0; path.empty(); ++attempt) {
                const fs::path candidate =
                    fs::temp_directory_path() / ("zandrel-fuzz-" + std::to_string(seed()));
                if (fs::create_directory(candidate)) {
                    path = candidate;
                } else if (attempt == 100) {
                    std::abort();
                }
            }
#else
            std::string pattern = (fs::temp_directory_path() / "zandrel-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
#endif
        }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

// The file that a target writes each input into before it runs the routines on it.
inline const std::string& input_las() {
    static const std::string path = (scratch_dir() / "input.las").string();
    return path;
}

// The routines print their messages on standard output; a run of millions of inputs keeps
// them out of the terminal. Findings are reported on standard error.
inline void silence_stdout() {
    std::fflush(stdout);
#ifdef _WIN32
    const int null = _open("NUL", _O_WRONLY);
    if (null >= 0) {
        _dup2(null, 1);
        _close(null);
    }
#else
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
#endif
}

// True when the file of this (UTF-8) name can be opened for reading.
inline bool readable(const std::string& name) {
#ifdef _WIN32
    // A name that is not UTF-8 names no file there.
    try {
        return _waccess(fs::path(std::u8string(name.begin(), name.end())).c_str(), 4) == 0;
    } catch (const std::exception&) {
        return false;
    }
#else
    return access(name.c_str(), R_OK) == 0;
#endif
}

inline void write_bytes(const std::string& path, const unsigned char* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

inline Bytes read_bytes(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    unsigned char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return out;
}

// Ends the run as a finding, with the reason on standard error.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "\nFINDING: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzzsupport::finding(#condition);                                                    \
        }                                                                                          \
    } while (0)

} // namespace fuzzsupport
