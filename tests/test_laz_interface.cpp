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

class LazInterface : public RealLazFolder {
  protected:
    // A writable copy of a file of the folder, in `dir`.
    std::string copy_of(const TempDir& dir, const TsvRow& row) const {
        const std::string copy = dir.file(row.at("file"));
        fs::copy_file(path_of(row), copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
        return copy;
    }
    static bool refused(const TsvRow& row) {
        return row.at("lazdecode_result").rfind("refused", 0) == 0;
    }
};

// The counts and bounds that a plain reading of a LAS file's records gives.
zandrel_counts plain_counts(const std::string& las) {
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
        EXPECT_EQ(one.compressed, 1);
        EXPECT_TRUE(one.header.point_format & 0x80);
        if (refused(row)) {
            EXPECT_EQ(status, ZANDREL_E_LAZ_UNSUPPORTED);
            EXPECT_STRNE(one.detail, "");
            continue;
        }
        ASSERT_EQ(status, ZANDREL_OK) << one.detail;
        EXPECT_STREQ(one.detail, "");
        EXPECT_EQ(one.chunks > 0, one.records.point_count > 0);
        EXPECT_EQ(std::memcmp(&one.records, &two.records, sizeof one.records), 0);
        EXPECT_EQ(one.differences, two.differences);
        EXPECT_EQ(one.records.point_count, std::stoull(row.at("points")));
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
        const bool v14 = bytes[25] == 4;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const bool header =
                (i >= 107 && i < 131) || (i >= 179 && i < 227) || (v14 && i >= 247 && i < 375);
            if (!header && after[i] != bytes[i]) {
                ADD_FAILURE() << "byte " << i << " changed";
                break;
            }
        }
        zandrel_plan again;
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
        const uint32_t truth = get<uint32_t>(bytes, 107);
        put<uint32_t>(bytes, 107, truth + delta);
        write_file(path, bytes);
        zandrel_plan plan;
        EXPECT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 1, &plan), ZANDREL_E_LAZ_COUNT);
        EXPECT_LE(plan.count_low, truth);
        EXPECT_GE(plan.count_high, truth);
        // Past the range the chunk table allows, or within it but not where the last chunk's
        // code ends.
        const bool outside = truth + delta < plan.count_low || truth + delta > plan.count_high;
        EXPECT_EQ(outside, std::string(plan.detail).find("the last of") == std::string::npos)
            << plan.detail;
        EXPECT_EQ(zandrel_apply(path.c_str(), &plan), ZANDREL_E_ARGUMENT) << "no plan to apply";

        const Outcome verify = run_program({ZANDREL_PATH, "verify", path});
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

TEST_F(LazInterface, DamagedCopiesAreNeverWritten) {
    const std::string source = largest_twinned(6);
    ASSERT_FALSE(source.empty());
    const Bytes original = read_file(source);
    TempDir dir;
    // Cut in the chunk table, in the last chunk and in the first; and a chunk's bytes flipped.
    struct Damage {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    const std::size_t data = get<uint32_t>(original, 96);
    const std::vector<Damage> damages{
        {"cut_in_the_table", [](Bytes& b) { b.resize(b.size() - 3); }},
        {"cut_in_the_last_chunk", [](Bytes& b) { b.resize(b.size() * 9 / 10); }},
        {"cut_in_the_first_chunk", [&](Bytes& b) { b.resize(data + 200); }},
        {"chunk_table_offset_past_the_end",
         [&](Bytes& b) { put<int64_t>(b, data, static_cast<int64_t>(b.size()) + 100); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes bytes = original;
        d.apply(bytes);
        put<uint32_t>(bytes, 107, get<uint32_t>(bytes, 107) + 7); // a header worth rebuilding
        const std::string path = dir.file(std::string(d.name) + ".laz");
        write_file(path, bytes);
        zandrel_plan plan;
        const int status = zandrel_plan_rebuild(path.c_str(), 0, 2, &plan);
        EXPECT_NE(status, ZANDREL_OK);
        const Outcome rebuild = run_program({ZANDREL_PATH, "rebuild", "-j", "2", path});
        EXPECT_EQ(rebuild.status, 2) << rebuild.out;
        EXPECT_EQ(read_file(path), bytes);
        if (status == ZANDREL_E_LAZ_DAMAGED) {
            EXPECT_NE(rebuild.out.find("damaged (chunk "), std::string::npos) << rebuild.out;
        }
    }
}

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
        EXPECT_LE(j["point_format"].get<int>(), 10);
        EXPECT_FALSE(j["compression"]["items"].empty());
        readable += j["compression"]["readable"].get<bool>();
    }
    EXPECT_EQ(readable, static_cast<int>(files.size()) - 2);
}

} // namespace
