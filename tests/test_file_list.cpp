// Lists of files for runs split over many machines: --files-from (lines or NUL-ended names) and
// --shard K/N, alone and through zandrel.
#include "file_list.hpp"
#include "support.hpp"

#include <sstream>

using namespace testsupport;

namespace {

TEST(FileList, LinesAndNulEndedNames) {
    std::istringstream lines("a.las\nb c.las\r\n\n\xC3\xA9.las");
    EXPECT_EQ(zandrel::read_names(lines, false),
              (std::vector<std::string>{"a.las", "b c.las", "\xC3\xA9.las"}));
    std::istringstream nul(std::string("a\nb.las\0\0c\r.las\0d.las", 22));
    EXPECT_EQ(zandrel::read_names(nul, true),
              (std::vector<std::string>{"a\nb.las", "c\r.las", "d.las"}));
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

} // namespace
