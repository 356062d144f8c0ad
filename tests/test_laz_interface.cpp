// LAZ files through the public calls and through zandrel: plans and rebuilds of every file in the
// folder of real LAZ files, the first interface's refusal, refusals and damage never written, a
// header count that fixed chunks cannot hold, and the same output on one thread or two.
#include "laz_support.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

using namespace testsupport;
using nlohmann::json;

namespace {

// Fixture over the folder of real LAZ files that adds a writable copy of a row's file and a test
// for rows the manifest marks as refused.
class LazInterface : public RealLazFolder {
  protected:
    // A writable copy of a file of the folder, in `dir`.
    std::string copy_of(const TempDir& dir, const TsvRow& row) const {
        const std::string copy = dir.file(row.at("file"));
        fs::copy_file(path_of(row), copy);
        // perm_options::add ORs owner read and write into the copy's existing bits, so a read-only
        // file in the folder still yields a copy that the tests and zandrel_apply can rewrite.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
        return copy;
    }
    static bool refused(const TsvRow& row) {
        // rfind with position 0 is a prefix test: "refused" or "refused: ..." matches, while "not
        // refused" does not.
        return row.at("lazdecode_result").rfind("refused", 0) == 0;
    }
};

// The counts and bounds that a plain reading of a LAS file's records gives.
zandrel_counts plain_counts(const std::string& las) {
    // EXPECT rather than ASSERT because an ASSERT cannot be used in a function that returns a
    // value; on a failed recount the test is marked failed and c is returned as the call left it.
    zandrel_header h;
    zandrel_counts c;
    EXPECT_EQ(zandrel_recount(las.c_str(), &h, &c), ZANDREL_OK) << las;
    return c;
}

TEST_F(LazInterface, PlansOfEveryFileAgreeWithTheirTwinsAndTheFirstInterfaceRefusesThem) {
    int planned = 0;
    for (const TsvRow& row : laz_rows()) {
        const std::string path = path_of(row);
        SCOPED_TRACE(row.at("file"));
        zandrel_plan one, two;
        const int status = zandrel_plan_rebuild(path.c_str(), 0, 1, &one);
        EXPECT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 2, &two), status);
        // Checked before the refused branch, so even a file that is refused must still be seen as
        // compressed, with bit 7 (0x80) of its point format set.
        EXPECT_EQ(one.compressed, 1);
        EXPECT_TRUE(one.header.point_format & 0x80);
        if (refused(row)) {
            EXPECT_EQ(status, ZANDREL_E_LAZ_UNSUPPORTED);
            EXPECT_STRNE(one.detail, "");
            continue;
        }
        ASSERT_EQ(status, ZANDREL_OK) << one.detail;
        EXPECT_STREQ(one.detail, "");
        // Chunks exist exactly when points do: zero points goes with zero chunks, and any point
        // with at least one chunk.
        EXPECT_EQ(one.chunks > 0, one.records.point_count > 0);
        // memcmp compares the whole struct byte for byte, padding included, so both plans must
        // fill records identically, not just field by field.
        EXPECT_EQ(std::memcmp(&one.records, &two.records, sizeof one.records), 0);
        EXPECT_EQ(one.differences, two.differences);
        EXPECT_EQ(one.records.point_count, std::stoull(row.at("points")));
        // An empty las_twin means the manifest names no uncompressed twin; otherwise the twin, in
        // the same folder, is recounted by the plain reader and must match the plan's records byte
        // for byte.
        if (!row.at("las_twin").empty()) {
            const zandrel_counts twin = plain_counts((folder() / row.at("las_twin")).string());
            EXPECT_EQ(std::memcmp(&one.records, &twin, sizeof twin), 0);
        }
        // The first interface's calls refuse compressed records, as they always did.
        zandrel_header h;
        zandrel_counts c;
        EXPECT_EQ(zandrel_read_header(path.c_str(), &h), ZANDREL_E_COMPRESSED);
        EXPECT_EQ(zandrel_recount(path.c_str(), &h, &c), ZANDREL_E_COMPRESSED);
        EXPECT_EQ(zandrel_rebuild(path.c_str(), ZANDREL_DRY_RUN, nullptr), ZANDREL_E_COMPRESSED);
        ++planned;
    }
    EXPECT_GE(planned, 15);
}

