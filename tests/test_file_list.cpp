// Lists of files for runs split over many machines: --files-from (lines or NUL-ended names) and
// --shard K/N, alone and through zandrel.
#include "file_list.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#endif

using namespace testsupport;

namespace {

// The names that a NameReader finds in `bytes` when each read brings at most `piece` of them,
// and why it stopped.
struct Read {
    std::vector<std::string> names;
    zandrel::NameReader::Stop stop;
};

Read names_in(std::string_view bytes, bool nul, std::size_t piece, std::size_t fail_at = SIZE_MAX) {
    std::size_t at = 0;
    zandrel::NameReader reader(
        [&](char* into, std::size_t size) -> long long {
            if (at >= fail_at) {
                return -1;
            }
            const std::size_t n = std::min({size, piece, bytes.size() - at});
            std::memcpy(into, bytes.data() + at, n);
            at += n;
            return static_cast<long long>(n);
        },
        nul, 16);
    Read out;
    for (std::string name; reader.next(name);) {
        out.names.push_back(name);
    }
    out.stop = reader.stop();
    return out;
}

TEST(FileList, LinesAndNulEndedNamesWhateverTheReadsBring) {
    using Stop = zandrel::NameReader::Stop;
    const std::string lines = "a.las\nb c.las\r\n\n\r\n\xC3\xA9.las";
    // With NUL-ended names a carriage return is part of a name, at its end too.
    const std::string nul("a\nb.las\0\0c\r.las\0d.las\0e\r\0", 26);
    // Reads of one byte, of a few, and of a whole block of the reader (16 bytes).
    for (const std::size_t piece : {1u, 3u, 16u}) {
        SCOPED_TRACE(piece);
        const Read read_lines = names_in(lines, false, piece);
        EXPECT_EQ(read_lines.names, (std::vector<std::string>{"a.las", "b c.las", "\xC3\xA9.las"}));
        EXPECT_EQ(read_lines.stop, Stop::none);
        EXPECT_EQ(names_in(nul, true, piece).names,
                  (std::vector<std::string>{"a\nb.las", "c\r.las", "d.las", "e\r"}));
    }
    // A read that fails ends the list after the names before it, and says so.
    const Read failed = names_in(lines, false, 3, 9);
    EXPECT_EQ(failed.names, (std::vector<std::string>{"a.las"}));
    EXPECT_EQ(failed.stop, Stop::read_failed);
    // A name longer than any system takes: not a list of names (here lines read as "-0").
    const std::string endless(zandrel::kLongestListedName + 1, 'x');
    const Read too_long =
        names_in(std::string("a.las\0", 6) + endless + '\0' + "b.las", true, 1 << 20);
    EXPECT_EQ(too_long.names, (std::vector<std::string>{"a.las"}));
    EXPECT_EQ(too_long.stop, Stop::name_too_long);
    const std::string longest(zandrel::kLongestListedName, 'x');
    EXPECT_EQ(names_in(longest + "\n", false, 1 << 20).names, (std::vector<std::string>{longest}));
}

TEST(FileList, ShardsArePartsInOrderThatMakeTheWhole) {
    for (const std::size_t m : {0u, 1u, 7u, 100u}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < m; ++i) {
            names.push_back(std::to_string(i));
        }
        for (const std::size_t n : {1u, 3u, 7u, 16u}) {
            std::vector<std::string> joined;
            std::size_t largest = 0, smallest = SIZE_MAX;
            for (std::size_t k = 1; k <= n; ++k) {
                const std::vector<std::string> part = zandrel::shard_of(names, {k, n});
                joined.insert(joined.end(), part.begin(), part.end());
                largest = std::max(largest, part.size());
                smallest = std::min(smallest, part.size());
            }
            EXPECT_EQ(joined, names) << m << " names in " << n << " shards";
            EXPECT_LE(largest - smallest, 1u);
        }
    }
}

TEST(FileList, ShardSpecifications) {
    const auto parsed = [](const char* text) {
        const auto s = zandrel::parse_shard(text);
        return s ? std::to_string(s->k) + "/" + std::to_string(s->n) : std::string("none");
    };
    EXPECT_EQ(parsed("1/1"), "1/1");
    EXPECT_EQ(parsed("3/16"), "3/16");
    for (const char* bad : {"0/3", "4/3", "1/0", "", "/", "1/", "/3", "a/3", "1/3x", "-1/3", "1 /3",
                            "1/99999999999999999999", "1/4294967296"}) {
        EXPECT_EQ(parsed(bad), "none") << bad;
    }
}

// A name that a list of lines cannot carry (on Windows, where no name holds a newline, one with
// blanks), how JSON writes it, and the null device.
#ifdef _WIN32
const std::string kOddName = "odd name .las";
const std::string kOddNameInJson = "odd name .las";
const std::string kNullDevice = "NUL";
#else
const std::string kOddName = "odd\nname.las";
const std::string kOddNameInJson = "odd\\nname.las";
const std::string kNullDevice = "/dev/null";
#endif

