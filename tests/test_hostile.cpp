// The rebuild and the viewer under hostile or unlucky conditions: counts past a 32-bit field, a
// file swapped between the check and the update, an offset to the data inside the header, a
// write that stops part way, a file that changes under the scan, special files, output that
// cannot be written and header texts that would drive a terminal.
#include "display.hpp"
#include "faulty_io.hpp"
#include "shells.hpp"
#include "support.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

using namespace testsupport;

namespace {

constexpr std::size_t kHeader = sizeof(LAS12Header);

// A LAS 1.2 file of format 0 with `points` records of X = Y = Z = i.
Bytes las_file(std::size_t points, uint32_t offset = kHeader) {
    LAS12Header h = make_header(2, 0);
    h.OffsetToData = offset;
    Bytes bytes = header_bytes(h);
    bytes.resize(std::max<std::size_t>(bytes.size(), offset), 0x5A);
    for (std::size_t i = 0; i < points; ++i) {
        const auto v = static_cast<int32_t>(i);
        append_point(bytes, {v, v, v, 1, 0}, 20);
    }
    return bytes;
}

std::string with_path(const char* format, const std::string& path) {
    std::string text = format;
    text.replace(text.find("%s"), 2, path);
    return text;
}

// The first `n` bytes of a file, for files too large to read whole.
Bytes head_of(const std::string& path, std::size_t n) {
    Bytes out(n);
    std::FILE* f = open_file(path, "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        out.resize(std::fread(out.data(), 1, n, f));
        std::fclose(f);
    }
    return out;
}

TEST(Hostile, MoreRecordsThanA32BitCountHoldsAreRefusedBeforeAnyScan) {
    // 2^32 + 3 whole records of a sparse file: 86 GB that are never read.
    TempDir dir;
    const std::string path = dir.file("huge.las");
    const Bytes header = las_file(0);
    write_file(path, header);
    const uint64_t records = (uint64_t{1} << 32) + 3;
    if (!set_size(path, kHeader + 20 * records).empty()) {
        GTEST_SKIP() << "the file system of " << path << " takes no sparse file of 86 GB";
    }
    const Outcome run = run_routine("update_header", path);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, with_path(zandrel::rebuild_message(zandrel::Rebuild::too_many), path));
    EXPECT_EQ(head_of(path, kHeader), header);

    // Exactly 2^32 - 1 records still fit the count: the file reaches the scan (which is not run
    // here, the limit being the point).
    const uint64_t fits = UINT32_MAX;
    const zandrel::RecordSpan span{kHeader, kHeader + 20 * fits, 20, 0};
    EXPECT_EQ(span.records(), fits);
}

TEST(Hostile, AFileSwappedAfterTheCheckIsNeverWritten) {
    // The check sees a LAS file; the handle of the update is a text file, or a FIFO.
    TempDir dir;
    const std::string las = dir.file("t.las");
    const std::string text = dir.file("notes.las");
    write_file(las, las_file(3));
    const std::string words(400, 'w');
    write_file(text, Bytes(words.begin(), words.end()));
    int16_t type = 0;
    capture_stdout([&] { type = check_las(las.c_str()); });
    ASSERT_EQ(type, 5);

    zandrel::os::Handle swapped =
        zandrel::os::Handle::open(text.c_str(), zandrel::os::Handle::Mode::update);
    ASSERT_TRUE(swapped.valid());
    EXPECT_EQ(zandrel::rebuild_classic(type, swapped), zandrel::Rebuild::changed_before);
    EXPECT_EQ(read_file(text), Bytes(words.begin(), words.end()));

    // A LAS file of another type code is not the file that was checked either.
    const std::string other = dir.file("other.las");
    LAS12Header h = make_header(2, 1);
    write_file(other, header_bytes(h));
    zandrel::os::Handle other_handle =
        zandrel::os::Handle::open(other.c_str(), zandrel::os::Handle::Mode::update);
    EXPECT_EQ(zandrel::rebuild_classic(type, other_handle), zandrel::Rebuild::changed_before);
    EXPECT_EQ(read_file(other), header_bytes(h));
}