// Each accepted file is copied, given bounds that disagree with its points, planned, applied and
// planned again; only header bytes may change and the second plan must find nothing left to
// rewrite.
TEST_F(LazInterface, ARebuildWritesOnlyTheHeaderAndTheCompressedDataNeverChanges) {
    TempDir dir;
    int rebuilt = 0;
    for (const TsvRow& row : laz_rows()) {
        if (refused(row)) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        const std::string path = copy_of(dir, row);
        Bytes bytes = read_file(path);
        // A header that claims other bounds: max X a whole unit off (179), min Z too (219).
        put<double>(bytes, 179, get<double>(bytes, 179) + 1.0);
        put<double>(bytes, 219, get<double>(bytes, 219) - 1.0);
        write_file(path, bytes);
        zandrel_plan plan;
        ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 2, &plan), ZANDREL_OK) << plan.detail;
        EXPECT_NE(plan.differences & ZANDREL_DIFF_MAX_X, 0u);
        ASSERT_EQ(zandrel_apply(path.c_str(), &plan), ZANDREL_OK);
        EXPECT_EQ(plan.written, 1);
        const Bytes after = read_file(path);
        ASSERT_EQ(after.size(), bytes.size());
        // Byte 25 is the LAS header's minor version; 4 marks LAS 1.4, whose header also carries
        // the 64-bit point count and the counts by return.
        const bool v14 = bytes[25] == 4;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Bytes allowed to change, by the LAS header layout: 107 to 130 the 32-bit point count
            // and five counts by return, 179 to 226 the six bounds from max X to min Z, and on 1.4
            // 247 to 374 the 64-bit count and fifteen counts by return; VLRs and compressed chunks
            // must stay identical.
            const bool header =
                (i >= 107 && i < 131) || (i >= 179 && i < 227) || (v14 && i >= 247 && i < 375);
            if (!header && after[i] != bytes[i]) {
                ADD_FAILURE() << "byte " << i << " changed";
                break;
            }
        }
        zandrel_plan again;
        // A fresh plan, here with ZANDREL_EXACT and 1 rather than 0 and 2, must find no difference
        // left in the rewritten header.
        ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), ZANDREL_EXACT, 1, &again), ZANDREL_OK);
        EXPECT_EQ(again.differences, 0u);
        ++rebuilt;
    }
    EXPECT_GE(rebuilt, 15);
}

// The fixed pointwise file with the most points and its header's count off by `delta`.
TEST_F(LazInterface, AHeaderCountTheChunksCannotHoldIsADifferenceToVerifyAndNoRebuild) {
    const std::string source = largest_twinned(1);
    ASSERT_FALSE(source.empty());
    TempDir dir;
    for (const int delta : {-1, 1}) {
        SCOPED_TRACE(delta);
        const std::string path = dir.file("off.laz");
        Bytes bytes = read_file(source);
        // Offset 107 holds the header's 32-bit point count; truth is the value the unedited file
        // carries.
        const uint32_t truth = get<uint32_t>(bytes, 107);
        put<uint32_t>(bytes, 107, truth + delta);
        write_file(path, bytes);
        zandrel_plan plan;
        // The plan fails with ZANDREL_E_LAZ_COUNT yet still reports the range of counts, count_low
        // to count_high, that the chunks allow, and that range must contain the true count.
        EXPECT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 1, &plan), ZANDREL_E_LAZ_COUNT);
        EXPECT_LE(plan.count_low, truth);
        EXPECT_GE(plan.count_high, truth);
        // Past the range the chunk table allows, or within it but not where the last chunk's
        // code ends.
        const bool outside = truth + delta < plan.count_low || truth + delta > plan.count_high;
        // Example: if the chunk table allowed 9990 to 10000 and truth were 10000, delta +1 gives
        // 10001, outside, so detail must not say "the last of"; delta -1 gives 9999, inside, so it
        // must.
        EXPECT_EQ(outside, std::string(plan.detail).find("the last of") == std::string::npos)
            << plan.detail;
        EXPECT_EQ(zandrel_apply(path.c_str(), &plan), ZANDREL_E_ARGUMENT) << "no plan to apply";

        const Outcome verify = run_program({ZANDREL_PATH, "verify", path});
        // verify treats a count the chunks cannot hold as a difference, exit status 1, with the
        // edited count and the plan's detail in its line; rebuild treats the same file as an
        // error, exit status 2.
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(verify.out, path + ": differs: point_count " + std::to_string(truth + delta) +
                                  " does not fit the compressed chunks (" + plan.detail + ")\n");
        const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", path});
        EXPECT_EQ(rebuild.status, 2);
        EXPECT_NE(rebuild.out.find(": error: the header's point count does not fit"),
                  std::string::npos)
            << rebuild.out;
        EXPECT_EQ(read_file(path), bytes);
    }
}

