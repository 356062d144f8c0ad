// The conformance check on real files: verdicts checked by hand against the bytes, check and
// verify agreeing on the recount's rules for every file, LAZ files and their LAS twins giving the
// same point verdicts, the same verdicts on one thread and on several, and the COPC rules on a
// real COPC file changed byte by byte.
#include "check_support.hpp"
#include "laz_support.hpp"

#include "check.hpp"
#include "copc.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

using namespace testsupport;

namespace {

class CheckRealLas : public RealLasFolder {};

struct HandChecked {
    const char* file;
    std::vector<std::tuple<const char*, uint64_t, uint64_t>> rules; // id, count, first point
};

// Verdicts counted from the bytes by a reader of our own (class bits, return bits, the scan
// angle byte, the GPS time against the week, the legacy count of a format-6 file).
TEST_F(CheckRealLas, VerdictsCheckedByHand) {
    const std::vector<HandChecked> files{
        {"vegetation_1_3.las", {{"P05", 10683, 0}}}, // class 11 throughout
        {"autzen-bmx-2023.las", {{"P11", 687, 0}}},  // standard times, encoding bit clear
        {"bad_points_1.1.las", {{"P02", 1, 0}, {"P05", 1, 0}, {"P08", 1, 0}}},
        {"sample_c.las", {{"P05", 386, 115}, {"P11", 14408, 0}}},
        {"mvk-thin.las", {{"P06", 3702, 0}}},
        {"gps-time-nan.las", {{"P10", 1, 0}}},
        {"test1_4.las", {{"H17", 1, UINT64_MAX}}}, // legacy count 1000 in format 6
    };
    for (const HandChecked& h : files) {
        SCOPED_TRACE(h.file);
        const Found found = check_path((folder() / h.file).string());
        EXPECT_EQ(found.status, ZANDREL_OK);
        for (const auto& [id, count, first] : h.rules) {
            const auto it = found.rules.find(id);
            ASSERT_NE(it, found.rules.end()) << id;
            EXPECT_EQ(it->second.count, count) << id;
            EXPECT_EQ(it->second.first_point, first) << id;
        }
    }
    // The reader of our own: the legacy count of test1_4.las.
    const Bytes b = read_file((folder() / "test1_4.las").string());
    EXPECT_EQ(b[104], 6);
    EXPECT_EQ(get<uint32_t>(b, 107), 1000u);
    // PotreeConverter__1.las (las-extra): scan angles past 90 degrees, returns of 6 and 7.
    const fs::path extra = folder().parent_path() / "las-extra" / "PotreeConverter__1.las";
    if (fs::exists(extra)) {
        const Found found = check_path(extra.string());
        ASSERT_EQ(found.rules.count("P08"), 1u);
        EXPECT_EQ(found.rules.at("P08").count, 29776u);
        EXPECT_EQ(found.rules.at("P08").first_point, 3228u);
        ASSERT_EQ(found.rules.count("P04"), 1u);
        EXPECT_EQ(found.rules.at("P04").count, 1360u);
        EXPECT_EQ(found.rules.at("P04").first_point, 3785u);
    }
}

// Every LAS and LAZ file of the data folders.
std::vector<fs::path> data_files(const fs::path& las) {
    std::vector<fs::path> out;
    for (const fs::path& dir : {las, las.parent_path() / "las-extra", las.parent_path() / "laz"}) {
        if (!fs::exists(dir)) {
            continue;
        }
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".las" || ext == ".laz") {
                out.push_back(e.path());
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// H19, H20 and H21 fire exactly where verify finds the count, the counts by return or a bound
// different.
TEST_F(CheckRealLas, CheckAndVerifyAgreeOnTheRecount) {
    int files = 0;
    for (const fs::path& path : data_files(folder())) {
        SCOPED_TRACE(path.string());
        zandrel_plan plan;
        const int planned = zandrel_plan_rebuild(path.string().c_str(), 0, 1, &plan);
        const Found found = check_path(path.string());
        if (planned != ZANDREL_OK) {
            EXPECT_NE(found.status, ZANDREL_OK) << zandrel_strerror(planned);
            continue;
        }
        ASSERT_EQ(found.status, ZANDREL_OK);
        ASSERT_EQ(found.rules.count("H24"), 0u) << "a file whose bounds the check does not compare";
        const unsigned d = plan.differences;
        EXPECT_EQ(found.rules.count("H19") == 1, (d & ZANDREL_DIFF_POINT_COUNT) != 0);
        EXPECT_EQ(found.rules.count("H20") == 1, (d & ZANDREL_DIFF_POINTS_BY_RETURN) != 0);
        const unsigned bounds = ZANDREL_DIFF_MIN_X | ZANDREL_DIFF_MIN_Y | ZANDREL_DIFF_MIN_Z |
                                ZANDREL_DIFF_MAX_X | ZANDREL_DIFF_MAX_Y | ZANDREL_DIFF_MAX_Z;
        EXPECT_EQ(found.rules.count("H21") == 1, (d & bounds) != 0);
        ++files;
    }
    EXPECT_GT(files, 80);
}

class CheckRealLaz : public RealLazFolder {};

// A LAZ file and its LAS twin hold the same records: the point rules say the same of both (the
// box of P13 is the header's, which the twins of edge*.las do not share).
TEST_F(CheckRealLaz, TwinsGiveTheSamePointVerdicts) {
    int pairs = 0;
    for (const TsvRow& r : laz_rows()) {
        if (r.at("las_twin").empty()) {
            continue;
        }
        SCOPED_TRACE(r.at("file"));
        const Bytes laz_bytes = read_file(path_of(r));
        const Bytes las_bytes = read_file((folder() / r.at("las_twin")).string());
        bool same_box = true;
        for (std::size_t at = 179; at < 227; ++at) {
            same_box = same_box && laz_bytes[at] == las_bytes[at];
        }
        const Found laz = check_path(path_of(r), ZANDREL_CHECK_LBS);
        const Found las = check_path((folder() / r.at("las_twin")).string(), ZANDREL_CHECK_LBS);
        ASSERT_EQ(laz.status, ZANDREL_OK);
        ASSERT_EQ(las.status, ZANDREL_OK);
        for (const Found* f : {&laz, &las}) {
            const Found& other = f == &laz ? las : laz;
            for (const auto& [id, finding] : f->rules) {
                if (id[0] != 'P' || (id == "P13" && !same_box)) {
                    continue;
                }
                ASSERT_EQ(other.rules.count(id), 1u) << id;
                EXPECT_EQ(other.rules.at(id).count, finding.count) << id;
                EXPECT_EQ(other.rules.at(id).first_point, finding.first_point) << id;
            }
        }
        ++pairs;
    }
    EXPECT_GE(pairs, 10);
}

// Real LAS 1.4 files of formats 6 to 8, plain and compressed, made LAS 1.5 with each case of the
// header's GPS fields: H40 to H43 fire as the fields call for, and H42 exactly when verify finds
// the range different. The range of the records comes from a reader of our own (the plain twin,
// or the full decode of a file that has none).
struct Las15Header {
    const char* name;
    uint16_t encoding;
    uint16_t time_offset;
    int max_ulps; // the header's Max GPS Time this many steps above the records'
    std::set<std::string> expect;
};

TEST_F(CheckRealLaz, Las15TimeRulesOnRealRecordsAgreeWithVerify) {
    const std::vector<Las15Header> headers{
        {"matching", 0x11, 0, 0, {}},
        {"stale maximum", 0x11, 0, 1, {"H42"}},
        {"offset flag without standard time", 0x50, 1000, 0, {"H40"}},
        {"offset without its flag", 0x11, 7, 0, {"H41"}},
        {"offset flag with offset 0", 0x51, 0, 0, {"H43"}},
    };
    const std::vector<std::pair<const char*, const char*>> files{
        {"edge6.las", "edge6.las"},
        {"edge8.laz", "edge8.las"},
        {"laspy_1_4_w_evlr.laz", "laspy_1_4_w_evlr.las"},
        {"laspy_simple.copc.laz", ""},
    };
    TempDir dir;
    for (const auto& [file, twin] : files) {
        SCOPED_TRACE(file);
        const Bytes original = read_file((folder() / file).string());
        Bytes twin_bytes, decoded;
        std::span<const unsigned char> records;
        if (*twin != '\0') {
            twin_bytes = read_file((folder() / twin).string());
            records = twin_records(twin_bytes);
        } else {
            const LazImage image(original);
            ASSERT_EQ(image.decode(decoded).fault, laz::Fault::none);
            records = decoded;
        }
        const auto [most, least] = gps_range_of(records, get<uint16_t>(original, 105));
        ASSERT_NE(most, 0.0);
        for (const Las15Header& c : headers) {
            SCOPED_TRACE(c.name);
            double max = most;
            for (int i = 0; i < c.max_ulps; ++i) {
                max = std::nextafter(max, INFINITY);
            }
            const std::string path =
                dir.file(std::string("a15") + (original[104] & 0x80 ? ".laz" : ".las"));
            write_file(path, las15_from_14(original, {.max_gps_time = max,
                                                      .min_gps_time = least,
                                                      .time_offset = c.time_offset,
                                                      .global_encoding = c.encoding}));
            for (unsigned threads : {1u, 2u}) {
                const Found found = check_path(path, 0, threads);
                ASSERT_EQ(found.status, ZANDREL_OK);
                std::set<std::string> time_rules;
                for (const std::string& id : found.ids()) {
                    if (id >= "H40" && id <= "H43") {
                        time_rules.insert(id);
                    }
                }
                EXPECT_EQ(time_rules, c.expect);
                zandrel_plan plan;
                ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), 0, threads, &plan), ZANDREL_OK);
                const bool differs = (plan.differences &
                                      (ZANDREL_DIFF_MAX_GPS_TIME | ZANDREL_DIFF_MIN_GPS_TIME)) != 0;
                EXPECT_EQ(found.rules.count("H42") == 1, differs);
            }
        }
    }
}