TEST(Hostile, ASymbolicLinkFlippedInALoopNeverGetsTheTextFileWritten) {
    SKIP_ON_WINDOWS(
        "symbolic links need a privilege there, and a link cannot be swapped in one rename");
#ifndef _WIN32
    // The link is flipped by an atomic rename between a LAS file and a text file while the
    // rebuild runs again and again: the text file must never change, and a success must have
    // gone to the LAS file.
    TempDir dir;
    const std::string las = dir.file("real.las");
    const std::string text = dir.file("text.las");
    const std::string link = dir.file("t.las");
    write_file(las, las_file(50));
    const std::string words(600, 'x');
    const Bytes text_bytes(words.begin(), words.end());
    write_file(text, text_bytes);
    ASSERT_EQ(symlink(las.c_str(), link.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // A fresh link each round, renamed over t.las in one step.
        const std::string fresh = dir.file("fresh");
        for (bool toward_text = true; !stop; toward_text = !toward_text) {
            symlink(toward_text ? text.c_str() : las.c_str(), fresh.c_str());
            rename(fresh.c_str(), link.c_str());
        }
    });
    int updated = 0;
    for (int run = 0; run < 300; ++run) {
        zandrel::Rebuild outcome{};
        capture_stdout([&] { outcome = zandrel::rebuild_header(link.c_str()); });
        updated += outcome == zandrel::Rebuild::updated;
        ASSERT_EQ(read_file(text), text_bytes) << "run " << run;
    }
    stop = true;
    flipper.join();
    std::printf("%d of 300 rebuilds went through the link to the LAS file\n", updated);
#endif
}

TEST(Hostile, AnOffsetToTheDataInsideTheHeaderBlockIsRefused) {
    TempDir dir;
    for (const uint32_t offset : {0u, 100u, 226u}) {
        SCOPED_TRACE(offset);
        const std::string path = dir.file("inside.las");
        Bytes bytes = las_file(4);
        std::memcpy(&bytes[offsetof(LAS12Header, OffsetToData)], &offset, sizeof offset);
        write_file(path, bytes);
        const Outcome run = run_routine("update_header", path);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out,
                  with_path(zandrel::rebuild_message(zandrel::Rebuild::offset_in_header), path));
        EXPECT_EQ(read_file(path), bytes);
    }
    // The first offset past the header block is the usual file.
    const std::string path = dir.file("at227.las");
    write_file(path, las_file(4));
    EXPECT_EQ(zandrel::rebuild_header(path.c_str()), zandrel::Rebuild::updated);
}

TEST(Hostile, AHeaderWriteStoppedByAFileSizeLimitPutsTheOldBlockBack) {
    SKIP_ON_WINDOWS("the write is stopped by RLIMIT_FSIZE");
#ifndef _WIN32
    // Under a limit of 150 bytes the write of the 227-byte block puts 150 bytes and fails on
    // the rest: the rebuild writes those bytes back and says that the old header is there again.
    TempDir dir;
    const std::string path = dir.file("limited.las");
    const Bytes original = las_file(10);
    write_file(path, original);
    const Outcome run = run_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{150, 150};
        setrlimit(RLIMIT_FSIZE, &limit);
        update_header(path.c_str());
    });
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, with_path(zandrel::rebuild_message(zandrel::Rebuild::write_failed), path));
    EXPECT_EQ(read_file(path), original);
#endif
}

TEST(Hostile, AFileThatChangesUnderTheScanIsNeverWritten) {
    // Three blocks of records; between the reads the file is cut short, grown, or rewritten in
    // place with the same size.
    struct Change {
        const char* name;
        std::function<void(const std::string&)> act;
    };
    const Change changes[] = {
        {"truncated", [](const std::string& p) { resize_file(p, 427); }},
        {"appended",
         [](const std::string& p) {
             std::FILE* f = open_file(p, "ab");
             std::fwrite("0123456789012345678901234567890123456789", 1, 40, f);
             std::fclose(f);
         }},
        {"rewritten in place",
         [](const std::string& p) {
             std::FILE* f = open_file(p, "r+b");
             std::fseek(f, 5000, SEEK_SET);
             std::fputc(0x42, f);
             std::fclose(f);
             // A different modification time even on a coarse clock.
             set_mtime(p, 1);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TempDir dir;
        const std::string path = dir.file("moving.las");
        const Bytes original = las_file(120000);
        write_file(path, original);
        zandrel::os::Handle handle =
            zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::update);
        FaultyIo io;
        io.real = &handle;
        io.before_read = [&](int n) {
            if (n == 3) {
                change.act(path);
            }
        };
        EXPECT_EQ(zandrel::rebuild_classic(5, io), zandrel::Rebuild::changed_during);
        EXPECT_TRUE(head_of(path, kHeader) == Bytes(original.begin(), original.begin() + kHeader));
    }
}

#ifndef _WIN32
// Runs `body` in a child that an alarm ends after five seconds, so that a blocking open shows
// as a signal rather than a hung test.
Outcome run_with_alarm(const std::function<void()>& body) {
    return run_in_child([&] {
        alarm(5);
        body();
    });
}
#endif

TEST(Hostile, AFifoOrADeviceNamedLasIsRefusedWithoutBlocking) {
    SKIP_ON_WINDOWS("a FIFO is made with mkfifo and a device linked from /dev/zero");
#ifndef _WIN32
    TempDir dir;
    const std::string fifo = dir.file("x.las");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = dir.file("null.las");
    ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
    for (const std::string& path : {fifo, device}) {
        SCOPED_TRACE(path);
        const std::string message = "\nFile " + path + " is not a regular file\n";
        Outcome run = run_with_alarm([&] { std::exit(check_las(path.c_str()) == -1 ? 0 : 1); });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, message);
        run = run_with_alarm([&] { update_header(path.c_str()); });
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, message);
        run = run_with_alarm(
            [&] { execl(PELGRIN_PATH, PELGRIN_PATH, path.c_str(), static_cast<char*>(nullptr)); });
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, message);
        zandrel_header header;
        EXPECT_EQ(zandrel_read_header(path.c_str(), &header), ZANDREL_E_NOT_REGULAR);
    }
    // A directory keeps its message.
    const std::string folder = dir.file("folder.las");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    int16_t code = 0;
    EXPECT_EQ(capture_stdout([&] { code = check_las(folder.c_str()); }),
              "\n" + folder + " is not a valid .las file\n\n");
    EXPECT_EQ(code, -1);