// A copy of a file of the folder, edited so that its compressed data or the compression's
// description cannot be trusted: the plan's status, and words of its detail that name what does
// not fit.
struct Refusal {
    const char* name;
    // Predicate on a row's file name and on the facts read from its bytes.
    bool (*source)(const std::string& file, const LasFacts&); // the first file of the folder
    // Edits the bytes in place; the facts it receives are read from the file before any edit.
    std::function<void(Bytes&, const LasFacts&)> edit;
    int status;
    const char* names;
};

// The chunk table offset, at the offset to the point data.
void put_table_offset(Bytes& b, const LasFacts& f, int64_t at) {
    // Eight signed bytes, so a case can write -1 or 0 as well as a real position.
    put<int64_t>(b, f.offset_to_data, at);
}

// The starts of the chunks of a layered file of format 6 (9 layers per chunk).
uint64_t chunk_of6(const Bytes& b, const LasFacts& f, std::size_t i) {
    return layered_chunk_starts(b, f, 9)[i];
}

// The compression VLR's payload: the VLR headers from the end of the header block, 54 bytes
// each (record id at 18, length at 20), each followed by its payload.
std::size_t payload_at(const Bytes& b, const LasFacts& f) {
    std::size_t vlr = f.header_size;
    for (uint32_t i = 0; i < f.vlr_count; ++i) {
        // 22204 is the record id matched here; the first VLR carrying it is taken, and 0 is
        // returned when none of the vlr_count VLRs has it.
        if (get<uint16_t>(b, vlr + 18) == 22204) {
            return vlr + 54;
        }
        vlr += 54 + get<uint16_t>(b, vlr + 20);
    }
    return 0;
}

// The files to edit, by what they hold.
bool layered_3_chunks(const std::string&, const LasFacts& f) {
    return f.point_format == 0x86 && f.point_count == 30000; // 3 chunks of 10000
}
bool pointwise_3_chunks(const std::string&, const LasFacts& f) {
    return f.point_format == 0x81 && f.point_count == 30000;
}
bool pointwise_1_chunk(const std::string&, const LasFacts& f) {
    return f.point_format == 0x81 && f.point_count > 1 && f.point_count < 2000;
}
bool copc(const std::string& file, const LasFacts&) {
    return file.size() > 9 && file.compare(file.size() - 9, 9, ".copc.laz") == 0;
}
bool format_8_extra_bytes(const std::string&, const LasFacts& f) {
    // Masking with 0x3F drops bits 6 and 7, so a compressed format 8 matches; a record longer than
    // 38 bytes, the 30 + 8 of format 8, holds extra bytes.
    return (f.point_format & 0x3F) == 8 && f.record_length > 38;
}

