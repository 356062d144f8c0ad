// The LAZ decoder on real files: every record as in the uncompressed twin, recounts equal to a
// scan of the twin (or to the counts and bounds listed for a file without one) on one thread and
// on two, and the recount of layered chunks reading nothing of the layers it skips.
#include "laz_encoder.hpp"
#include "laz_support.hpp"

#include <atomic>
#include <regex>

using namespace testsupport;
using zandrel::ScanTotals;

namespace {

class LazFiles : public RealLazFolder {};

TEST_F(LazFiles, EveryTwinDecodesByteForByteAndRecountsAsItsScan) {
    int twins = 0;
    for (const TsvRow& row : laz_rows()) {
        if (row.at("las_twin").empty()) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        const LazImage laz(read_file(path_of(row)));
        ASSERT_EQ(laz.described, laz::Fault::none);
        const Bytes las = read_file((folder() / row.at("las_twin")).string());
        const std::span<const unsigned char> want = twin_records(las);

        Bytes records;
        const laz::Report decoded = laz.decode(records);
        EXPECT_EQ(decoded.fault, laz::Fault::none) << describe(decoded);
        EXPECT_EQ(decoded.points, las_facts(las).point_count);
        EXPECT_PRED_FORMAT2(SameBytes, records, want);

        const ScanTotals scan = scan_of(want, laz.facts);
        for (unsigned threads : {1u, 2u}) {
            ScanTotals totals;
            const laz::Report r = laz.recount(totals, threads);
            EXPECT_EQ(r.fault, laz::Fault::none) << describe(r) << " on " << threads;
            EXPECT_TRUE(same_totals(totals, scan))
                << threads << " threads: " << describe(totals) << "\nscan: " << describe(scan);
        }
        ++twins;
    }
    EXPECT_GE(twins, 10);
}

// "decoded N points; bounds min (x y z) max (x y z); header bounds agree; per-return counts
// equal header": the recount gives N records, bounds that scale to those (to the millimetre
// they are printed with), and the header's counts by return.
TEST_F(LazFiles, FilesWithoutTwinRecountAsListed) {
    const std::regex listed(R"(decoded (\d+) points; bounds min \(([-\d.]+) ([-\d.]+) ([-\d.]+)\))"
                            R"( max \(([-\d.]+) ([-\d.]+) ([-\d.]+)\))");
    int checked = 0;
    for (const TsvRow& row : laz_rows()) {
        std::smatch m;
        const std::string& result = row.at("lazdecode_result");
        if (!row.at("las_twin").empty() || !std::regex_search(result, m, listed)) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        const LazImage laz(read_file(path_of(row)));
        ASSERT_EQ(laz.described, laz::Fault::none);
        ScanTotals one, two;
        const laz::Report r1 = laz.recount(one, 1);
        const laz::Report r2 = laz.recount(two, 2);
        ASSERT_EQ(r1.fault, laz::Fault::none) << describe(r1);
        ASSERT_EQ(r2.fault, laz::Fault::none) << describe(r2);
        EXPECT_TRUE(same_totals(one, two)) << describe(one) << "\n" << describe(two);
        EXPECT_EQ(one.records, std::stoull(m[1]));
        for (std::size_t a = 0; a < 3; ++a) {
            const double lo = one.min[a] * laz.facts.scale[a] + laz.facts.offset[a];
            const double hi = one.max[a] * laz.facts.scale[a] + laz.facts.offset[a];
            EXPECT_NEAR(lo, std::stod(m[2 + a]), 0.0005) << "axis " << a;
            EXPECT_NEAR(hi, std::stod(m[5 + a]), 0.0005) << "axis " << a;
        }
        if (result.find("per-return counts equal header") != std::string::npos) {
            for (std::size_t r = 1; r <= 15; ++r) {
                EXPECT_EQ(one.by_return[r], laz.facts.by_return[r - 1]) << "return " << r;
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

// The bench files: 4,000,000 points, all of return number 1, raw X 0 to 100015, Y 0 to 139942,
// Z 18000 to 25038 (the extremes listed in the folder's README divided by the scale 0.01).
TEST(LazBenchFiles, RecountAsTheirReadmeSays) {
    const fs::path folder(LAZ_BENCH_DIR);
    if (!fs::exists(folder)) {
        GTEST_SKIP() << "no folder of LAZ bench files at " << folder;
    }
    int checked = 0;
    for (const char* name : {"scan1.laz", "scan6.laz"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder / name).string();
        const Bytes bytes = read_file(path);
        const LasFacts facts = las_facts(bytes);
        zandrel::os::Handle file =
            zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::read);
        ASSERT_TRUE(file.valid());
        laz::Description d;
        ASSERT_EQ(laz::read_description(file, facts.header_size, facts.vlr_count,
                                        facts.offset_to_data, bytes.size(), d),
                  laz::Fault::none);
        for (unsigned threads : {1u, 2u}) {
            ScanTotals t;
            const laz::Report r =
                laz::recount(file, data_facts(facts, bytes.size()), d, threads, t);
            EXPECT_EQ(r.fault, laz::Fault::none) << describe(r);
            EXPECT_EQ(r.chunks, 80u);
            EXPECT_EQ(t.records, 4000000u);
            EXPECT_EQ(t.by_return[1], 4000000u);
            EXPECT_EQ(t.min, (std::array<int32_t, 3>{0, 0, 18000}));
            EXPECT_EQ(t.max, (std::array<int32_t, 3>{100015, 139942, 25038}));
        }
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// The byte ranges of the layers that a recount may skip (all but the first two) in the layered
// chunks of `b`, found by walking the chunks from the start of the data: each holds its raw
// first point, a u32 count, a u32 size per layer, then the layers.
std::vector<std::pair<uint64_t, uint64_t>> skipped_layers(const Bytes& b, const LasFacts& f,
                                                          std::size_t layers) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t chunk = f.offset_to_data + 8;
    uint64_t points = 0;
    while (points < f.point_count) {
        points += get<uint32_t>(b, chunk + f.record_length);
        uint64_t layer = chunk + f.record_length + 4 + 4 * layers;
        for (std::size_t i = 0; i < layers; ++i) {
            const uint32_t size = get<uint32_t>(b, chunk + f.record_length + 4 + 4 * i);
            if (i >= 2 && size > 0) {
                out.emplace_back(layer, layer + size);
            }
            layer += size;
        }
        chunk = layer;
    }
    return out;
}

TEST_F(LazFiles, LayeredRecountEqualsFullDecodeAndReadsNoSkippedLayer) {
    int checked = 0;
    for (const TsvRow& row : laz_rows()) {
        SCOPED_TRACE(row.at("file"));
        const LazImage laz(read_file(path_of(row)));
        laz::ItemSet items;
        if (laz.described != laz::Fault::none ||
            laz::check_description(laz.description, laz.facts.point_format, laz.facts.record_length,
                                   items) != laz::Fault::none ||
            !items.layered) {
            continue;
        }
        Bytes records;
        ASSERT_EQ(laz.decode(records).fault, laz::Fault::none);
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        ScanTotals totals;
        ASSERT_EQ(laz.recount(totals, 1, &reads).fault, laz::Fault::none);
        const ScanTotals full = scan_of(records, laz.facts);
        EXPECT_TRUE(same_totals(totals, full)) << describe(totals) << "\n" << describe(full);

        // Layers 0 and 1 of POINT14, then 1 for RGB, 2 for RGB and NIR, one per extra byte.
        const auto skipped = skipped_layers(laz.bytes, laz.facts, items.layers());
        ASSERT_FALSE(skipped.empty());
        uint64_t read_bytes = 0;
        for (const auto& [from, to] : reads) {
            read_bytes += to - from;
            for (const auto& [skip_from, skip_to] : skipped) {
                EXPECT_TRUE(to <= skip_from || from >= skip_to)
                    << "read [" << from << ", " << to << ") touches a skipped layer [" << skip_from
                    << ", " << skip_to << ")";
            }
        }
        uint64_t skipped_bytes = 0;
        for (const auto& [from, to] : skipped) {
            skipped_bytes += to - from;
        }
        EXPECT_LE(read_bytes + skipped_bytes, laz.bytes.size());
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

// Pointwise chunks of one point each: through their chunk table, and without one (the offset
// pointing at itself), where each chunk starts where the decoder of the one before stopped. Both
// give every point, and without a table the data is read about once, not once a chunk up to the
// end of the data.
TEST(LazTinyChunks, ChunksWithoutTableAreReadOnce) {
    constexpr uint32_t kPoints = 3000;
    for (const bool table : {true, false}) {
        SCOPED_TRACE(table ? "with a table" : "without a table");
        const LazImage laz(one_point_chunks(kPoints, table));
        ASSERT_EQ(laz.described, laz::Fault::none);
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        ScanTotals totals;
        const laz::Report r = laz.recount(totals, 1, &reads);
        EXPECT_EQ(r.fault, laz::Fault::none) << describe(r);
        EXPECT_EQ(r.table, table);
        EXPECT_EQ(r.chunks, kPoints);
        EXPECT_EQ(totals.records, kPoints);
        EXPECT_EQ(totals.by_return[1], kPoints);
        const std::array<int32_t, 3> min{0, 0, -static_cast<int32_t>(kPoints - 1)};
        const std::array<int32_t, 3> max{kPoints - 1, 2 * (kPoints - 1), 0};
        EXPECT_EQ(totals.min, min);
        EXPECT_EQ(totals.max, max);
        uint64_t read = 0;
        for (const auto& [from, to] : reads) {
            read += to - from;
        }
        EXPECT_LE(read, 2 * laz.bytes.size()) << "in " << reads.size() << " reads";

        ScanTotals two;
        EXPECT_EQ(laz.recount(two, 2).fault, laz::Fault::none);
        EXPECT_TRUE(same_totals(two, totals)) << describe(two) << "\n" << describe(totals);
    }
}

TEST(LazThreads, RunParallelCallsEveryIndexOnceAndReturnsWhenAllHaveReturned) {
    for (unsigned n : {1u, 2u, 5u}) {
        struct Calls {
            std::atomic<unsigned> count{0};
            std::atomic<unsigned> mask{0};
        } calls;
        const unsigned ran = zandrel::os::run_parallel(
            n,
            [](void* ctx, unsigned index) {
                auto* c = static_cast<Calls*>(ctx);
                c->mask |= 1u << index;
                ++c->count;
            },
            &calls);
        EXPECT_GE(ran, 1u);
        EXPECT_LE(ran, n);
        EXPECT_EQ(calls.count.load(), ran);
        EXPECT_EQ(calls.mask.load(), (1u << ran) - 1);
    }
}

} // namespace