TEST(FileList, ZandrelTakesItsListAndItsShard) {
    TempDir dir;
    // Files without points whose headers say so.
    LAS12Header h = make_header(2, 0);
    h.NumberOfPointReturns = 0;
    std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
    h.MinX = h.MaxX = h.MinY = h.MaxY = h.MinZ = h.MaxZ = 0.0;
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back(dir.file(i == 4 ? kOddName : "f" + std::to_string(i) + ".las"));
        write_file(files.back(), header_bytes(h));
    }
    std::string nul_list, line_list;
    for (const std::string& f : files) {
        nul_list += f + '\0';
        if (f.find('\n') == std::string::npos) {
            line_list += f + "\n";
        }
    }
    write_file(dir.file("list0"), Bytes(nul_list.begin(), nul_list.end()));
    write_file(dir.file("list"), Bytes(line_list.begin(), line_list.end()));
    const std::string zandrel = ZANDREL_PATH;
    const Outcome whole =
        run_program({zandrel, "info", "--json", "--files-from", dir.file("list0"), "-0"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 10);
    EXPECT_NE(whole.out.find(kOddNameInJson), std::string::npos);

    // Three shards, concatenated, are the whole run.
    std::string joined;
    for (int k = 1; k <= 3; ++k) {
        joined += run_program({zandrel, "info", "--json", "--files-from", dir.file("list0"), "-0",
                               "--shard", std::to_string(k) + "/3"})
                      .out;
    }
    EXPECT_EQ(joined, whole.out);

    // More parts than files: the empty parts print nothing and end well, in every subcommand.
    for (const char* sub : {"info", "verify", "rebuild"}) {
        std::string parts;
        for (int k = 1; k <= 16; ++k) {
            const Outcome part =
                run_program({zandrel, sub, "--json", "--files-from", dir.file("list0"), "-0",
                             "--shard", std::to_string(k) + "/16"});
            EXPECT_EQ(part.status, 0) << sub << " " << k << "/16";
            parts += part.out;
        }
        const Outcome one =
            run_program({zandrel, sub, "--json", "--files-from", dir.file("list0"), "-0"});
        EXPECT_EQ(parts, one.out) << sub;
    }

    // From standard input, one name a line, after the names given as arguments.
    const Outcome piped = spawn(
        Spawn{.args = {zandrel, "verify", files[0], "--files-from", "-"}, .input = line_list});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'),
              1 + std::count(line_list.begin(), line_list.end(), '\n'));
    EXPECT_TRUE(piped.out.starts_with(files[0] + ": ok\n" + files[0] + ": ok\n"));

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"verify"},
                                                {"verify", "--files-from", dir.file("missing")},
                                                {"verify", "--files-from", kNullDevice},
                                                {"verify", "-0", files[0]},
                                                {"verify", "--shard", "4/3", files[0]}}) {
        std::vector<std::string> args{zandrel};
        args.insert(args.end(), bad.begin(), bad.end());
        const Outcome r = run_program(args);
        EXPECT_EQ(r.status, 2) << bad.back();
        EXPECT_EQ(r.out, "");
    }
}

#ifndef _WIN32
// Reads from `fd` until `want` has come, for at most `seconds`: what came.
std::string read_until(int fd, const std::string& want, int seconds) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.find(want) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}
#endif

// A list whose writer stays open: each name is worked on as it comes, and its result shows
// before the next name does, whether the list is standard input or a FIFO, on one worker or two.
TEST(FileList, NamesAreWorkedOnAsTheyCome) {
    SKIP_ON_WINDOWS("the list is written through a POSIX pipe and a FIFO");
#ifndef _WIN32
    TempDir dir;
    LAS12Header h = make_header(2, 0);
    h.NumberOfPointReturns = 0;
    std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
    h.MinX = h.MaxX = h.MinY = h.MaxY = h.MinZ = h.MaxZ = 0.0;
    const std::string a = dir.file("a.las");
    const std::string b = dir.file("b.las");
    write_file(a, header_bytes(h));
    write_file(b, header_bytes(h));
    const std::string fifo = dir.file("list.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool from_fifo : {false, true}) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(from_fifo ? "FIFO" : "standard input") + ", -j " + jobs);
            int in[2];
            int out[2];
            ASSERT_EQ(pipe(in), 0);
            ASSERT_EQ(pipe(out), 0);
            std::string list = from_fifo ? fifo : "-";
            std::vector<std::string> args{ZANDREL_PATH, "verify", "-j", jobs, "--files-from", list};
            std::vector<char*> argv;
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(in[0], STDIN_FILENO);
                dup2(out[1], STDOUT_FILENO);
                close(in[0]);
                close(in[1]);
                close(out[0]);
                close(out[1]);
                execv(argv[0], argv.data());
                _exit(127);
            }
            close(in[0]);
            close(out[1]);
            // The FIFO's writer: opened once zandrel opens it for reading.
            const int writer = from_fifo ? open(fifo.c_str(), O_WRONLY) : in[1];
            const auto send = [&](const std::string& name) {
                const std::string line = name + "\n";
                EXPECT_EQ(write(writer, line.data(), line.size()),
                          static_cast<ssize_t>(line.size()));
            };
            send(a);
            EXPECT_EQ(read_until(out[0], a + ": ok\n", 20), a + ": ok\n");
            send(b);
            EXPECT_EQ(read_until(out[0], b + ": ok\n", 20), b + ": ok\n");
            close(writer);
            if (from_fifo) {
                close(in[1]);
            }
            EXPECT_EQ(read_until(out[0], "never", 20), "");
            close(out[0]);
            // A run that hangs is ended, and fails.
            int wstatus = 0;
            for (int i = 0; i < 200 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) {
                usleep(100000);
            }
            if (waitpid(pid, &wstatus, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "zandrel did not end with its list";
            }
            EXPECT_EQ(decode_status(wstatus), 0);
        }
    }
#endif
}

} // namespace