const Refusal kRefusals[] = {
    {"layered_cut_in_the_table", layered_3_chunks,
     [](Bytes& b, const LasFacts&) { b.resize(b.size() - 3); }, ZANDREL_E_LAZ_DAMAGED,
     "chunk table"},
    {"layered_cut_in_the_last_chunk", layered_3_chunks,
     [](Bytes& b, const LasFacts&) { b.resize(b.size() * 9 / 10); }, ZANDREL_E_LAZ_DAMAGED,
     "the chunk table at byte "},
    {"layered_cut_at_a_chunk_boundary", layered_3_chunks,
     [](Bytes& b, const LasFacts& f) { b.resize(chunk_of6(b, f, 1)); }, ZANDREL_E_LAZ_DAMAGED,
     "runs past the end of the file"},
    {"table_offset_at_the_second_chunk", layered_3_chunks,
     [](Bytes& b, const LasFacts& f) { put_table_offset(b, f, chunk_of6(b, f, 1)); },
     ZANDREL_E_LAZ_DAMAGED, "leads to no chunk table"},
    {"table_offset_at_the_first_chunk", layered_3_chunks,
     [](Bytes& b, const LasFacts& f) { put_table_offset(b, f, chunk_of6(b, f, 0)); },
     ZANDREL_E_LAZ_DAMAGED, "leads to no chunk table"},
    {"table_offset_at_the_end_of_the_file_at_a_chunk_boundary", layered_3_chunks,
     [](Bytes& b, const LasFacts& f) {
         const uint64_t second = chunk_of6(b, f, 1);
         put_table_offset(b, f, -1);
         // With -1 in place of the offset, the 8 bytes appended here hold the second chunk's
         // start, so the position they give leads to a chunk rather than to a table.
         b.resize(b.size() + 8);
         put<uint64_t>(b, b.size() - 8, second);
     },
     ZANDREL_E_LAZ_DAMAGED, "leads to no chunk table"},
    {"first_evlr_at_a_chunk_boundary", layered_3_chunks,
     [](Bytes& b, const LasFacts& f) {
         // In the LAS 1.4 header, byte 235 holds the start of the first EVLR and byte 243 the
         // number of EVLRs; one EVLR is claimed, starting at the second chunk.
         put<uint64_t>(b, 235, chunk_of6(b, f, 1));
         put<uint32_t>(b, 243, 1);
     },
     ZANDREL_E_LAZ_DAMAGED, "the first EVLR starts at byte "},
    {"copc_table_offset_at_the_first_chunk", copc,
     [](Bytes& b, const LasFacts& f) { put_table_offset(b, f, f.offset_to_data + 8); },
     ZANDREL_E_LAZ_DAMAGED, "leads to no chunk table"},
    {"pointwise_chunk_size_of_1", pointwise_3_chunks,
     [](Bytes& b, const LasFacts& f) { put<uint32_t>(b, payload_at(b, f) + 12, 1); },
     ZANDREL_E_LAZ_DAMAGED, "chunk 1 of 3: "},
    {"pointwise_single_chunk_size_below_its_points", pointwise_1_chunk,
     [](Bytes& b, const LasFacts& f) { put<uint32_t>(b, payload_at(b, f) + 12, 1000); },
     ZANDREL_E_LAZ_DAMAGED, "chunk 1 of 1: "},
    {"pointwise_table_offset_zeroed", pointwise_3_chunks,
     [](Bytes& b, const LasFacts& f) { put_table_offset(b, f, 0); }, ZANDREL_E_LAZ_DAMAGED,
     "no chunk table, as its offset 0 lies before the chunks"},
    {"format_byte_without_bit_7", pointwise_3_chunks,
     [](Bytes& b, const LasFacts&) { b[104] &= 0x7F; }, ZANDREL_E_LAZ_INVALID, "lacks bit 7"},
    {"byte14_item_of_65497_bytes", format_8_extra_bytes,
     [](Bytes& b, const LasFacts& f) {
         // Format 8 (POINT14 of 30 bytes, RGBNIR14 of 8), then BYTE14: the third item's size.
         put<uint16_t>(b, payload_at(b, f) + 34 + 6 * 2 + 2, 65497);
         // Byte 105 is the record length, raised to the three items' sum: 30 + 8 + 65497 = 65535,
         // the largest uint16_t.
         put<uint16_t>(b, 105, 30 + 8 + 65497);
     },
     ZANDREL_E_LAZ_DAMAGED, "a BYTE14 item of 65497 bytes"},
};

