// update_header: the recount of point records and bounds, the bytes it leaves alone, the files it
// refuses, and the failures of the file operations.
#include "faulty_io.hpp"
#include "shells.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#ifndef _WIN32
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#endif

using namespace testsupport;

namespace {

// A bound as the header should hold it: the raw value times the scale, then plus the offset.
double scaled(int32_t raw, double scale, double offset) {
    // Storing the product in a volatile double rounds it before the offset is added, so the
    // compiler cannot fuse the two steps into one rounding; the result must match the rebuilt
    // header bit for bit.
    const volatile double product = static_cast<double>(raw) * scale; // never fused
    return product + offset;
}

// A pair of minor version and point data format; make_header and record_length_of derive the
// header and the record length from it.
struct Layout {
    uint8_t minor;
    uint8_t format;
};

// A LAS file: header, `gap` bytes of variable-length records, the points, then `tail` bytes of a
// partial record.
struct LasFile {
    // The header as built, kept so that recounted can derive the expected header from it.
    LAS12Header header;
    Bytes bytes;
};

// Points start at OffsetToData, 227 plus the gap: with gap 54 the first record begins at byte 281.
LasFile build(Layout layout, const std::vector<Point>& points, std::size_t gap = 0,
              std::size_t tail = 0) {
    LasFile f{make_header(layout.minor, layout.format), {}};
    f.header.OffsetToData = static_cast<uint32_t>(sizeof(LAS12Header) + gap);
    // One record is declared whenever a gap exists; the gap bytes themselves are only filler.
    f.header.NumberOfVariableLengthRecords = gap > 0 ? 1 : 0;
    f.bytes = header_bytes(f.header);
    for (std::size_t i = 0; i < gap; ++i) {
        // Cycles through 0x30 to 0x6C, so the bytes between the header and the points are not
        // uniform and a rebuild that touched them would show.
        f.bytes.push_back(static_cast<unsigned char>(0x30 + i % 61));
    }
    const std::size_t length = record_length_of(layout.format);
    for (const Point& p : points) {
        append_point(f.bytes, p, length);
    }
    for (std::size_t i = 0; i < tail; ++i) {
        // Descending bytes from 0xF0; callers keep tail below the record length, so these bytes
        // never form a whole record.
        f.bytes.push_back(static_cast<unsigned char>(0xF0 - i));
    }
    return f;
}

// The header block that the points call for, every other field as in `original`.
LAS12Header recounted(LAS12Header h, const std::vector<Point>& points) {
    // The total counts every point, whatever its return number.
    h.NumberOfPointReturns = static_cast<uint32_t>(points.size());
    uint32_t by_return[5] = {};
    for (const Point& p : points) {
        // Only return numbers 1 to 5 have a slot. For sample_points the returns 1,2,0,6,7,5,1,1
        // give by_return {3,1,0,0,1} and a total of 8.
        if (p.return_number >= 1 && p.return_number <= 5) {
            ++by_return[p.return_number - 1];
        }
    }
    std::memcpy(h.NumberOfPointsByReturn, by_return, sizeof by_return);
    // With no points, all six bounds are 0.0 and the counts stay zero from above.
    if (points.empty()) {
        h.MaxX = h.MinX = h.MaxY = h.MinY = h.MaxZ = h.MinZ = 0.0;
        return h;
    }
    // The extremes are picked on the raw integers and only then scaled, each axis on its own.
    const auto [lx, hx] = std::minmax_element(points.begin(), points.end(),
                                              [](auto& a, auto& b) { return a.x < b.x; });
    const auto [ly, hy] = std::minmax_element(points.begin(), points.end(),
                                              [](auto& a, auto& b) { return a.y < b.y; });
    const auto [lz, hz] = std::minmax_element(points.begin(), points.end(),
                                              [](auto& a, auto& b) { return a.z < b.z; });
    h.MaxX = scaled(hx->x, h.XScaleFactor, h.XOffset);
    h.MinX = scaled(lx->x, h.XScaleFactor, h.XOffset);
    h.MaxY = scaled(hy->y, h.YScaleFactor, h.YOffset);
    h.MinY = scaled(ly->y, h.YScaleFactor, h.YOffset);
    h.MaxZ = scaled(hz->z, h.ZScaleFactor, h.ZOffset);
    h.MinZ = scaled(lz->z, h.ZScaleFactor, h.ZOffset);
    return h;
}

// Overwrites the first 227 bytes; every caller passes a file at least one header block long.
Bytes with_header(Bytes bytes, const LAS12Header& h) {
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

// The exact text printed on success, with a leading carriage return and four trailing spaces; it
// is compared as a whole string.
std::string completion_line(const std::string& path) {
    return "\rHeader of file " + path + " has been updated    ";
}

// The message of a refused or failed rebuild, as the exported routine prints it.
std::string message_for(zandrel::Rebuild outcome, const std::string& path) {
    // The routine's message is a printf-style format with one %s for the path; null means the
    // outcome has no message.
    const char* format = zandrel::rebuild_message(outcome);
    if (format == nullptr) {
        ADD_FAILURE() << "no message for outcome " << static_cast<int>(outcome);
        return {};
    }
    std::string text = format;
    text.replace(text.find("%s"), 2, path);
    return text;
}

// A mix of signs and magnitudes, and of return numbers with uneven counts: 0, 1 (three times),
// 2, 5, 6 and 7.
std::vector<Point> sample_points() {
    // Z values near plus and minus ten million, and the last two points equal except for their
    // last field.
    return {{1000, -2000, 300, 1, 0},      {-5000, 7000, -40, 2, 0x1F},
            {250000, 3, 9999999, 0, 0x08}, {17, 123456, -10000001, 6, 0},
            {-3, -3, 0, 7, 0x10},          {99, 4000000, 12, 5, 0x03},
            {100, 100, 100, 1, 0},         {100, 100, 100, 1, 0x1F}};
}

} // namespace

// --- The rebuild of every record layout ---------------------------------------------------------

class RebuildLayout : public testing::TestWithParam<Layout> {};

TEST_P(RebuildLayout, RewritesOnlyTheCountsAndBoundsAndPrintsTheCompletionLine) {
    TempDir dir;
    const std::string path = dir.file("cloud.las");
    const std::vector<Point> points = sample_points();
    const std::size_t length = record_length_of(GetParam().format);
    // Variable-length records before the points and a partial record after them.
    const LasFile original = build(GetParam(), points, 54, length - 1);
    write_file(path, original.bytes);

    // Runs the exported routine and captures its status and standard output.
    const Outcome run = run_routine("update_header", path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, completion_line(path));
    // The whole file must equal the original with only the header replaced, which proves that the
    // gap, the points and the tail are untouched.
    EXPECT_EQ(read_file(path), with_header(original.bytes, recounted(original.header, points)));
}

// Every layout of versions 1.0 to 1.2 that has a record layout: formats 0 and 1 for 1.0 and 1.1,
// formats 0 to 3 for 1.2.
INSTANTIATE_TEST_SUITE_P(AllTypes, RebuildLayout,
                         testing::Values(Layout{0, 0}, Layout{0, 1}, Layout{1, 0}, Layout{1, 1},
                                         Layout{2, 0}, Layout{2, 1}, Layout{2, 2}, Layout{2, 3}),
                         [](const auto& info) {
                             // Minor 2 with format 3 gives the name "v12_format3".
                             return "v1" + std::to_string(info.param.minor) + "_format" +
                                    std::to_string(info.param.format);
                         });

TEST(Rebuild, ReturnNumbersZeroSixAndSevenCountInTheTotalOnly) {
    TempDir dir;
    const std::string path = dir.file("returns.las");
    std::vector<Point> points;
    // Eleven points with returns 0 twice, 1 twice, 2 to 6 once each and 7 twice: by_return is
    // {2,1,1,1,1} and the total is 11.
    for (uint8_t r : {0, 1, 1, 2, 3, 4, 5, 6, 7, 7, 0}) {
        points.push_back({1, 2, 3, r, 0x1F}); // bits above the return number are set
    }
    write_file(path, build({2, 1}, points).bytes);
    // ASSERT stops here so the file is not read after a refused or failed rebuild.
    ASSERT_EQ(zandrel::rebuild_header(path.c_str()), zandrel::Rebuild::updated);

    const Bytes after = read_file(path);
    EXPECT_EQ(get<uint32_t>(after, offsetof(LAS12Header, NumberOfPointReturns)), 11u);
    const auto by_return =
        get<std::array<uint32_t, 5>>(after, offsetof(LAS12Header, NumberOfPointsByReturn));
    EXPECT_EQ(by_return, (std::array<uint32_t, 5>{2, 1, 1, 1, 1}));
}

TEST(Rebuild, RecordsSpanningSeveralReadBlocks) {
    // About 2.5 MiB of records, so the scan refills its buffer and ends in a partial block.
    TempDir dir;
    const std::string path = dir.file("large.las");
    std::vector<Point> points;
    // A fixed linear congruential sequence, so every run scans the same points.
    uint32_t state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1664525u + 1013904223u;
        // x spans -100000000 to about 168 million, y spans 0 to 77776, z falls from 0 to -99999,
        // and state >> 29 gives return numbers 0 to 7.
        points.push_back({static_cast<int32_t>(state >> 4) - 100000000,
                          static_cast<int32_t>(state % 77777), -static_cast<int32_t>(i),
                          static_cast<uint8_t>(state >> 29), 0});
    }
    // 2000000000 lies above any generated x, and 5 is the only positive z, so both maxima come
    // from single records far into the file.
    points[77777].x = 2000000000; // extremes deep in a later block
    points[99999].z = 5;
    const LasFile original = build({2, 3}, points, 0, 33);
    write_file(path, original.bytes);