#endif
}

#ifndef _WIN32
// Runs Pelgrin with standard output on /dev/full: the status and what it wrote on standard
// error.
Outcome run_pelgrin_into_full(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/full",
                                 PELGRIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all);
}
#endif

TEST(Hostile, AReportThatCannotBeWrittenEndsWithMinusOneAndSaysSo) {
    SKIP_ON_WINDOWS("the report goes to /dev/full");
#ifndef _WIN32
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    TempDir dir;
    const std::string path = dir.file("survey.las");
    write_file(path, las_file(2));
    Outcome run = run_pelgrin_into_full({path});
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out,
              "Pelgrin: cannot write the report of " + path + ": No space left on device\n");
    // The usage text too.
    run = run_pelgrin_into_full({});
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "Pelgrin: cannot write to standard output: No space left on device\n");
#endif
}

TEST(Hostile, HeaderTextsAreEscapedOnATerminalAndRawInAPipe) {
    TempDir dir;
    const std::string path = dir.file("title.las");
    LAS12Header h = make_header(2, 0);
    const char hostile[] = "\x1b]0;pwned\x07\x1b[2J";
    std::memset(h.SystemIdentifier, 0, sizeof h.SystemIdentifier);
    std::memcpy(h.SystemIdentifier, hostile, sizeof hostile - 1);
    std::memcpy(h.GUIDData4, "a\x7f\x01", 4);
    std::memset(h.GeneratingSoftware, 0, sizeof h.GeneratingSoftware);
    std::memcpy(h.GeneratingSoftware, "tab\there", 8);
    write_file(path, header_bytes(h));

    // Through a pipe: the bytes as they are.
    const Outcome piped = run_pelgrin({path});
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find(std::string("System Identifier            ") + hostile + "\n"),
              std::string::npos);

    // Through a pseudo-terminal, with `script`.
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
#ifndef _WIN32
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to run Pelgrin on a pseudo-terminal";
    }
    const Outcome tty = run_program(
        {"/usr/bin/script", "-qec", std::string(PELGRIN_PATH) + " '" + path + "'", "/dev/null"});
    EXPECT_EQ(tty.status, 0);
    // The terminal turns each newline into a carriage return and a newline.
    EXPECT_NE(tty.out.find("System Identifier            \\x1b]0;pwned\\x07\\x1b[2J\r\n"),
              std::string::npos)
        << tty.out;
    EXPECT_NE(tty.out.find("GUIDData4                    a\\x7f\\x01\r\n"), std::string::npos);
    EXPECT_NE(tty.out.find("GeneratingSoftware           tab\\x09here\r\n"), std::string::npos);
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
#endif
}

// The C1 controls are 0x80 to 0x9F as single bytes and U+0080 to U+009F in UTF-8: both ends are
// escaped, and the byte or the character right after them is not.
TEST(TerminalText, C1ControlsAreEscapedToTheirEdges) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"a\x80z", "a\\x80z"},       {"a\x9Fz", "a\\x9fz"},       {"a\xA0z", "a\xA0z"},
        {"a\xC2\x80z", "a\\u0080z"}, {"a\xC2\x9Fz", "a\\u009fz"}, {"a\xC2\xA0z", "a\xC2\xA0z"},
    };
    for (const Case& c : cases) {
        std::string shown;
        zandrel::put_escaped(c.text, [&](const char* p, std::size_t n) { shown.append(p, n); });
        EXPECT_EQ(shown, c.shown) << "from " << testing::PrintToString(c.text);
    }
}

} // namespace
