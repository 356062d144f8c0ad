// Helpers of the LAZ decoder's tests: the folder of real LAZ files, the header facts a decode
// needs (read here from the bytes, independently of the library), and file handles over bytes in
// memory that record or fail their reads.
#pragma once

#include "laz_reader.hpp"
#include "scan.hpp"
#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace zandrel::laz {
// A fault in a test's message: its text.
inline void PrintTo(Fault f, std::ostream* out) {
    *out << fault_text(f);
}
} // namespace zandrel::laz

namespace testsupport {

namespace laz = zandrel::laz;

// A test on the folder of real LAZ files, which holds MANIFEST.tsv. ZANDREL_LAZ_DATA names the
// folder (then a missing folder fails the test); unset, the folder beside the project is used,
// and the test skips when it is not there.
class RealLazFolder : public testing::Test {
  protected:
    void SetUp() override {
        const char* env = std::getenv("ZANDREL_LAZ_DATA");
        const bool named = env != nullptr && *env != '\0';
        folder_ = named ? fs::path(env) : fs::path(LAZ_DATA_DIR);
        if (!named && !fs::exists(folder_)) {
            GTEST_SKIP() << "no folder of real LAZ files at " << folder_
                         << " (set ZANDREL_LAZ_DATA to use one elsewhere)";
        }
        ASSERT_TRUE(fs::is_regular_file(folder_ / "MANIFEST.tsv"))
            << "the folder of real LAZ files " << folder_ << " holds no MANIFEST.tsv";
        rows_ = read_tsv(folder_ / "MANIFEST.tsv");
    }
    const fs::path& folder() const { return folder_; }
    std::string path_of(const TsvRow& row) const { return (folder_ / row.at("file")).string(); }
    // The rows of the compressed files.
    std::vector<TsvRow> laz_rows() const {
        std::vector<TsvRow> out;
        for (const TsvRow& r : rows_) {
            const std::string& f = r.at("file");
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".laz") == 0) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The compressed file with a twin, of point format `format`, that has the most points.
    std::string largest_twinned(int format) const {
        std::string best;
        long best_points = -1;
        for (const TsvRow& r : laz_rows()) {
            if (!r.at("las_twin").empty() && std::atoi(r.at("format").c_str()) == format &&
                std::atol(r.at("points").c_str()) > best_points) {
                best_points = std::atol(r.at("points").c_str());
                best = path_of(r);
            }
        }
        return best;
    }

  private:
    fs::path folder_;
    std::vector<TsvRow> rows_;
};

// The header fields of a LAS or LAZ file that a decode and its checks need.
struct LasFacts {
    unsigned minor = 0;
    uint16_t header_size = 0;
    uint32_t offset_to_data = 0;
    uint32_t vlr_count = 0;
    uint8_t point_format = 0; // as stored
    uint16_t record_length = 0;
    uint64_t point_count = 0;
    double scale[3] = {};
    double offset[3] = {};
    uint64_t by_return[15] = {};
    uint64_t evlr_start = 0;
    uint32_t evlr_count = 0;
};

inline LasFacts las_facts(const Bytes& b) {
    LasFacts f;
    f.minor = b.size() > 25 ? b[25] : 0;
    f.header_size = get<uint16_t>(b, 94);
    f.offset_to_data = get<uint32_t>(b, 96);
    f.vlr_count = get<uint32_t>(b, 100);
    f.point_format = get<uint8_t>(b, 104);
    f.record_length = get<uint16_t>(b, 105);
    f.point_count = get<uint32_t>(b, 107);
    for (std::size_t i = 0; i < 5; ++i) {
        f.by_return[i] = get<uint32_t>(b, 111 + 4 * i);
    }
    for (std::size_t a = 0; a < 3; ++a) {
        f.scale[a] = get<double>(b, 131 + 8 * a);
        f.offset[a] = get<double>(b, 155 + 8 * a);
    }
    if (f.minor >= 4) {
        f.evlr_start = get<uint64_t>(b, 235);
        f.evlr_count = get<uint32_t>(b, 243);
        f.point_count = get<uint64_t>(b, 247);
        for (std::size_t i = 0; i < 15; ++i) {
            f.by_return[i] = get<uint64_t>(b, 255 + 8 * i);
        }
    }
    return f;
}

inline laz::DataFacts data_facts(const LasFacts& f, uint64_t file_size) {
    laz::DataFacts d;
    d.offset_to_data = f.offset_to_data;
    d.file_size = file_size;
    d.evlrs = f.minor >= 4 && f.evlr_count > 0;
    d.evlr_start = f.evlr_start;
    d.point_count = f.point_count;
    d.point_format = f.point_format;
    d.record_length = f.record_length;
    return d;
}

// A read-only file handle over bytes in memory. It can record every read (on one thread), fail
// the Nth one, or serve only the bytes before `cut` (a file that changed under the reader).
struct MemoryIo {
    const Bytes* bytes = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>>* reads = nullptr; // [offset, end) of each read
    int fail_read = 0;
    std::atomic<int> reads_done{0};
    uint64_t cut = UINT64_MAX;