// A consumer joined to the pass (as statistics join it): the sum of the colours, and the record
// of the greatest red (the first of them), as (chunk, place) until its batch is resolved.
class Reddest : public zandrel::PassConsumer {
  public:
    explicit Reddest(std::size_t length) : length_(length) {}
    void begin_chunk(uint64_t chunk, uint64_t, uint64_t, uint64_t) override {
        chunk_ = chunk;
        local_ = 0;
    }
    void records(const unsigned char* p, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i, ++local_) {
            uint16_t rgb[3];
            std::memcpy(rgb, p + i * length_ + 30, sizeof rgb); // formats 7 and 8
            sum += uint64_t{rgb[0]} + rgb[1] + rgb[2];
            take(rgb[0], chunk_, local_);
        }
        count += n;
    }
    void end_chunk() override {}
    void resolve(uint64_t first, std::size_t n, const uint64_t* base) override {
        for (std::size_t i = 0; i < n; ++i) {
            bases[first + i] = base[i];
        }
    }
    // Folds another thread's findings in.
    void take(uint16_t red, uint64_t chunk, uint64_t local) {
        if (!has || red > best || (red == best && std::pair(chunk, local) < std::pair(at, place))) {
            has = true;
            best = red;
            at = chunk;
            place = local;
        }
    }
    uint64_t count = 0, sum = 0;
    bool has = false;
    uint16_t best = 0;
    uint64_t at = 0, place = 0;
    std::map<uint64_t, uint64_t> bases; // the first point of each chunk

  private:
    std::size_t length_;
    uint64_t chunk_ = 0, local_ = 0;
};

