// zandrel and Pelgrin run as processes under hostile or unlucky conditions: standard streams
// closed, a rebuild killed part way, threads that cannot be had, names and header texts that
// would drive a terminal, names that are not UTF-8, and a rebuild that has nothing to write.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

using namespace testsupport;
using nlohmann::json;

namespace {

// A LAS 1.2 file of format 1 with `points` records and headers of two kinds: `right` with the
// counts and bounds of its records, and `wrong`, the same claiming one point too many.
struct Pair {
    Bytes right;
    Bytes wrong;
};

Pair las_pair(std::size_t points) {
    LAS12Header h = make_header(2, 1);
    h.NumberOfPointReturns = static_cast<uint32_t>(points);
    std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
    h.NumberOfPointsByReturn[0] = static_cast<uint32_t>(points);
    const int32_t last = static_cast<int32_t>(points) - 1;
    h.MinX = 0 * h.XScaleFactor + h.XOffset;
    h.MaxX = last * h.XScaleFactor + h.XOffset;
    h.MinY = 0 * h.YScaleFactor + h.YOffset;
    h.MaxY = 2 * last * h.YScaleFactor + h.YOffset;
    h.MinZ = 0 * h.ZScaleFactor + h.ZOffset;
    h.MaxZ = 3 * last * h.ZScaleFactor + h.ZOffset;
    Pair pair;
    pair.right = header_bytes(h);
    for (std::size_t i = 0; i < points; ++i) {
        const auto v = static_cast<int32_t>(i);
        append_point(pair.right, {v, 2 * v, 3 * v, 1, 0}, 28);
    }
    pair.wrong = pair.right;
    const uint32_t claimed = static_cast<uint32_t>(points) + 1;
    std::memcpy(&pair.wrong[107], &claimed, 4);
    return pair;
}

#ifndef _WIN32
std::vector<std::string> write_copies(const TempDir& dir, const Bytes& bytes, int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i) + ".las"));
        write_file(paths.back(), bytes);
    }
    return paths;
}
#endif

#ifndef _WIN32
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += " '" + w + "'";
    }
    return out;
}
#endif

#ifndef _WIN32
Outcome shell(const std::string& command) {
    return run_program({"/bin/sh", "-c", command});
}
#endif

TEST(HostileRuns, ClosedStandardStreamsNeverReceiveAReport) {
    SKIP_ON_WINDOWS("the standard streams are closed by a POSIX shell");
#ifndef _WIN32
    // Closed, the next file opened would take the stream's number, and the report's flush
    // would land in it.
    for (const char* closing : {">&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        TempDir dir;
        const Pair pair = las_pair(3);
        const std::vector<std::string> files = write_copies(dir, pair.wrong, 400);
        const Outcome run = shell(std::string(ZANDREL_PATH) + " rebuild -q --json -j 2" +
                                  joined(files) + " " + closing + "; echo $?");
        EXPECT_EQ(run.out, "0\n");
        int damaged = 0;
        for (const std::string& f : files) {
            damaged += read_file(f) != pair.right;
        }
        EXPECT_EQ(damaged, 0) << "of " << files.size() << " files";
    }
    // Pelgrin reports into the null device and leaves its file alone.
    TempDir dir;
    const std::string path = dir.file("p.las");
    write_file(path, las_pair(3).right);
    const Outcome run = shell(std::string(PELGRIN_PATH) + " '" + path + "' >&- 2>&-; echo $?");
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(read_file(path), las_pair(3).right);
#endif
}

#ifndef _WIN32
// Runs zandrel rebuild over `files` and sends it `sig` once `lines` lines have come out: what
// it printed by then and how it ended.
Outcome interrupted_rebuild(const std::vector<std::string>& files, int lines, int sig) {
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args{ZANDREL_PATH, "rebuild", "-q", "-j", "2"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Outcome result;
    char buf[4096];
    bool sent = false;
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.out.append(buf, static_cast<std::size_t>(n));
        if (!sent && std::count(result.out.begin(), result.out.end(), '\n') >= lines) {
            kill(pid, sig);
            sent = true;
        }
    }
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = decode_status(wstatus);
    return result;
}
#endif

TEST(HostileRuns, AnInterruptedRebuildNamesEveryFileItChanged) {
    SKIP_ON_WINDOWS("the rebuild is interrupted by POSIX signals");
#ifndef _WIN32
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const Pair pair = las_pair(20000); // 560 kB a file
        const std::vector<std::string> files = write_copies(dir, pair.wrong, 150);
        const Outcome run = interrupted_rebuild(files, 10, sig);
        EXPECT_EQ(run.status, 1000 + sig) << "ends as the signal ends it";
        std::set<std::string> named;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.ends_with(": updated: point_count 20001 -> 20000")) << line;
            named.insert(line.substr(0, line.find(": ")));
        }
        int changed = 0, unnamed = 0;
        for (const std::string& f : files) {
            const Bytes now = read_file(f);
            EXPECT_TRUE(now == pair.right || now == pair.wrong) << f;
            if (now == pair.right) {
                ++changed;
                unnamed += named.count(f) == 0;
            }
        }
        EXPECT_GE(changed, 10);
        EXPECT_LT(changed, 150) << "the run was meant to be stopped part way";
        EXPECT_EQ(unnamed, 0) << changed << " files changed, " << named.size() << " named";
    }