    bool info(zandrel::os::FileInfo& out) const {
        out = {};
        out.regular = true;
        out.size = bytes->size();
        return true;
    }
    long long read_at(void* into, std::size_t size, uint64_t offset) {
        if (++reads_done == fail_read) {
            return -1;
        }
        const uint64_t end = std::min<uint64_t>(bytes->size(), cut);
        if (offset >= end) {
            return 0;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, end - offset));
        std::memcpy(into, bytes->data() + offset, n);
        if (reads != nullptr) {
            reads->emplace_back(offset, offset + n);
        }
        return static_cast<long long>(n);
    }
};

// A LAZ file in memory with what its header says, ready to describe and decode.
struct LazImage {
    Bytes bytes;
    LasFacts facts;
    laz::Description description;
    laz::Fault described = laz::Fault::none;

    explicit LazImage(Bytes b) : bytes(std::move(b)) { refresh(); }
    // Reads the header and the description again, after an edit.
    void refresh() {
        facts = las_facts(bytes);
        MemoryIo io{&bytes};
        described = laz::read_description(io, facts.header_size, facts.vlr_count,
                                          facts.offset_to_data, bytes.size(), description);
    }
    laz::DataFacts data() const { return data_facts(facts, bytes.size()); }

    laz::Report recount(zandrel::ScanTotals& totals, unsigned threads = 1,
                        std::vector<std::pair<uint64_t, uint64_t>>* reads = nullptr) const {
        MemoryIo io{&bytes, reads};
        return laz::recount(io, data(), description, threads, totals);
    }
    // Every record, in order.
    laz::Report decode(Bytes& records) const {
        records.clear();
        struct Out {
            Bytes* records;
            std::size_t length;
        } out{&records, facts.record_length};
        const laz::RecordSink sink{[](void* ctx, const unsigned char* r, std::size_t count) {
                                       auto* o = static_cast<Out*>(ctx);
                                       o->records->insert(o->records->end(), r,
                                                          r + count * o->length);
                                       return true;
                                   },
                                   &out};
        MemoryIo io{&bytes};
        return laz::decode_all(io, data(), description, sink);
    }
};

// The records of an uncompressed LAS file: its point count times its record length from its
// offset to the data.
inline std::span<const unsigned char> twin_records(const Bytes& las) {
    const LasFacts f = las_facts(las);
    const uint64_t size = f.point_count * f.record_length;
    EXPECT_LE(f.offset_to_data + size, las.size()) << "the twin is shorter than its header says";
    return {las.data() + f.offset_to_data,
            static_cast<std::size_t>(std::min<uint64_t>(size, las.size() - f.offset_to_data))};
}

inline zandrel::ScanTotals scan_of(std::span<const unsigned char> records, const LasFacts& facts) {
    zandrel::ScanTotals t;
    zandrel::scan_records(records.data(), records.size() / facts.record_length, facts.record_length,
                          facts.point_format & 0x3Fu, t);
    return t;
}

inline bool same_totals(const zandrel::ScanTotals& a, const zandrel::ScanTotals& b) {
    return a.records == b.records && a.by_return == b.by_return && a.min == b.min && a.max == b.max;
}

inline std::string describe(const zandrel::ScanTotals& t) {
    std::ostringstream s;
    s << t.records << " records, min (" << t.min[0] << ", " << t.min[1] << ", " << t.min[2]
      << "), max (" << t.max[0] << ", " << t.max[1] << ", " << t.max[2] << "), by return";
    for (uint64_t n : t.by_return) {
        s << ' ' << n;
    }
    return s.str();
}

// The detail of a report, as the library words it.
inline std::string detail_of(const laz::Report& r) {
    char text[160];
    laz::describe_fault(r, text, sizeof text);
    return text;
}

inline std::string describe(const laz::Report& r) {
    std::ostringstream s;
    s << laz::fault_text(r.fault) << " (chunk ";
    if (r.chunk == laz::kNoChunk) {
        s << "none";
    } else {
        s << r.chunk;
    }
    s << " of " << r.chunks << ", " << r.points << " points): " << detail_of(r);
    return s.str();
}

// The starts of the layered chunks of a file and the offset after the last, walking from the
// start of the data (raw first point, u32 count, u32 per layer, the layers) up to the header's
// point count.
inline std::vector<uint64_t> layered_chunk_starts(const Bytes& b, const LasFacts& f,
                                                  std::size_t layers) {
    std::vector<uint64_t> starts;
    uint64_t chunk = f.offset_to_data + 8;
    uint64_t points = 0;
    while (points < f.point_count) {
        starts.push_back(chunk);
        points += get<uint32_t>(b, chunk + f.record_length);
        uint64_t next = chunk + f.record_length + 4 + 4 * layers;
        for (std::size_t i = 0; i < layers; ++i) {
            next += get<uint32_t>(b, chunk + f.record_length + 4 + 4 * i);
        }
        chunk = next;
    }
    starts.push_back(chunk);
    return starts;
}

} // namespace testsupport