// The joined consumer sees every record once, in the layers it asks for (colour, which no active
// rule needs), and its places become the file's indexes, on one thread or several.
TEST_F(CheckRealLaz, AConsumerJoinsThePassWithTheLayersItNeeds) {
    const std::vector<std::pair<const char*, const char*>> files{
        {"edge8.las", "edge8.las"}, {"edge8.laz", "edge8.las"}, {"laspy_simple.copc.laz", ""}};
    for (const auto& [file, twin] : files) {
        SCOPED_TRACE(file);
        const Bytes bytes = read_file((folder() / file).string());
        Bytes twin_bytes, decoded;
        std::span<const unsigned char> records;
        if (*twin != '\0') {
            twin_bytes = read_file((folder() / twin).string());
            records = twin_records(twin_bytes);
        } else {
            const LazImage image(bytes);
            ASSERT_EQ(image.decode(decoded).fault, laz::Fault::none);
            records = decoded;
        }
        const std::size_t length = get<uint16_t>(bytes, 105);
        // The reader of our own.
        uint64_t sum = 0, reddest = 0;
        uint16_t best = 0;
        for (std::size_t i = 0; i * length < records.size(); ++i) {
            const auto rgb = [&](std::size_t k) {
                uint16_t v;
                std::memcpy(&v, records.data() + i * length + 30 + 2 * k, sizeof v);
                return v;
            };
            sum += uint64_t{rgb(0)} + rgb(1) + rgb(2);
            if (i == 0 || rgb(0) > best) {
                best = rgb(0);
                reddest = i;
            }
        }
        ASSERT_NE(sum, 0u);
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            std::vector<std::unique_ptr<Reddest>> own;
            zandrel::PassJoin join;
            join.kinds = 1;
            join.layers = laz::kLayerRgb;
            for (unsigned t = 0; t < laz::kMostThreads; ++t) {
                own.push_back(std::make_unique<Reddest>(length));
                join.consumers[t][0] = own.back().get();
            }
            MemoryIo io{&bytes};
            zandrel::CheckOptions options;
            options.threads = threads;
            options.join = &join;
            zandrel::RuleSet active = zandrel::RuleSet::all();
            active.remove(zandrel::Rule::P15); // no rule reads the colours
            auto outcome = std::make_unique<zandrel::CheckOutcome>(active);
            ASSERT_EQ(zandrel::check_io(io, options, *outcome), ZANDREL_OK);
            Reddest all(length);
            for (const auto& r : own) {
                all.count += r->count;
                all.sum += r->sum;
                if (r->has) {
                    all.take(r->best, r->at, r->place);
                }
                all.bases.insert(r->bases.begin(), r->bases.end());
            }
            EXPECT_EQ(all.count, records.size() / length);
            EXPECT_EQ(all.count, outcome->records.point_count);
            EXPECT_EQ(all.sum, sum);
            ASSERT_EQ(all.bases.count(all.at), 1u);
            EXPECT_EQ(all.bases.at(all.at) + all.place, reddest);
        }
    }
}