#endif
}

TEST(HostileRuns, ARebuildWhoseReportCannotBeWrittenStopsWriting) {
    SKIP_ON_WINDOWS("the report goes to /dev/full");
#ifndef _WIN32
    TempDir dir;
    const Pair pair = las_pair(5);
    const std::vector<std::string> files = write_copies(dir, pair.wrong, 50);
    const Outcome run = shell(std::string(ZANDREL_PATH) + " rebuild -j 2" + joined(files) +
                              " 2>&1 >/dev/full; echo $?");
    EXPECT_EQ(run.out, "zandrel: cannot write to standard output: No space left on device\n2\n");
    int changed = 0;
    for (const std::string& f : files) {
        changed += read_file(f) == pair.right;
    }
    EXPECT_LE(changed, 1) << "only the file whose line could not be written";
#endif
}

TEST(HostileRuns, AFileNamedTwiceIsRebuiltOnce) {
    TempDir dir;
    const Pair pair = las_pair(5);
    const std::string path = dir.file("twice.las");
    write_file(path, pair.wrong);
    const std::string link = dir.file("link.las");
    fs::create_hard_link(u8path(path), u8path(link));
    const Outcome run = run_program({ZANDREL_PATH, "rebuild", "-q", "-j", "2", path, link, path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, path + ": updated: point_count 6 -> 5\n" + link + ": unchanged\n" + path +
                           ": unchanged\n");
    EXPECT_EQ(read_file(path), pair.right);
}

#ifndef _WIN32
// Runs `args` in a child limited to `threads` processes and threads of its user (as the
// unprivileged user nobody when run as root, whom the limit does not bind), with standard error
// on standard output.
Outcome run_with_thread_limit(const std::vector<std::string>& args, rlim_t threads) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return run_in_child([&] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        // The leak check of a sanitizer build needs a thread of its own at exit.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const rlimit limit{threads, threads};
        if (geteuid() == 0) {
            const gid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
                setrlimit(RLIMIT_NPROC, &limit) != 0 || setuid(65534) != 0) {
                _exit(90);
            }
        } else if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
            _exit(90);
        }
        execv(argv[0], argv.data());
        _exit(127);
    });
}
#endif

