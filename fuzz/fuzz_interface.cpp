// The returning interface on arbitrary file contents: zandrel_read_header, zandrel_recount and
// zandrel_rebuild in turn on a file of its own for every input.
//
// Invariants: the three calls agree on the header and its status; a recount counts exactly the
// whole records between the offset to the data and the end of the records; a failed or dry rebuild
// leaves the file unchanged byte for byte; a rebuild that writes changes only the count and bound
// fields (bytes 107 to 130, 179 to 226, 247 to 374 in LAS 1.4, and 247 to 390 with the GPS time
// range in LAS 1.5); and after it the header matches its records exactly.
#include "Zandrel_LiDAR.h"
#include "fuzz_support.hpp"

#include <cstring>

using namespace fuzzsupport;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string& path = input_las();
    write_bytes(path, data, size);

    zandrel_header read{};
    const int read_status = zandrel_read_header(path.c_str(), &read);
    zandrel_header header{};
    zandrel_counts records{};
    const int recount_status = zandrel_recount(path.c_str(), &header, &records);
    FUZZ_CHECK(std::memcmp(&read, &header, sizeof read) == 0 || read_status != ZANDREL_OK);
    if (read_status != ZANDREL_OK) {
        FUZZ_CHECK(recount_status == read_status);
    }
    if (recount_status == ZANDREL_OK) {
        // Every whole record between the offset to the data and the end of the records.
        const uint64_t start = header.offset_to_data;
        FUZZ_CHECK(header.records_end <= size);
        FUZZ_CHECK(
            records.point_count ==
            (start < header.records_end ? (header.records_end - start) / header.record_length : 0));
    }

    zandrel_rebuild_result dry{};
    FUZZ_CHECK(zandrel_rebuild(path.c_str(), ZANDREL_DRY_RUN, &dry) == recount_status);
    FUZZ_CHECK(dry.written == 0);
    zandrel_rebuild_result result{};
    const int status = zandrel_rebuild(path.c_str(), 0, &result);
    FUZZ_CHECK(status == recount_status);
    const Bytes after = read_bytes(path);
    FUZZ_CHECK(after.size() == size);
    if (status != ZANDREL_OK || result.written == 0) {
        FUZZ_CHECK(size == 0 || std::memcmp(after.data(), data, size) == 0);
        return 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const bool counts = i >= 107 && i <= 130;
        const bool bounds = i >= 179 && i <= 226;
        const bool wide =
            header.version_minor >= 4 && i >= 247 && i <= (header.version_minor >= 5 ? 390u : 374u);
        if (!counts && !bounds && !wide) {
            FUZZ_CHECK(after[i] == data[i]);
        }
    }
    zandrel_rebuild_result again{};
    FUZZ_CHECK(zandrel_rebuild(path.c_str(), ZANDREL_EXACT | ZANDREL_DRY_RUN, &again) ==
               ZANDREL_OK);
    FUZZ_CHECK(again.differences == 0);
    return 0;
}