// The chunks of one file decoded on one thread, two or eight give the same verdicts, first points
// included.
TEST_F(CheckRealLaz, OneThreadOrSeveralGiveTheSameVerdicts) {
    int files = 0;
    for (const TsvRow& r : laz_rows()) {
        const std::string& name = r.at("file");
        if (name.rfind("edge", 0) != 0 && name.rfind("pdal_", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(name);
        const Found one = check_path(path_of(r), ZANDREL_CHECK_LBS, 1);
        ASSERT_EQ(one.status, ZANDREL_OK);
        EXPECT_FALSE(one.rules.empty());
        for (const unsigned threads : {2u, 8u}) {
            const Found many = check_path(path_of(r), ZANDREL_CHECK_LBS, threads);
            EXPECT_EQ(many.ids(), one.ids()) << threads;
            for (const auto& [id, f] : one.rules) {
                if (many.rules.count(id) == 1) {
                    EXPECT_EQ(many.rules.at(id).count, f.count) << id << " on " << threads;
                    EXPECT_EQ(many.rules.at(id).first_point, f.first_point) << id;
                }
            }
        }
        ++files;
    }
    EXPECT_GE(files, 3);
}

// --- uncompressed records on several threads

// A file of 200,000 records (5.6 MB) is read on several threads in chunks: runs of returns that
// span two chunks, first points in later chunks and records past the header's count come out
// as on one thread.
TEST(CheckPlainRecords, SeveralThreadsGiveTheVerdictsOfOne) {
    TempDir dir;
    CheckFile f = las12(1);
    constexpr uint32_t kPoints = 200000;
    f.points.resize(kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) {
        CheckPoint& p = f.points[i];
        p.x = static_cast<int32_t>(i % 1000);
        p.y = static_cast<int32_t>(i / 1000);
        p.t = 1000.0 + i * 1e-3; // single returns, 1 ms apart
    }
    // Runs of three returns 10 us apart (a warning each) every 10007 records: with chunks of any
    // size of the order of a MiB, some of them span two.
    uint64_t runs = 0;
    for (uint32_t k = 10007; k + 2 < kPoints; k += 10007, ++runs) {
        for (uint8_t r = 1; r <= 3; ++r) {
            f.points[k + r - 1].r = r;
            f.points[k + r - 1].n = 3;
            f.points[k + r - 1].t = f.points[k].t + (r - 1) * 1e-5;
        }
    }
    f.points[150001].r = 3; // return 3 of 2
    f.points[150001].n = 2;
    f.points[120000].t = 700000.0; // past the week
    f.points[kPoints - 100].r = 4; // past the count given below: recounted, not checked
    Bytes bytes = f.bytes();
    put<uint32_t>(bytes, 107, kPoints - 500);
    const std::string path = (dir.path() / "large.las").string();
    write_file(path, bytes);

    const Found one = check_path(path, 0, 1);
    ASSERT_EQ(one.status, ZANDREL_OK);
    const std::set<std::string> expected{"H19", "P03", "P11", "P14"};
    EXPECT_EQ(one.ids(), expected);
    ASSERT_EQ(one.rules.count("P14"), 1u);
    EXPECT_EQ(one.rules.at("P14").count, runs);
    EXPECT_EQ(one.rules.at("P14").first_point, 10007);
    ASSERT_EQ(one.rules.count("P03"), 1u);
    EXPECT_EQ(one.rules.at("P03").count, 1u);
    EXPECT_EQ(one.rules.at("P03").first_point, 150001);
    ASSERT_EQ(one.rules.count("P11"), 1u);
    EXPECT_EQ(one.rules.at("P11").first_point, 120000);
    for (const unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const Found many = check_path(path, 0, threads);
        ASSERT_EQ(many.status, ZANDREL_OK);
        EXPECT_EQ(many.ids(), one.ids());
        for (const auto& [id, found] : one.rules) {
            if (many.rules.count(id) == 1) {
                EXPECT_EQ(many.rules.at(id).count, found.count) << id;
                EXPECT_EQ(many.rules.at(id).first_point, found.first_point) << id;
                EXPECT_STREQ(many.rules.at(id).message, found.message) << id;
            }
        }
    }
}

// A file that ends early or fails a read while its chunks are read on several threads is
// changed or unreadable, as on one thread: never a verdict on the records read so far.
TEST(CheckPlainRecords, AFileCutOrUnreadableMidwayIsNoVerdict) {
    CheckFile f = las12(1);
    f.points.resize(200000); // 5.6 MB of records
    for (uint32_t i = 0; i < 200000; ++i) {
        f.points[i].x = static_cast<int32_t>(i % 1000);
        f.points[i].t = 1000.0 + i * 1e-3;
    }
    const Bytes bytes = f.bytes();
    struct Case {
        const char* name;
        uint64_t cut;
        int fail_read;
        int status;
    } cases[] = {{"cut in the middle", 3000000, 0, ZANDREL_E_CHANGED},
                 {"cut in the last record", bytes.size() - 5, 0, ZANDREL_E_CHANGED},
                 {"the fourth read fails", UINT64_MAX, 4, ZANDREL_E_READ}};
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads));
            MemoryIo io{&bytes};
            io.cut = c.cut;
            io.fail_read = c.fail_read;
            zandrel::CheckOptions options;
            options.threads = threads;
            auto outcome = std::make_unique<zandrel::CheckOutcome>(zandrel::RuleSet::all());
            EXPECT_EQ(zandrel::check_io(io, options, *outcome), c.status);
            EXPECT_FALSE(outcome->points_checked);
        }
    }
}

