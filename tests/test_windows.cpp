// What Windows changes, tested on every system where it makes sense: UTF-8 names whole through
// both programs and the library, files past 4 GiB, the line ends of text and JSON output, and (on
// Windows only) files that another program holds open.
#include "platform.hpp"
#include "support.hpp"

#include <nlohmann/json.hpp>

using namespace testsupport;

namespace {

// A LAS 1.2 file of format 0 whose header holds the counts and bounds of its three records, or,
// with `wrong`, one point too many.
Bytes small_las(bool wrong = false) {
    LAS12Header h = make_header(2, 0);
    const Point points[] = {{10, 20, 30, 1, 0}, {-5, 40, 1, 2, 0}, {25, -1, 2, 2, 0}};
    h.NumberOfPointReturns = wrong ? 4 : 3;
    std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
    h.NumberOfPointsByReturn[0] = 1;
    h.NumberOfPointsByReturn[1] = 2;
    h.MinX = -5 * h.XScaleFactor + h.XOffset;
    h.MaxX = 25 * h.XScaleFactor + h.XOffset;
    h.MinY = -1 * h.YScaleFactor + h.YOffset;
    h.MaxY = 40 * h.YScaleFactor + h.YOffset;
    h.MinZ = 1 * h.ZScaleFactor + h.ZOffset;
    h.MaxZ = 30 * h.ZScaleFactor + h.ZOffset;
    Bytes bytes = header_bytes(h);
    for (const Point& p : points) {
        append_point(bytes, p, 20);
    }
    return bytes;
}

TEST(Utf8Names, ReachBothProgramsAndTheLibraryWhole) {
    TempDir dir;
    for (const std::string name : {"\xC3\xA9t\xC3\xA9.las", "\xE6\xB8\xAC\xE9\x87\x8F.las"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        write_file(path, small_las(true));

        const Outcome viewer = run_pelgrin({path});
        EXPECT_EQ(viewer.status, 0) << viewer.out;
        EXPECT_NE(viewer.out.find(file_line(path)), std::string::npos) << viewer.out;

        const Outcome verify = run_program({ZANDREL_PATH, "verify", "--json", path});
        EXPECT_EQ(verify.status, 1);
        const nlohmann::json line = nlohmann::json::parse(verify.out);
        EXPECT_EQ(line["file"], path);
        EXPECT_EQ(line["status"], "differs");

        const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", path});
        EXPECT_EQ(rebuild.status, 0);
        EXPECT_EQ(rebuild.out, path + ": updated: point_count 4 -> 3\n");
        EXPECT_EQ(read_file(path), small_las());

        zandrel_header header;
        EXPECT_EQ(zandrel_read_header(path.c_str(), &header), ZANDREL_OK);
        EXPECT_EQ(header.counts.point_count, 3u);
    }
}

// Text reports end their lines as the system does (CR LF on Windows, LF elsewhere); JSON Lines
// are the same bytes everywhere.
TEST(LineEnds, TextAsTheSystemWritesItJsonTheSameEverywhere) {
    TempDir dir;
    const std::string path = dir.file("ends.las");
    write_file(path, small_las());
#ifdef _WIN32
    const std::string text_end = "\r\n";
#else
    const std::string text_end = "\n";
#endif
    for (const Outcome& text : {run_pelgrin({path}), run_program({ZANDREL_PATH, "info", path}),
                                run_program({ZANDREL_PATH, "verify", path})}) {
        EXPECT_EQ(text.status, 0);
        const auto lines = std::count(text.raw.begin(), text.raw.end(), '\n');
        EXPECT_GT(lines, 0);
        std::size_t ends = 0;
        for (std::size_t at = 0; (at = text.raw.find(text_end, at)) != std::string::npos;
             at += text_end.size()) {
            ++ends;
        }
        EXPECT_EQ(ends, static_cast<std::size_t>(lines)) << text.raw;
    }
#ifdef _WIN32
    // A list of names written by a Windows program ends its lines in CR LF.
    const std::string list = dir.file("list.txt");
    const std::string lines = path + "\r\n" + path + "\r\n";
    write_file(list, Bytes(lines.begin(), lines.end()));
    const Outcome listed = run_program({ZANDREL_PATH, "verify", "--files-from", list});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, path + ": ok\n" + path + ": ok\n");
#endif
    for (const char* command : {"info", "verify", "rebuild"}) {
        SCOPED_TRACE(command);
        const Outcome json = run_program({ZANDREL_PATH, command, "--json", path});
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.raw.find('\r'), std::string::npos);
        EXPECT_TRUE(json.raw.ends_with("}\n"));
    }
}