void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.name;
}

class LazRefusal : public LazInterface, public testing::WithParamInterface<Refusal> {};

TEST_P(LazRefusal, IsAnErrorThatNamesWhatDoesNotFitAndIsNeverWritten) {
    const Refusal& c = GetParam();
    Bytes bytes;
    // Clearing bytes when a row does not match leaves the buffer empty after the loop only if no
    // row matched.
    for (const TsvRow& row : laz_rows()) {
        bytes = read_file(path_of(row));
        if (c.source(row.at("file"), las_facts(bytes))) {
            break;
        }
        bytes.clear();
    }
    ASSERT_FALSE(bytes.empty()) << "no file of the folder to edit";
    const LasFacts facts = las_facts(bytes);
    c.edit(bytes, facts);
    put<double>(bytes, 179, get<double>(bytes, 179) + 1.0); // a header worth rebuilding: max X
    TempDir dir;
    const std::string path = dir.file(std::string(c.name) + ".laz");
    write_file(path, bytes);

    zandrel_plan plan;
    EXPECT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 2, &plan), c.status) << plan.detail;
    EXPECT_NE(std::string(plan.detail).find(c.names), std::string::npos) << plan.detail;
    EXPECT_EQ(zandrel_apply(path.c_str(), &plan), ZANDREL_E_ARGUMENT) << "no plan to apply";
    // Both verify and rebuild with -j 2 print this one line and exit with status 2, unlike the
    // count case, where verify reports a difference and exits 1.
    const std::string said =
        path + ": error: " + zandrel_strerror(c.status) + " (" + plan.detail + ")\n";
    const Outcome verify = run_program({ZANDREL_PATH, "verify", path});
    EXPECT_EQ(verify.status, 2);
    EXPECT_EQ(verify.out, said);
    const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", "-j", "2", path});
    EXPECT_EQ(rebuild.status, 2);
    EXPECT_EQ(rebuild.out, said);
    EXPECT_EQ(read_file(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(Laz, LazRefusal, testing::ValuesIn(kRefusals), CaseName{});

// Runs the program over every file of the folder at once, checking that verify's output is the
// same with -j 1 and -j 2 and that info describes every file.
TEST_F(LazInterface, ZandrelDescribesVerifiesAndRebuildsAlikeOnOneThreadOrTwo) {
    std::vector<std::string> files;
    std::map<std::string, TsvRow> rows;
    for (const TsvRow& row : laz_rows()) {
        files.push_back(path_of(row));
        rows[files.back()] = row;
    }
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ZANDREL_PATH);
        args.insert(args.end(), files.begin(), files.end());
        return run_program(args);
    };
    const Outcome one = run({"verify", "--json", "-j", "1"});
    EXPECT_EQ(run({"verify", "--json", "-j", "2"}).out, one.out);
    EXPECT_EQ(one.status, 2) << "the two files to refuse";
    std::istringstream lines(one.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        const TsvRow& row = rows[j["file"]];
        // Status error exactly on the rows the manifest marks refused; every other file must not
        // report error, whatever else it says.
        EXPECT_EQ(j["status"] == "error", row.at("lazdecode_result").rfind("refused", 0) == 0)
            << line;
    }

    const Outcome info = run({"info", "--json"});
    EXPECT_EQ(info.status, 0) << "every LAZ file is described";
    std::istringstream described(info.out);
    int readable = 0;
    for (std::string line; std::getline(described, line);) {
        const json j = json::parse(line);
        ASSERT_TRUE(j["compression"].is_object()) << line;
        // At most 10 means the reported format lacks the compression bit, which would put it at
        // 128 or more.
        EXPECT_LE(j["point_format"].get<int>(), 10);
        EXPECT_FALSE(j["compression"]["items"].empty());
        // A bool adds as 0 or 1, so readable counts files whose compression is readable; all but
        // the two refused files must be.
        readable += j["compression"]["readable"].get<bool>();
    }
    EXPECT_EQ(readable, static_cast<int>(files.size()) - 2);
}

} // namespace