// --- COPC: the real COPC file, changed byte by byte.

struct CopcCase {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::set<std::string> expect;
    unsigned flags = 0;
};

// Offsets of the file: its info record's payload at 429, its root hierarchy page (65 entries)
// at 31604, its hierarchy EVLR's header at 31544.
constexpr std::size_t kInfo = 429;
constexpr std::size_t kRootPage = 31604;
constexpr std::size_t kHierarchyHeader = 31544;
std::size_t entry(std::size_t i) {
    return kRootPage + 32 * i;
}

const std::vector<CopcCase>& copc_cases() {
    static const std::vector<CopcCase> cases{
        {"as_written", [](Bytes&) {}, {"H17", "H27", "P15"}},
        // Point format 7 without compression: the 1065 records of 36 bytes would run past the
        // EVLRs' start, and what lies before it is no whole number of records.
        {"C01",
         [](Bytes& b) { b[104] = 7; },
         {"C01", "H07", "H17", "H27", "H31"},
         ZANDREL_CHECK_QUICK},
        {"C02", [](Bytes& b) { b[375 + 2 + 3] = 'd'; }, {"C02", "H17", "H27", "P15"}},
        {"C03", [](Bytes& b) { b[kInfo + 100] = 1; }, {"C03", "H17", "H27", "P15"}},
        {"C04",
         [](Bytes& b) { put<uint16_t>(b, kHierarchyHeader + 18, 1001); },
         {"C04", "H17", "H27", "P15"}},
        {"C05",
         [](Bytes& b) { put<uint64_t>(b, kInfo + 48, 2080 + 32); },
         {"C05", "H17", "H27", "P15"}},
        // Entry 64 (3-5-7-0) with x = 8, past the 8 nodes of its level.
        {"C06", [](Bytes& b) { put<int32_t>(b, entry(64) + 4, 8); }, {"C06", "H17", "H27", "P15"}},
        // Entry 7 (2-1-0-0) moved to 3-0-0-1: its four children lose their parent.
        {"C07",
         [](Bytes& b) {
             put<int32_t>(b, entry(7), 3);
             put<int32_t>(b, entry(7) + 4, 0);
             put<int32_t>(b, entry(7) + 12, 1);
         },
         {"C07", "H17", "H27"},
         ZANDREL_CHECK_QUICK},
        {"C08",
         [](Bytes& b) { put<int32_t>(b, entry(3) + 28, 18); },
         {"C08", "C13", "H17", "H27", "P15"}},
        {"C09",
         [](Bytes& b) { put<double>(b, kInfo + 24, 10.0); },
         {"C09", "H17", "H27"},
         ZANDREL_CHECK_QUICK},
        // Entries 3 and 4 (3-0-0-0 and 3-1-0-0) swap their keys.
        {"C10",
         [](Bytes& b) {
             put<int32_t>(b, entry(3) + 4, 1);
             put<int32_t>(b, entry(4) + 4, 0);
         },
         {"C10", "H17", "H27", "P15"}},
        {"C11",
         [](Bytes& b) { put<double>(b, kInfo + 64, 249000.0); },
         {"C11", "H17", "H27", "P15"}},
        {"C12",
         [](Bytes& b) { put<double>(b, kInfo + 56, 240000.0); },
         {"C12", "H17", "H27", "P15"}},
        {"C13",
         [](Bytes& b) { put<int32_t>(b, entry(3) + 24, 459); },
         {"C13", "H17", "H27", "P15"}},
    };
    return cases;
}