// 2^28 + 5 records of 20 bytes: the records end 5 GiB into a sparse file, and the last one, far
// past 4 GiB, holds the largest X. Sizes or offsets of 32 bits would lose it.
TEST(LargeFiles, RecordsPastFourGibAreCountedAndRebuilt) {
    TempDir dir;
    const std::string path = dir.file("large.las");
    const uint64_t records = (uint64_t{1} << 28) + 5;
    LAS12Header h = make_header(2, 0);
    h.NumberOfPointReturns = 7;
    write_file(path, header_bytes(h));
    if (const std::string error = set_size(path, 227 + 20 * records); !error.empty()) {
        GTEST_SKIP() << "the file system takes no sparse file of 5 GiB: " << error;
    }
    Bytes last;
    append_point(last, {12345, 0, 0, 1, 0}, 20);
    {
        const zandrel::os::Handle file =
            zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::update);
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(file.write_at(last.data(), last.size(), 227 + 20 * (records - 1)), 20);
    }
    const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", "--json", "-q", path});
    EXPECT_EQ(rebuild.status, 0) << rebuild.out;
    const Bytes header = [&] {
        Bytes b(227);
        std::FILE* f = open_file(path, "rb");
        EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
        std::fclose(f);
        return b;
    }();
    EXPECT_EQ(get<uint32_t>(header, 107), records);
    double max_x;
    std::memcpy(&max_x, &header[179], 8);
    EXPECT_EQ(max_x, 12345 * h.XScaleFactor + h.XOffset);
    zandrel_header read;
    ASSERT_EQ(zandrel_read_header(path.c_str(), &read), ZANDREL_OK);
    EXPECT_EQ(read.file_size, 227 + 20 * records);
    EXPECT_EQ(read.records_end, 227 + 20 * records);
}

TEST(Sharing, AFileHeldWithoutWriteSharingIsNeverWritten) {
    SKIP_UNLESS_WINDOWS("a POSIX open takes no share mode");
#ifdef _WIN32
    TempDir dir;
    const std::string path = dir.file("held.las");
    const Bytes wrong = small_las(true);
    write_file(path, wrong);
    const std::string in_use = path + ": error: the file is in use by another program\n";
    {
        // Another program writes the file and lets others read it: a verify reads it, a rebuild
        // refuses it with its own message and writes nothing.
        const HeldFile holder(path, true);
        ASSERT_TRUE(holder.held());
        const Outcome verify = run_program({ZANDREL_PATH, "verify", path});
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(verify.out, path + ": differs: point_count 4 -> 3\n");
        const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", path});
        EXPECT_EQ(rebuild.status, 2);
        EXPECT_EQ(rebuild.out, in_use);
        zandrel_rebuild_result result;
        EXPECT_EQ(zandrel_rebuild(path.c_str(), 0, &result), ZANDREL_E_IN_USE);
        EXPECT_EQ(result.written, 0);
    }
    {
        // Held without any sharing, the file cannot even be read.
        const HeldFile holder(path, false);
        ASSERT_TRUE(holder.held());
        const Outcome verify = run_program({ZANDREL_PATH, "verify", path});
        EXPECT_EQ(verify.status, 2);
        EXPECT_EQ(verify.out, in_use);
    }
    EXPECT_EQ(read_file(path), wrong);
    // Let go, it is rebuilt.
    EXPECT_EQ(run_program({ZANDREL_PATH, "rebuild", path}).status, 0);
    EXPECT_EQ(read_file(path), small_las());
#endif
}

TEST(ReadOnly, AFileWithTheReadOnlyAttributeKeepsItsHeader) {
    SKIP_UNLESS_WINDOWS("permission bits do not stop root; Rebuild.FileThatCannotBeOpenedForUpdate "
                        "uses the immutable attribute there");
    TempDir dir;
    const std::string path = dir.file("read-only.las");
    const Bytes wrong = small_las(true);
    write_file(path, wrong);
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(u8path(path), writable, fs::perm_options::remove);
    zandrel_rebuild_result result;
    const int status = zandrel_rebuild(path.c_str(), 0, &result);
    fs::permissions(u8path(path), writable, fs::perm_options::add);
    EXPECT_EQ(status, ZANDREL_E_READ_ONLY);
    EXPECT_EQ(result.written, 0);
    EXPECT_EQ(read_file(path), wrong);
}

} // namespace