TEST(HostileRuns, WorkerThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
    SKIP_ON_WINDOWS("threads are limited by RLIMIT_NPROC");
#ifndef _WIN32
    // The program, its files and their folder, reachable for the unprivileged user.
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string program = dir.file("zandrel");
    fs::copy_file(ZANDREL_PATH, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const Pair pair = las_pair(50);
    const std::vector<std::string> files = write_copies(dir, pair.wrong, 300);
    for (const std::string& f : files) {
        ASSERT_EQ(chmod(f.c_str(), 0666), 0);
    }
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), program);
        args.insert(args.end(), files.begin(), files.end());
        return args;
    };
    // One process and no thread, then a few threads of the fifty asked for.
    for (const rlim_t limit : {rlim_t{1}, rlim_t{4}}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        const Outcome verify = run_with_thread_limit(with({"verify", "-q", "-j", "50"}), limit);
        ASSERT_NE(verify.status, 90) << "cannot become the unprivileged user";
        EXPECT_EQ(verify.status, 1) << verify.out.substr(0, 400);
        std::istringstream lines(verify.out);
        int differs = 0;
        for (std::string line; std::getline(lines, line);) {
            differs += line.find(": differs: ") != std::string::npos;
        }
        EXPECT_EQ(differs, 300);
    }
    const Outcome rebuild = run_with_thread_limit(with({"rebuild", "-q", "-j", "50"}), 1);
    EXPECT_EQ(rebuild.status, 0) << rebuild.out.substr(0, 400);
    EXPECT_EQ(std::count(rebuild.out.begin(), rebuild.out.end(), '\n'), 300);
    for (const std::string& f : files) {
        EXPECT_EQ(read_file(f), pair.right) << f;
    }
#endif
}

// A failure that the system causes is named: a file size limit, a name too long, a read-only
// file system. The rebuild then writes nothing, and never dies of SIGXFSZ.
TEST(HostileRuns, TheSystemsCauseOfAFailureIsNamed) {
    SKIP_ON_WINDOWS("the causes are set up with POSIX limits and mounts");
#ifndef _WIN32
    TempDir dir;
    const Pair pair = las_pair(5);
    const std::string wrong = dir.file("wrong.las");
    struct Case {
        const char* what;
        std::function<bool()> setup; // in the child, before zandrel starts; false: cannot
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases{
        {"file size limit",
         [] {
             const rlimit none{0, 0};
             return setrlimit(RLIMIT_FSIZE, &none) == 0;
         },
         {"rebuild", wrong},
         wrong + ": error: the header could not be written; the old header is in place again "
                 "(the file size limit of the process forbids the write)\n"},
        {"name too long",
         [] { return true; },
         {"verify", dir.file(std::string(300, 'n') + ".las")},
         ": error: the file name, or a part of it, is too long for the system\n"},
        {"read-only file system",
         [&] {
             const std::string folder = dir.path().string();
             return unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
         },
         {"rebuild", wrong},
         wrong + ": error: the header differs, but the file cannot be opened for writing (the "
                 "file system is read-only)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(wrong, pair.wrong);
        std::vector<std::string> args{ZANDREL_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const Outcome run = run_in_child([&] {
            if (!c.setup()) {
                _exit(90);
            }
            execv(argv[0], argv.data());
            _exit(127);
        });
        if (run.status == 90) {
            std::cout << "[ SKIPPED  ] " << c.what << ": cannot be set up here\n";
            continue;
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.ends_with(c.said)) << run.out;
        EXPECT_EQ(read_file(wrong), pair.wrong);
    }
#endif
}

// A report that passes the file size limit is a report that cannot be written: the rebuild stops
// writing headers and says so, Pelgrin says so, and neither dies of SIGXFSZ.
TEST(HostileRuns, AReportPastTheFileSizeLimitIsAFailedWrite) {
    SKIP_ON_WINDOWS("the limit is RLIMIT_FSIZE");
#ifndef _WIN32
    TempDir dir;
    const Pair pair = las_pair(5);
    const std::vector<std::string> files = write_copies(dir, pair.wrong, 20);
    const std::string report = dir.file("report.txt");
    // Standard error on the captured pipe, the report into a file of at most 200 bytes.
    const auto run_limited = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return run_in_child([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const rlimit limit{200, 200};
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(90);
            }
            execv(argv[0], argv.data());
            _exit(127);
        });
    };
    std::vector<std::string> args{ZANDREL_PATH, "rebuild", "-j", "2"};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome rebuild = run_limited(args);
    EXPECT_EQ(rebuild.status, 2);
    EXPECT_EQ(rebuild.out, "zandrel: cannot write to standard output: File too large\n");
    const Bytes written = read_file(report);
    const auto lines = std::count(written.begin(), written.end(), '\n');
    int changed = 0;
    for (const std::string& f : files) {
        changed += read_file(f) == pair.right;
    }
    // The files named, and the one whose line was cut by the limit.
    EXPECT_GE(lines, 1);
    EXPECT_LE(changed, lines + 1);

    const Outcome pelgrin = run_limited({PELGRIN_PATH, files[0]});
    EXPECT_EQ(pelgrin.status, -1);
    EXPECT_EQ(pelgrin.out,
              "Pelgrin: cannot write the report of " + files[0] + ": File too large\n");
#endif
}

// The returning interface names a full table of descriptors, for the open to read and the one to
// write.
TEST(HostileRuns, TooManyOpenFilesIsNamed) {
    SKIP_ON_WINDOWS("the descriptors are limited by RLIMIT_NOFILE");
#ifndef _WIN32
    TempDir dir;
    const std::string wrong = dir.file("wrong.las");
    write_file(wrong, las_pair(5).wrong);
    const Outcome run = run_in_child([&] {
        zandrel_plan plan;
        const int planned = zandrel_plan_rebuild(wrong.c_str(), 0, 1, &plan);
        // No descriptor left above the lowest free one: every open now fails.
        const int lowest = dup(0);
        close(lowest);
        const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(90);
        }
        const int applied = zandrel_apply(wrong.c_str(), &plan);
        const int replanned = zandrel_plan_rebuild(wrong.c_str(), 0, 1, &plan);
        zandrel_description* d = nullptr;
        const int described = zandrel_describe(wrong.c_str(), &d);
        zandrel_description_free(d);
        std::printf("%d %d %d %d\n", planned, applied, replanned, described);
    });
    ASSERT_NE(run.status, 90);
    EXPECT_EQ(run.out, std::to_string(ZANDREL_OK) + " " + std::to_string(ZANDREL_E_TOO_MANY_OPEN) +
                           " " + std::to_string(ZANDREL_E_TOO_MANY_OPEN) + " " +
                           std::to_string(ZANDREL_E_TOO_MANY_OPEN) + "\n");
    EXPECT_STREQ(zandrel_strerror(ZANDREL_E_TOO_MANY_OPEN),
                 "too many files are open (the limit of the process or of the system)");
    EXPECT_EQ(read_file(wrong), las_pair(5).wrong);
#endif
}