class CopcRules : public testing::TestWithParam<CopcCase> {};

TEST_P(CopcRules, FireOnTheFileChanged) {
    const fs::path source = fs::path(LAZ_DATA_DIR) / "laspy_simple.copc.laz";
    if (!fs::exists(source)) {
        GTEST_SKIP() << "no " << source;
    }
    Bytes b = read_file(source.string());
    ASSERT_EQ(b.size(), 33684u) << "the offsets of the cases are those of this file";
    GetParam().edit(b);
    TempDir dir;
    const std::string path = dir.file("a.copc.laz");
    write_file(path, b);
    const Found found = check_path(path, GetParam().flags);
    EXPECT_EQ(found.status, ZANDREL_OK);
    EXPECT_EQ(found.ids(), GetParam().expect);
    zandrel_check_report* report = nullptr;
    zandrel_check(path.c_str(), GetParam().flags, 1, nullptr, 0, &report);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->profiles, ZANDREL_PROFILE_LAS | ZANDREL_PROFILE_COPC);
    zandrel_check_free(report);
}

INSTANTIATE_TEST_SUITE_P(File, CopcRules, testing::ValuesIn(copc_cases()), CaseName());

// Hierarchy pages that claim more than the file holds, or point back at themselves, cost
// nothing and are named.
TEST(CopcHierarchy, PagesThatLieOrLoopAreEntriesAtFault) {
    const fs::path source = fs::path(LAZ_DATA_DIR) / "laspy_simple.copc.laz";
    if (!fs::exists(source)) {
        GTEST_SKIP() << "no " << source;
    }
    TempDir dir;
    const std::string path = dir.file("a.copc.laz");
    // The root page's size: 2^31 entries.
    Bytes b = read_file(source.string());
    put<uint64_t>(b, kInfo + 48, uint64_t{1} << 36);
    write_file(path, b);
    EXPECT_EQ(check_path(path, ZANDREL_CHECK_QUICK).ids(),
              (std::set<std::string>{"C05", "H17", "H27"}));
    // Entry 5 made a child page that is the root page itself (a loop, read once), and entry 6 one
    // of 2^31 entries.
    b = read_file(source.string());
    put<uint64_t>(b, entry(5) + 16, kRootPage);
    put<int32_t>(b, entry(5) + 24, 2080);
    put<int32_t>(b, entry(5) + 28, -1);
    put<uint64_t>(b, entry(6) + 16, kRootPage);
    put<int32_t>(b, entry(6) + 24, INT32_MAX - 31);
    put<int32_t>(b, entry(6) + 28, -1);
    write_file(path, b);
    const Found found = check_path(path, ZANDREL_CHECK_QUICK);
    ASSERT_EQ(found.rules.count("C06"), 1u);
    EXPECT_EQ(found.rules.at("C06").count, 2u) << found.rules.at("C06").message;
    EXPECT_EQ(found.rules.count("C08"), 1u) << "the points of the two entries are gone";
}

// A hierarchy of more entries than a check holds is refused, not cut short.
TEST(CopcHierarchy, MoreEntriesThanACheckHoldsAreRefused) {
    // One page of entries without points (valid, if repeated), one more than the bound.
    const std::size_t entries = zandrel::copc::kMostEntries + 1;
    Bytes file(64 + 32 * entries, 0);
    MemoryIo io{&file};
    zandrel::Window<MemoryIo> window(io, file.size());
    zandrel::copc::Info info;
    info.halfsize = 1.0;
    info.root_offset = 64;
    info.root_size = 32 * entries;
    zandrel::copc::Bounds bounds{64, 32 * entries, 8, 64};
    zandrel::copc::Hierarchy hierarchy;
    EXPECT_EQ(hierarchy.read(window, info, bounds), ZANDREL_E_TOO_LARGE);
    // As many as it holds are read.
    info.root_size = 32 * (entries - 1);
    zandrel::copc::Hierarchy fits;
    EXPECT_EQ(fits.read(window, info, bounds), ZANDREL_OK);
}

} // namespace
