// The suite's routines are exported from Pelgrin under their plain names and can be called there.
#include "support.hpp"

#include <set>
#include <sstream>

using namespace testsupport;

namespace {

// The complete set of names the dynamic symbol table must hold; the probe run below also walks
// this list, in this order, to build its list of names.
const std::vector<std::string> kExported = {
    "credits",
    "file_access",
    "check_file_extension",
    "error_msg",
    "check_las",
    "update_header",
    "initialize_header10",
    "initialize_header11",
    "initialize_header12",
    "check_YN",
    "check_numeric_argument",
    "check_DEM",
    "l_quicksort",
    "l_qs",
    "d_quicksort",
    "d_qs",
    "l_parallel_quicksort",
    "l_parallel_qs",
    "d_parallel_quicksort",
    "d_parallel_qs",
};

// The defined function symbols of Pelgrin's dynamic symbol table (on Windows: the names of its
// export directory).
std::set<std::string> dynamic_functions() {
#ifdef _WIN32
    const std::vector<std::string> names = exported_names(PELGRIN_PATH);
    return std::set<std::string>(names.begin(), names.end());
#else
    // The library path is pasted into a single-quoted shell word at compile time; --defined-only
    // keeps undefined symbols out, so every line has an address, a kind and a name.
    const Outcome nm = run_program({"/bin/sh", "-c", "nm -D --defined-only '" PELGRIN_PATH "'"});
    EXPECT_EQ(nm.status, 0) << "nm failed";
    std::set<std::string> names;
    std::stringstream lines(nm.out);
    // Reading three tokens per round stays aligned only because every line carries all three
    // fields.
    for (std::string address, kind, name; lines >> address >> kind >> name;) {
        // Kind T is a global symbol in the code section; data symbols and local (lowercase) ones
        // are left out.
        if (kind == "T") {
            names.insert(name);
        }
    }
    return names;
#endif
}

// Set equality fails on a missing name and on any extra exported function alike.
TEST(Exports, PlainNamesInTheDynamicSymbolTable) {
    const std::set<std::string> names = dynamic_functions();
    // Exactly the classic routines: neither the internals nor the returning interface, which
    // the shared library exports.
    EXPECT_EQ(names, std::set<std::string>(kExported.begin(), kExported.end()));
}

TEST(Exports, CalledByNameInsidePelgrin) {
    SKIP_ON_WINDOWS("the probe that calls the routines is a library preloaded into Pelgrin");
#ifndef _WIN32
    TempDir dir;
    const std::string las = dir.file("probe.las");
    write_file(las, header_bytes(make_header(2, 3)));
    std::string names;
    for (const auto& name : kExported) {
        names += name + " ";
    }
    // The environment is changed only in the child, before exec, so the test process keeps its
    // own.
    const Outcome run = run_in_child([&] {
        setenv("LD_PRELOAD", PROBE_PATH, 1);
        setenv("ZANDREL_PROBE", las.c_str(), 1);
        setenv("ZANDREL_PROBE_NAMES", names.c_str(), 1);
        // AddressSanitizer otherwise refuses to start when another library is loaded ahead of its
        // runtime.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        execl(PELGRIN_PATH, PELGRIN_PATH, static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit skips the atexit handlers the child inherited from
        // the test process.
        _exit(127);
    });
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto& name : kExported) {
        EXPECT_NE(run.out.find(name + " found\n"), std::string::npos) << name;
    }
    // The probe's lines must appear back to back in this order, ending with the message that names
    // the probe file as given twice.
    EXPECT_NE(
        run.out.find("check_file_extension 0\nfile_access 0\ncheck_las 8\n\nSame file name (" +
                     las + ") has been specified twice\n"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("l_quicksort 1 2 3 / 1 2 0\ninitialize_header12 LASF 1.2 Zandrel LiDAR "
                           "Utilities\ncheck_YN 0\n"),
              std::string::npos)
        << run.out;
#endif
}

} // namespace