#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The peak resident memory of `args` run with its output thrown away, in KiB, and its status.
std::pair<long, int> peak_memory_of(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    wait4(pid, &wstatus, 0, &usage);
    return {usage.ru_maxrss, decode_status(wstatus)};
}

Bytes las12_with_vlrs(const Bytes& records, uint32_t count) {
    Bytes out = header_bytes(make_header(2, 1));
    out.insert(out.end(), records.begin(), records.end());
    put<uint32_t>(out, 96, static_cast<uint32_t>(out.size()));
    put<uint32_t>(out, 100, count);
    put<uint32_t>(out, 107, 0);
    return out;
}

Bytes vlr_record(std::string_view user, uint16_t id, const Bytes& payload) {
    Bytes out(54, 0);
    std::memcpy(&out[2], user.data(), user.size());
    put<uint16_t>(out, 18, id);
    put<uint16_t>(out, 20, static_cast<uint16_t>(payload.size()));
    std::memcpy(&out[22], "\x01\x02 a record with controls \x7f", 28);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
#endif

// What info keeps and prints of a file is bounded whatever the file holds: many records, GeoTIFF
// keys that each point at a whole record of values, text areas of control bytes. Two workers over
// such files stay far below 64 MiB.
TEST(HostileRuns, DescribingAFileTakesBoundedMemory) {
    SKIP_ON_WINDOWS("the peak memory is read with wait4");
#ifndef _WIN32
    TempDir dir;
    Bytes many;
    for (int i = 0; i < 100000; ++i) {
        const Bytes one = vlr_record("owner", 7, {});
        many.insert(many.end(), one.begin(), one.end());
    }
    const std::string many_path = dir.file("many.las");
    write_file(many_path, las12_with_vlrs(many, 100000));
    fs::copy_file(u8path(many_path), u8path(dir.file("many2.las")));
    // 300 keys, each pointing at all 8190 doubles of the parameter record; text areas.
    Bytes keys;
    for (const uint16_t v : {uint16_t{1}, uint16_t{1}, uint16_t{0}, uint16_t{300}}) {
        put<uint16_t>(keys, keys.size(), v);
    }
    for (uint16_t k = 0; k < 300; ++k) {
        for (const uint16_t v :
             {uint16_t(3000 + k), uint16_t{34736}, uint16_t{8190}, uint16_t{0}}) {
            put<uint16_t>(keys, keys.size(), v);
        }
    }
    Bytes values;
    for (std::size_t i = 0; i < 8190; ++i) {
        put<double>(values, values.size(), 1.2345678901234567e-300);
    }
    Bytes records = vlr_record("LASF_Projection", 34735, keys);
    const Bytes doubles = vlr_record("LASF_Projection", 34736, values);
    records.insert(records.end(), doubles.begin(), doubles.end());
    for (int i = 0; i < 40; ++i) {
        const Bytes text = vlr_record("LASF_Spec", 3, Bytes(65000, 0x01));
        records.insert(records.end(), text.begin(), text.end());
    }
    write_file(dir.file("keys.las"), las12_with_vlrs(records, 42));

    for (const char* form : {"--json", "--wkt"}) {
        const auto [kib, status] =
            peak_memory_of({ZANDREL_PATH, "info", form, "-j", "2", many_path, dir.file("many2.las"),
                            dir.file("keys.las"), dir.file("keys.las")});
        EXPECT_EQ(status, 0);
        // A sanitizer keeps freed memory aside and shadows the rest: its figures are not ours.
        if (!kSanitized) {
            EXPECT_LT(kib, 64 * 1024) << form;
        }
    }
    // What is not listed is counted.
    const Outcome text = run_program({ZANDREL_PATH, "info", many_path});
    EXPECT_NE(text.out.find("\n  VLR 999               owner 7, 0 bytes: "), std::string::npos);
    EXPECT_EQ(text.out.find("\n  VLR 1000 "), std::string::npos);
    EXPECT_NE(text.out.find("\n  Not Listed            99000 more records\n"), std::string::npos);
    const json described =
        json::parse(run_program({ZANDREL_PATH, "info", "--json", many_path}).out);
    EXPECT_EQ(described["vlrs"].size(), 1000u);
    EXPECT_EQ(described["vlrs_unlisted"], 99000);
#endif
}

#ifndef _WIN32
// What a program shows on a terminal (through a pseudo-terminal) and through a pipe.
struct Shown {
    std::string terminal;
    std::string pipe;
};
#endif

#ifndef _WIN32
Shown shown(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    return {run_program({"/usr/bin/script", "-qec", command, "/dev/null"}).out,
            shell(command + " 2>/dev/null").out};
}
#endif

TEST(HostileRuns, ControlsOfNamesAndHeaderTextsAreEscapedOnATerminalOnly) {
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
#ifndef _WIN32
    TempDir dir;
    // A name that retitles the terminal, and a header text with C1 controls raw (0x9b) and in
    // UTF-8 (C2 9B), beside an accented letter that must stay as it is.
    const std::string name = dir.file("x\x1b]0;owned\x07.las");
    LAS12Header h = make_header(2, 1);
    std::strcpy(h.SystemIdentifier, "a\x9b"
                                    "b\xC2\x9b"
                                    "c\xC3\xA9\x1b");
    write_file(name, header_bytes(h));

    const Shown info = shown({ZANDREL_PATH, "info", name});
    EXPECT_NE(info.terminal.find("x\\x1b]0;owned\\x07.las"), std::string::npos) << info.terminal;
    EXPECT_NE(info.terminal.find("a\\x9bb\\u009bc\xC3\xA9\\x1b"), std::string::npos);
    EXPECT_EQ(info.terminal.find('\x1b'), std::string::npos);
    EXPECT_NE(info.pipe.find(name + "\n"), std::string::npos) << "raw to a pipe";
    EXPECT_NE(info.pipe.find("a\x9b"
                             "b\xC2\x9b"
                             "c\xC3\xA9\x1b\n"),
              std::string::npos);

    const Shown verify = shown({ZANDREL_PATH, "verify", name});
    EXPECT_NE(verify.terminal.find("x\\x1b]0;owned\\x07.las: "), std::string::npos);
    EXPECT_NE(verify.pipe.find(name + ": "), std::string::npos);

    // JSON on a terminal: the C1 controls as \u escapes, which read back the same.
    const Shown as_json = shown({ZANDREL_PATH, "info", "--json", name});
    EXPECT_NE(as_json.terminal.find("\\u009b"), std::string::npos) << as_json.terminal;
    EXPECT_EQ(as_json.terminal.find("\xC2\x9b"), std::string::npos);

    // Pelgrin: the header texts escaped.
    const std::string plain = dir.file("plain.las");
    write_file(plain, header_bytes(h));
    const Shown pelgrin = shown({PELGRIN_PATH, plain});
    EXPECT_NE(pelgrin.terminal.find("System Identifier            a\\x9bb\\u009bc\xC3\xA9\\x1b"),
              std::string::npos)
        << pelgrin.terminal;
    EXPECT_NE(pelgrin.pipe.find("System Identifier            a\x9b"
                                "b\xC2\x9b"
                                "c\xC3\xA9\x1b\n"),
              std::string::npos);
#endif
}

// Pelgrin's messages name the file and print header bytes as digits: on a terminal they show
// their controls as escapes, as the header texts do; through a pipe every byte is as it was.
TEST(HostileRuns, PelgrinShowsNamesAndHeaderBytesEscapedOnATerminalOnly) {
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
#ifndef _WIN32
    TempDir dir;
    const std::string title = "x\x1b]0;owned\x07";
    const std::string title_shown = "x\\x1b]0;owned\\x07";
    struct Case {
        const char* what;
        std::string name; // the file's name in the folder
        int at = -1;      // a header byte set to `value`, or none
        unsigned char value = 0;
        bool write = true;    // the file exists
        std::string terminal; // what the terminal shows, '@' for the folder's path
        std::string pipe;     // what a pipe gets
    };
    const std::vector<Case> cases{
        {"missing", title + ".las", -1, 0, false,
         "Unable to open file @/" + title_shown + ".las in file_access()",
         "Unable to open file @/" + title + ".las in file_access()"},
        {"missing, second message",
         "\x9b"
         "2J.las",
         -1, 0, false, "File @/\\x9b2J.las does NOT exist",
         "File @/\x9b"
         "2J.las does NOT exist"},
        {"reported", title + ".las", -1, 0, true, "@/" + title_shown + ".las\r\n",
         "@/" + title + ".las\n"},
        {"extension", title + ".lax", -1, 0, true, "@/" + title_shown + ".lax is not .las",
         "@/" + title + ".lax is not .las"},
        // 0xEB + '0' is ESC, 0x6B + '0' a raw C1 CSI.
        {"major version", "v.las", 24, 0xEB, true, "version \\x1b.x", "version \x1b.x"},
        {"minor version", "m.las", 25, 0x6B, true, "version 1.\\x9b", "version 1.\x9b"},
        {"format", "f.las", 104, 0xEB, true, "f.las is \\x1b. Only", "f.las is \x1b. Only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(c.name);
        Bytes bytes = header_bytes(make_header(2, 1));
        if (c.at >= 0) {
            bytes[static_cast<std::size_t>(c.at)] = c.value;
        }
        if (c.write) {
            write_file(path, bytes);
        }
        const Shown out = shown({PELGRIN_PATH, path});
        const auto in_folder = [&](std::string text) {
            const std::size_t at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, dir.path().string());
        };
        EXPECT_NE(out.terminal.find(in_folder(c.terminal)), std::string::npos) << out.terminal;
        EXPECT_EQ(out.terminal.find('\x1b'), std::string::npos);
        EXPECT_EQ(out.terminal.find('\x9b'), std::string::npos);
        EXPECT_NE(out.pipe.find(in_folder(c.pipe)), std::string::npos) << out.pipe;
        fs::remove(u8path(path));
    }
#endif
}

TEST(HostileRuns, NamesThatAreNotUtf8CarryTheirBytesInBase64) {
    SKIP_ON_WINDOWS("names are UTF-16 there, so every name reaches zandrel as UTF-8");
#ifndef _WIN32
    TempDir dir;
    const std::string bad = dir.file("bad\xff\xfe.las");
    const std::string good = dir.file("\xC3\xA9t\xC3\xA9.las");
    write_file(bad, las_pair(2).right);
    write_file(good, las_pair(2).right);
    const Outcome run = shell(std::string(ZANDREL_PATH) + " verify --json '" + bad + "' '" + good +
                              "' 'gone\xff.las'");
    std::istringstream lines(run.out);
    std::vector<json> objects;
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(json::parse(line));
    }
    ASSERT_EQ(objects.size(), 3u);
    const auto base64_of = [](const std::string& s) {
        constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < s.size(); i += 3) {
            uint32_t group = 0;
            const std::size_t n = std::min<std::size_t>(3, s.size() - i);
            for (std::size_t k = 0; k < 3; ++k) {
                group = group << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
            }
            for (std::size_t k = 0; k < 4; ++k) {
                out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63u] : '=';
            }
        }
        return out;
    };
    EXPECT_EQ(objects[0]["status"], "ok");
    EXPECT_EQ(objects[0]["file_base64"], base64_of(bad));
    EXPECT_FALSE(objects[1].contains("file_base64"));
    EXPECT_EQ(objects[1]["file"], good);
    EXPECT_EQ(objects[2]["status"], "error");
    EXPECT_EQ(objects[2]["file_base64"], base64_of("gone\xff.las"));