    ASSERT_EQ(zandrel::rebuild_header(path.c_str()), zandrel::Rebuild::updated);
    // Plain == keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(read_file(path) == with_header(original.bytes, recounted(original.header, points)));
}

// --- Extremes and empty scans -----------------------------------------------------------------

struct ExtremeCase {
    const char* name;
    std::vector<Point> points;
};

class RebuildExtremes : public testing::TestWithParam<ExtremeCase> {};

TEST_P(RebuildExtremes, BoundsAreTheTrueMinimumAndMaximum) {
    TempDir dir;
    const std::string path = dir.file("extremes.las");
    // Version 1.2 format 0, with no gap and no tail.
    const LasFile original = build({2, 0}, GetParam().points);
    write_file(path, original.bytes);
    ASSERT_EQ(zandrel::rebuild_header(path.c_str()), zandrel::Rebuild::updated);

    const Bytes after = read_file(path);
    const Bytes want = with_header(original.bytes, recounted(original.header, GetParam().points));
    // The six bounds bit for bit, from MaxX at 179 to the end of MinZ at 227.
    const auto bounds = [](const Bytes& b) {
        // The six doubles from MaxX to the end of MinZ, bytes 179 up to 227.
        return Bytes(b.begin() + offsetof(LAS12Header, MaxX), b.begin() + sizeof(LAS12Header));
    };
    EXPECT_EQ(bounds(after), bounds(want));
    // Never a maximum below the minimum.
    EXPECT_GE(get<double>(after, offsetof(LAS12Header, MaxX)),
              get<double>(after, offsetof(LAS12Header, MinX)));
    EXPECT_GE(get<double>(after, offsetof(LAS12Header, MaxY)),
              get<double>(after, offsetof(LAS12Header, MinY)));
    EXPECT_GE(get<double>(after, offsetof(LAS12Header, MaxZ)),
              get<double>(after, offsetof(LAS12Header, MinZ)));
}

constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kMin = INT32_MIN;

// A lone point is both minimum and maximum of each axis; the Z cases lie wholly above 10000000 or
// below -10000000, and AllNegative has no value at or above zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildExtremes,
    testing::Values(
        ExtremeCase{"LoneLargestValues", {{kMax, kMax, kMax, 1, 0}}},
        ExtremeCase{"LoneSmallestValues", {{kMin, kMin, kMin, 1, 0}}},
        ExtremeCase{"BothEndsOfTheRange", {{kMax, kMin, 0, 1, 0}, {kMin, kMax, 0, 2, 0}}},
        ExtremeCase{"ZAllAboveTenMillion", {{0, 0, 20000000, 1, 0}, {0, 0, 30000000, 1, 0}}},
        ExtremeCase{"ZAllBelowMinusTenMillion", {{0, 0, -20000000, 1, 0}, {0, 0, -30000000, 1, 0}}},
        ExtremeCase{"AllNegative", {{-7, -8, -9, 1, 0}, {-70, -80, -90, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rebuild, NoWholeRecordGivesZeroCountsAndZeroBounds) {
    // Format 1: records of 28 bytes; the file is the header and `tail` bytes.
    const struct {
        const char* name;
        std::size_t tail;
        // Records are 28 bytes, so a tail of 27 never holds one. With an offset at or past the end
        // of the file, and with UINT32_MAX, no record follows the offset.
        uint32_t offset; // OffsetToData
    } cases[] = {{"nothing after the header", 0, 227},
                 {"a fragment only", 27, 227},
                 {"offset at the end of the file", 27, 227 + 27},
                 {"offset past the end of the file", 27, 227 + 27 + 1000},
                 {"largest offset", 0, UINT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("empty.las");
        LasFile original = build({2, 1}, {}, 0, c.tail);
        // The new offset is written back into the bytes, and recounted keeps it, so the expected
        // file holds it too.
        original.header.OffsetToData = c.offset;
        original.bytes = with_header(original.bytes, original.header);
        write_file(path, original.bytes);

        ASSERT_EQ(zandrel::rebuild_header(path.c_str()), zandrel::Rebuild::updated);
        EXPECT_EQ(read_file(path), with_header(original.bytes, recounted(original.header, {})));
    }
}

// --- Files that are refused ---------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    Bytes bytes;
    std::string message; // %s stands for the path
};

class RebuildRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RebuildRefusal, EndsWithMinusOneAndLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir.file("refused.las");
    write_file(path, GetParam().bytes);
    std::string expected = GetParam().message;
    // Only the first %s is replaced by the path.
    expected.replace(expected.find("%s"), 2, path);

    const Outcome run = run_routine("update_header", path);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, expected);
    // A refusal must leave every byte as it was.
    EXPECT_EQ(read_file(path), GetParam().bytes);
}

namespace {

Bytes with_points(Layout layout) {
    return build(layout, sample_points()).bytes;
}

Bytes first_bytes(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

Bytes with_signature(Bytes bytes, const char* signature) {
    std::memcpy(bytes.data(), signature, 4);
    return bytes;
}

// Printed when the version and format pair has no record layout.
const std::string kNoLayout =
    "\nCannot update the header of %s: no point record layout for its version and point data "
    "format\n";
// Printed when the file is shorter than the 227-byte header block.
const std::string kShort = "\nFile %s ends before the end of its 227-byte header block\n";

} // namespace

// 107 bytes reach the record length, so the check alone would accept that file; the rebuild still
// refuses it for the short header block. The LASX signature is refused by the check, whose own
// message is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildRefusal,
    testing::Values(
        RefusalCase{"Version10Format2", with_points({0, 2}), kNoLayout},
        RefusalCase{"Version11Format3", with_points({1, 3}), kNoLayout},
        RefusalCase{"EndsInsideTheHeader", first_bytes(with_points({2, 1}), 200), kShort},
        RefusalCase{"EndsRightAfterTheRecordLength", first_bytes(with_points({2, 1}), 107), kShort},
        RefusalCase{"RejectedByTheCheck", with_signature(with_points({2, 1}), "LASX"),
                    "\n%s is not a valid .las file\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
namespace {

// Sets the immutable attribute of a file for the life of the object, so that even root cannot
// open it for writing.
class Immutable {
  public:
    // ok_ records whether the attribute was set, so the destructor clears it only then.
    explicit Immutable(const std::string& path) : path_(path) { ok_ = set(true); }
    ~Immutable() {
        if (ok_) {
            set(false);
        }
    }
    // Not copyable, so only one object clears the attribute.
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool ok() const { return ok_; }

  private:
    // Opens the file read-only, reads the flags and writes them back with the immutable bit
    // changed; false if any of the three calls fails, with errno left by that call.
    bool set(bool on) {
        const int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        // The current flags are read first so that the other attribute bits are kept.
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // The descriptor is closed whether or not the flags changed.
        close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
};

} // namespace
#endif

TEST(Rebuild, FileThatCannotBeOpenedForUpdate) {
    TempDir dir;
    const std::string path = dir.file("locked.las");
    const Bytes original = with_points({2, 1});
    write_file(path, original);

#ifdef _WIN32
    // The read-only attribute, which stops every program.
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // Write permission is taken away for the run only and restored right after it, so the file can
    // be removed with its directory.
    fs::permissions(u8path(path), writable, fs::perm_options::remove);
    const Outcome run = run_routine("update_header", path);
    fs::permissions(u8path(path), writable, fs::perm_options::add);
#else
    // Root ignores mode bits, so as root the immutable attribute stops the open instead.
    std::optional<Immutable> lock;
    if (geteuid() == 0) {
        lock.emplace(path);
        if (!lock->ok()) {
            GTEST_SKIP() << "running as root and the file system of " << path
                         << " does not take the immutable attribute: " << std::strerror(errno);
        }
    } else {
        // For other users, mode 0444 stops the open for writing.
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    }
    const Outcome run = run_routine("update_header", path);
    // The attribute is cleared before the checks read the file and the directory is removed.
    lock.reset();
#endif
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "\nCannot open binary file " + path + " for header update\n\n");
    EXPECT_EQ(read_file(path), original);
}

// --- Failures of the file operations, injected ---------------------------------------------------

// What the file holds after the failure.
enum class Holds { old_block, new_block, either };

struct FaultCase {
    const char* name;
    // Filled per case by fault() below.
    FaultyIo faults; // `real` is filled in by the test
    zandrel::Rebuild outcome;
    // either means the content is left unchecked after a failure.
    Holds holds;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class RebuildFault : public testing::TestWithParam<FaultCase> {};

TEST_P(RebuildFault, EachFailureHasItsOutcomeAndTheFileHoldsAWholeBlock) {
    const FaultCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("faulty.las");
    // The first read takes the header and the first MiB; three more read the records.
    std::vector<Point> points(120000, Point{1, 2, 3, 1, 0});
    const LasFile file = build({2, 0}, points);
    const Bytes& original = file.bytes;
    write_file(path, original);

    int16_t type = 0;
    // The type code from the check is what rebuild_classic takes.
    capture_stdout([&] { type = check_las(path.c_str()); });
    // The handle is opened directly so that every operation goes through FaultyIo, which passes to
    // the real handle those it does not fail.
    zandrel::os::Handle handle =
        zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::update);
    ASSERT_TRUE(handle.valid());
    // A copy, so the parameter's FaultyIo is never changed and real points to this run's handle.
    FaultyIo io = c.faults;
    io.real = &handle;
    EXPECT_EQ(zandrel::rebuild_classic(type, io), c.outcome);
    // Closed before the file is read back.
    handle.close();

    const Bytes after = read_file(path);
    if (c.holds == Holds::old_block) {
        EXPECT_TRUE(after == original);
    } else if (c.holds == Holds::new_block) {
        // The block went out before the failure: whole and complete, never a mix of the two.
        EXPECT_TRUE(after == with_header(original, recounted(file.header, points)));
    }
    // The exported routine prints the outcome's message naming the file.
    EXPECT_NE(message_for(c.outcome, path).find(path), std::string::npos);
}

namespace {

using R = zandrel::Rebuild;
constexpr Holds kOld = Holds::old_block;
constexpr Holds kNew = Holds::new_block;

// Builds a FaultCase from a default FaultyIo that `set` changes.
FaultCase fault(const char* name, R outcome, Holds holds,
                const std::function<void(FaultyIo&)>& set) {
    FaultyIo io;
    set(io);
    return FaultCase{name, io, outcome, holds};
}

} // namespace

// Reads are numbered from 1: the header read, then the record blocks, the fourth read being the
// last. A write limit of 150 stops the 227-byte block part way; steps of 7 bytes are short writes
// that the rebuild continues to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildFault,
    testing::Values(
        fault("HeaderRead", R::read_failed, kOld, [](FaultyIo& io) { io.fail_read = 1; }),
        fault("FirstBlockRead", R::read_failed, kOld, [](FaultyIo& io) { io.fail_read = 2; }),
        fault("LastBlockRead", R::read_failed, kOld, [](FaultyIo& io) { io.fail_read = 4; }),
        fault("StatusBeforeTheScan", R::read_failed, kOld, [](FaultyIo& io) { io.fail_info = 1; }),
        fault("StatusAfterTheScan", R::read_failed, kOld, [](FaultyIo& io) { io.fail_info = 2; }),
        fault("Write", R::write_failed, kOld, [](FaultyIo& io) { io.fail_write = 1; }),
        fault("WriteStoppingPartWay", R::write_failed, kOld,
              [](FaultyIo& io) { io.write_limit = 150; }),
        fault("WriteAndUndoBothFailing", R::write_torn, Holds::either,
              [](FaultyIo& io) {
                  // With steps of 100 bytes, the 227-byte block takes writes of 100, 100 and 27.
                  io.write_step = 100;
                  io.fail_writes_from = 3;
              }),
        fault("PartialWritesContinued", R::updated, kNew, [](FaultyIo& io) { io.write_step = 7; }),
        fault("Fsync", R::sync_failed, kNew, [](FaultyIo& io) { io.fail_sync = true; }),
        fault("Close", R::close_failed, kNew, [](FaultyIo& io) { io.fail_close = true; })),
    [](const auto& info) { return std::string(info.param.name); });

// --- Real files written by other software -------------------------------------------------------

namespace {

struct Truth {
    uint32_t total = 0;
    uint32_t by_return[5] = {};
    // Bounds default to 0.0, matching the zero bounds of a file with no whole record.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0, min_z = 0, max_z = 0;
};

// The rows of TRUTH.tsv by file name; an empty bound reads as 0.0.
std::map<std::string, Truth> read_truth(const fs::path& file) {
    // A base-10 count; strtoul gives 0 for an empty cell.
    const auto count = [](const std::string& cell) {
        return static_cast<uint32_t>(std::strtoul(cell.c_str(), nullptr, 10));
    };
    const auto bound = [](const std::string& cell) {
        return cell.empty() ? 0.0 : std::strtod(cell.c_str(), nullptr);
    };
    std::map<std::string, Truth> rows;
    // at throws if a column is missing, so a malformed TRUTH.tsv stops the run.
    for (const TsvRow& r : read_tsv(file)) {
        Truth t;
        t.total = count(r.at("total"));
        for (int k = 0; k < 5; ++k) {
            t.by_return[k] = count(r.at("r" + std::to_string(k + 1)));
        }
        t.min_x = bound(r.at("minX"));
        t.max_x = bound(r.at("maxX"));
        t.min_y = bound(r.at("minY"));
        t.max_y = bound(r.at("maxY"));
        t.min_z = bound(r.at("minZ"));
        t.max_z = bound(r.at("maxZ"));
        // A later row with the same file name replaces an earlier one.
        rows[r.at("file")] = t;
    }
    return rows;
}

class RebuildRealFiles : public RealLasFolder {};

} // namespace

// Every file of MANIFEST.tsv, on a copy: the check's verdict follows from the listed header
// fields, a refused file keeps its bytes and gets the reason, a rebuilt one gets the counts and
// bounds of TRUTH.tsv and nothing else changes.
TEST_F(RebuildRealFiles, CountsAndBoundsMatchTheTruthAndEachRefusalSaysWhy) {
    const std::map<std::string, Truth> truth = read_truth(folder() / "TRUTH.tsv");
    ASSERT_FALSE(truth.empty());
    const std::vector<TsvRow> manifest = read_tsv(folder() / "MANIFEST.tsv");
    ASSERT_FALSE(manifest.empty());

    TempDir dir;
    int rebuilt = 0, refused = 0;
    for (const TsvRow& row : manifest) {
        const std::string& name = row.at("file");
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const Bytes original = read_file((folder() / name).string());
        // The copy in the temporary directory is the one checked and rebuilt.
        write_file(path, original); // the shared files are never written

        // check_verdict derives the expected code and message from the row's listed header fields.
        const CheckVerdict verdict = check_verdict(row, path);
        int16_t code = 0;
        const std::string check_out = capture_stdout([&] { code = check_las(path.c_str()); });
        EXPECT_EQ(code, verdict.code);
        EXPECT_EQ(check_out, verdict.message);

        const Outcome run = run_routine("update_header", path);
        const Bytes after = read_file(path);
        // A negative code means the routine repeats the check's message; 0, a file with no layout,
        // gets the no_layout message.
        if (verdict.code <= 0) {
            ++refused;
            EXPECT_EQ(run.status, -1);
            EXPECT_EQ(run.out, verdict.code < 0 ? verdict.message
                                                : message_for(zandrel::Rebuild::no_layout, path));
            EXPECT_PRED_FORMAT2(SameBytes, after, original);
            continue;
        }
        ++rebuilt;
        // ASSERT stops before truth.at would throw for a missing row.
        ASSERT_TRUE(truth.count(name)) << "no row in TRUTH.tsv";
        const Truth& t = truth.at(name);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, completion_line(path));

        // Every field of the original header is kept except the counts and the six bounds.
        LAS12Header want;
        std::memcpy(&want, original.data(), sizeof want);
        want.NumberOfPointReturns = t.total;
        std::memcpy(want.NumberOfPointsByReturn, t.by_return, sizeof t.by_return);
        want.MinX = t.min_x;
        want.MaxX = t.max_x;
        want.MinY = t.min_y;
        want.MaxY = t.max_y;
        want.MinZ = t.min_z;
        want.MaxZ = t.max_z;
        // Bytes compare the doubles bit for bit.
        EXPECT_PRED_FORMAT2(SameBytes, after, with_header(original, want));
    }
    // The manifest must drive both paths, or part of this run would check nothing.
    EXPECT_GT(rebuilt, 0);
    EXPECT_GT(refused, 0);
}