#endif
}

#ifndef _WIN32
// The inotify events of a file during `body`.
std::vector<uint32_t> events_during(const std::string& path, const std::function<void()>& body) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, path.c_str(),
                                IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY),
              0);
    body();
    std::vector<uint32_t> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            events.push_back(e->mask);
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(fd);
    return events;
}
#endif

TEST(HostileRuns, ARebuildWithNothingToWriteNeverOpensForWriting) {
    SKIP_ON_WINDOWS("the opens are watched with inotify");
#ifndef _WIN32
    TempDir dir;
    const Pair pair = las_pair(10);
    const std::string right = dir.file("right.las");
    write_file(right, pair.right);
    const std::vector<uint32_t> quiet = events_during(right, [&] {
        EXPECT_EQ(shell(std::string(ZANDREL_PATH) + " rebuild -q '" + right + "'").status, 0);
        EXPECT_EQ(zandrel_rebuild(right.c_str(), 0, nullptr), ZANDREL_OK);
    });
    ASSERT_FALSE(quiet.empty()) << "the file was read";
    for (const uint32_t mask : quiet) {
        EXPECT_EQ(mask & (IN_CLOSE_WRITE | IN_MODIFY), 0u) << std::hex << mask;
    }
    // A file that needs its header rewritten is opened for writing once.
    const std::string wrong = dir.file("wrong.las");
    write_file(wrong, pair.wrong);
    const std::vector<uint32_t> written = events_during(wrong, [&] {
        EXPECT_EQ(shell(std::string(ZANDREL_PATH) + " rebuild -q '" + wrong + "'").status, 0);
    });
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [](uint32_t m) { return (m & IN_CLOSE_WRITE) != 0; }),
              1);
    EXPECT_EQ(read_file(wrong), pair.right);
#endif
}

} // namespace
