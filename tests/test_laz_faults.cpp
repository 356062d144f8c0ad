// The LAZ decoder's refusals and damage: descriptions it does not support or that do not fit the
// header, copies of real files cut short or with lying sizes, counts that do not fit the chunks,
// and failing reads. Every fault is named, with the chunk it is in; nothing crashes.
#include "laz_encoder.hpp"
#include "laz_support.hpp"

using namespace testsupport;
using zandrel::ScanTotals;

namespace {

// --- descriptions

// A compression VLR payload: 34 bytes of fields, then 6 per item.
struct Payload {
    // The defaults describe a layered file: compressor 3 with three items of version 3 whose sizes
    // 30 + 8 + 3 add up to 41, the record length that the layered cases pass with a format byte of
    // 0x88.
    uint16_t compressor = 3;
    uint16_t coder = 0;
    uint32_t chunk_size = 50000;
    std::vector<laz::Item> items{{10, 30, 3}, {12, 8, 3}, {14, 3, 3}};
    // A negative value writes items.size() into the count field; any other value is written as is,
    // so the count can claim more items than the payload lists.
    int stated_items = -1; // the item count field, when it is not items.size()

    // Fields go at fixed offsets: compressor at 0, coder at 2, chunk size at 12, the item count at
    // 32, then each item's type, size and version at 0, 2 and 4 bytes into its 6-byte slot from
    // 34. Bytes 8 to 11 stay zero. With the three default items the payload is 34 + 18 = 52 bytes.
    Bytes bytes() const {
        Bytes b(34 + 6 * items.size());
        put(b, 0, compressor);
        put(b, 2, coder);
        b[4] = 3;
        b[5] = 4;
        put<uint16_t>(b, 6, 3);
        put(b, 12, chunk_size);
        put<int64_t>(b, 16, -1);
        put<int64_t>(b, 24, -1);
        // With stated_items = 4 and three items listed, the count field says 4, but only 52 of the
        // 58 bytes that four items need are there.
        put<uint16_t>(b, 32, static_cast<uint16_t>(stated_items < 0 ? items.size() : stated_items));
        for (std::size_t i = 0; i < items.size(); ++i) {
            put(b, 34 + 6 * i, items[i].type);
            put(b, 36 + 6 * i, items[i].size);
            put(b, 38 + 6 * i, items[i].version);
        }
        return b;
    }
};

// Compressor 2 with two version-2 items of 20 and 8 bytes, which add up to the record length of 28
// that the pointwise cases pass with format byte 0x81.
Payload pointwise_payload() {
    Payload p;
    p.compressor = 2;
    p.items = {{6, 20, 2}, {7, 8, 2}};
    return p;
}

// format_byte and record_length go to check_description as the header's values. fault is what the
// parse and then the check must return together.
struct DescriptionCase {
    const char* name;
    Payload payload;
    uint8_t format_byte;
    uint16_t record_length;
    laz::Fault fault;
};

class Descriptions : public testing::TestWithParam<DescriptionCase> {};

// The check runs only when the parse succeeds, so a parse fault such as payload_short is the
// case's result. The fields are compared afterwards either way.
TEST_P(Descriptions, AreCheckedAgainstTheHeader) {
    const DescriptionCase& c = GetParam();
    const Bytes payload = c.payload.bytes();
    laz::Description d;
    laz::Fault fault = laz::parse_description(payload.data(), payload.size(), d);
    laz::ItemSet items;
    if (fault == laz::Fault::none) {
        fault = laz::check_description(d, c.format_byte, c.record_length, items);
    }
    EXPECT_EQ(fault, c.fault) << laz::fault_text(fault) << ", not " << laz::fault_text(c.fault);
    // The fields are described whatever the check says.
    EXPECT_EQ(d.compressor, c.payload.compressor);
    EXPECT_EQ(d.chunk_size, c.payload.chunk_size);
    // Only the items the payload holds are listed, up to the count field. When the field says 4
    // and three are written, three are listed.
    EXPECT_EQ(d.items_listed, std::min<std::size_t>(c.payload.items.size(), d.item_count));
}

// Takes the payload by value and edits the copy, so each table entry starts from fresh defaults. A
// capture-free lambda converts to the function pointer that this needs.
Payload with(Payload p, void (*edit)(Payload&)) {
    edit(p);
    return p;
}

// The low four bits of the format byte carry the point format: 0x81 is 1, 0x86 is 6, 0x8A is 10
// and 0x8B is 11. 0xC8 differs from 0x88 only in bit 6, which must change nothing. In
// many_extra_bytes the record is 30 + 8 + 4000 = 4038 bytes.
const DescriptionCase kDescriptionCases[] = {
    {"layered_format_8_with_extra_bytes", Payload{}, 0x88, 41, laz::Fault::none},
    {"old_writers_bit_6_is_ignored", Payload{}, 0xC8, 41, laz::Fault::none},
    {"pointwise_format_1", pointwise_payload(), 0x81, 28, laz::Fault::none},
    {"variable_chunks", with(Payload{}, [](Payload& p) { p.chunk_size = 0xFFFFFFFF; }), 0x88, 41,
     laz::Fault::none},
    {"compressor_0", with(Payload{}, [](Payload& p) { p.compressor = 0; }), 0x88, 41,
     laz::Fault::compressor_none},
    {"compressor_1", with(pointwise_payload(), [](Payload& p) { p.compressor = 1; }), 0x81, 28,
     laz::Fault::compressor_unchunked},
    {"compressor_4", with(Payload{}, [](Payload& p) { p.compressor = 4; }), 0x88, 41,
     laz::Fault::compressor_unknown},
    {"coder_1", with(Payload{}, [](Payload& p) { p.coder = 1; }), 0x88, 41,
     laz::Fault::coder_unknown},
    {"item_version_1", with(pointwise_payload(), [](Payload& p) { p.items[1].version = 1; }), 0x81,
     28, laz::Fault::item_version_1},
    {"item_version_4", with(Payload{}, [](Payload& p) { p.items[0].version = 4; }), 0x88, 41,
     laz::Fault::item_version_4},
    {"layered_item_of_version_2", with(Payload{}, [](Payload& p) { p.items[1].version = 2; }), 0x88,
     41, laz::Fault::item_version_unknown},
    {"unknown_item_type", with(Payload{}, [](Payload& p) { p.items[2].type = 15; }), 0x88, 41,
     laz::Fault::item_type_unknown},
    {"obsolete_item_type", with(pointwise_payload(), [](Payload& p) { p.items[1].type = 3; }), 0x81,
     28, laz::Fault::item_type_unknown},
    {"wave_packet_item",
     with(Payload{},
          [](Payload& p) {
              // A 29-byte item replaces the 3-byte one, so the record is 30 + 8 + 29 = 67,
              // matching the length passed with format 10. The fault then comes from the wave
              // packets and not from the sizes.
              p.items[2] = {13, 29, 3};
          }),
     0x8A, 67, laz::Fault::wave_packets},
    {"wave_packet_format", pointwise_payload(), 0x84, 28, laz::Fault::wave_packets},
    {"sizes_short_of_the_record", Payload{}, 0x88, 42, laz::Fault::item_sizes},
    {"extra_bytes_item_of_another_size", with(Payload{}, [](Payload& p) { p.items[2].size = 4; }),
     0x88, 41, laz::Fault::item_sizes},
    {"items_of_another_format", Payload{}, 0x86, 41, laz::Fault::items_format},
    {"items_out_of_order",
     with(pointwise_payload(), [](Payload& p) { std::swap(p.items[0], p.items[1]); }), 0x81, 28,
     laz::Fault::items_format},
    {"point10_of_wrong_size",
     with(pointwise_payload(),
          [](Payload& p) {
              // 21 + 7 is still 28, the record length, so the sum fits. The fault has to come from
              // the item sizes not matching the format's items.
              p.items[0].size = 21;
              p.items[1].size = 7;
          }),
     0x81, 28, laz::Fault::items_format},
    {"pointwise_compressor_layered_items", with(Payload{}, [](Payload& p) { p.compressor = 2; }),
     0x88, 41, laz::Fault::compressor_items},
    {"chunk_size_0", with(Payload{}, [](Payload& p) { p.chunk_size = 0; }), 0x88, 41,
     laz::Fault::chunk_size_zero},
    {"format_above_10", Payload{}, 0x8B, 41, laz::Fault::point_format},
    {"more_items_than_the_payload_holds", with(Payload{}, [](Payload& p) { p.stated_items = 4; }),
     0x88, 41, laz::Fault::payload_short},
    {"many_extra_bytes", with(Payload{}, [](Payload& p) { p.items[2].size = 4000; }), 0x88, 4038,
     laz::Fault::none},
};

INSTANTIATE_TEST_SUITE_P(Laz, Descriptions, testing::ValuesIn(kDescriptionCases), CaseName{});

// Twenty bytes cover the compressor at 0 but not the item count at 32, so nothing is listed. 34 +
// 6 + 5 = 45 bytes hold the count and the whole first item, with the second item a byte short, so
// one item is listed out of 3.
TEST(LazDescriptions, PayloadCutInsideItsFieldsKeepsWhatItHolds) {
    const Bytes full = Payload{}.bytes();
    laz::Description d;
    EXPECT_EQ(laz::parse_description(full.data(), 20, d), laz::Fault::payload_short);
    EXPECT_EQ(d.compressor, 3);
    EXPECT_EQ(d.items_listed, 0);
    EXPECT_EQ(laz::parse_description(full.data(), 34 + 6 + 5, d), laz::Fault::payload_short);
    EXPECT_EQ(d.item_count, 3);
    EXPECT_EQ(d.items_listed, 1);
    EXPECT_EQ(d.items[0].type, 10);
}

class LazRefusals : public RealLazFolder {};

// The manifest's "refused/failed: unsupported compressor 1" and "unsupported item type 13".
TEST_F(LazRefusals, RealFilesAreRefusedWithTheirFault) {
    // Counts the manifest rows whose result starts with "refused". rfind from position 0 tests
    // only the prefix.
    int refused = 0;
    for (const TsvRow& row : laz_rows()) {
        const std::string& result = row.at("lazdecode_result");
        if (result.rfind("refused", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        const LazImage laz(read_file(path_of(row)));
        ASSERT_EQ(laz.described, laz::Fault::none) << "the description is readable";
        // The manifest text picks the fault: rows naming compressor 1 must be refused as
        // unchunked, and every other refused row for wave packets.
        const laz::Fault want = result.find("compressor 1") != std::string::npos
                                    ? laz::Fault::compressor_unchunked
                                    : laz::Fault::wave_packets;
        ScanTotals totals;
        const laz::Report r = laz.recount(totals);
        EXPECT_EQ(r.fault, want) << describe(r);
        EXPECT_TRUE(laz::unsupported(r.fault));
        // A refusal comes before any record is counted.
        EXPECT_EQ(totals.records, 0u);
        ++refused;
    }
    // Exactly two refused files are expected in the folder.
    EXPECT_EQ(refused, 2);
}

// --- damaged copies of real files

// What an edit of a copy should lead to: a fault (none: the decode is whole and equals the
// original's) in a chunk (kNoChunk: in none), whether the chunk table is used, and words of the
// fault's detail that name what does not fit.
struct DamageCase {
    const char* name;
    bool layered;                          // of the layered copy (format 6), else the pointwise one
    void (*edit)(Bytes&, const LasFacts&); // the copy, its header
    laz::Fault fault;
    // The index of the chunk, from 0, while the detail text counts from 1: chunk 0 shows as "chunk
    // 1 of 3".
    uint64_t chunk;
    bool table;
    const char* names;
};

// The new size is the share of the old one truncated toward zero, so 0.5 of 1001 bytes keeps 500.
void cut_to(Bytes& b, double share) {
    b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * share));
}

// The first 8 bytes of the point data hold the chunk table offset.
uint64_t table_offset(const Bytes& b, const LasFacts& f) {
    return get<uint64_t>(b, f.offset_to_data);
}

// The chunk table offset points at itself: the chunks are read one after the other.
void without_table(Bytes& b, const LasFacts& f) {
    // Writes offset_to_data itself into that slot.
    put<int64_t>(b, f.offset_to_data, f.offset_to_data);
}

// The chunk size field of the VLR payload: the VLR is the only one, right after the header
// block, so its payload starts 54 bytes after it and the field is 12 bytes in.
void put_chunk_size(Bytes& b, const LasFacts& f, uint32_t size) {
    // 54 is the VLR header length, so the payload starts there and the chunk size sits at 12
    // within it, as in Payload::bytes.
    put<uint32_t>(b, f.header_size + 54 + 12, size);
}

// The first EVLR of a LAS 1.4 file: its start (235) and the EVLR count (243).
void put_first_evlr(Bytes& b, uint64_t start) {
    put<uint64_t>(b, 235, start);
    put<uint32_t>(b, 243, 1);
}

// The layered copy has 9 layers per chunk (POINT14 alone).
constexpr std::size_t kLayers = 9;

// Recomputes every chunk start from the copy each time it is called, then picks the chunk at index
// i. The copy has to be laid out before it is edited, since the edits read it.
uint64_t layered_chunk(const Bytes& b, const LasFacts& f, std::size_t i) {
    return layered_chunk_starts(b, f, kLayers)[i];
}

// Each edit works on a copy of a file of 30000 points, which the test asserts are in 3 chunks of
// 10000. chunk and the "chunk n of m" text are tied to that layout.
const DamageCase kDamageCases[] = {
    {"pointwise_whole", false, [](Bytes&, const LasFacts&) {}, laz::Fault::none, laz::kNoChunk,
     true, ""},
    {"pointwise_cut_at_half", false, [](Bytes& b, const LasFacts&) { cut_to(b, 0.5); },
     laz::Fault::table_past_end, laz::kNoChunk, false, "the chunk table at byte "},
    {"pointwise_cut_at_the_table", false,
     [](Bytes& b, const LasFacts& f) { b.resize(table_offset(b, f)); }, laz::Fault::table_past_end,
     laz::kNoChunk, false, "runs past the end of the file, "},
    {"pointwise_cut_at_a_quarter_without_table", false,
     [](Bytes& b, const LasFacts& f) {
         // The cut comes first and the offset is written afterwards: the offset slot lies at the
         // start of the data, well inside the kept quarter.
         cut_to(b, 0.25);
         without_table(b, f);
     },
     laz::Fault::points_short, 0, false, "its offset points at itself: chunk 1 of 1: "},
    {"pointwise_cut_at_half_without_table", false,
     [](Bytes& b, const LasFacts& f) {
         cut_to(b, 0.5);
         without_table(b, f);
     },
     laz::Fault::points_short, 1, false, "chunk 2 of 2: "},
    {"pointwise_cut_in_the_last_chunk_without_table", false,
     [](Bytes& b, const LasFacts& f) {
         cut_to(b, 0.9);
         without_table(b, f);
     },
     laz::Fault::points_short, 2, false, "chunk 3 of 3: "},
    {"pointwise_table_offset_at_itself", false,
     [](Bytes& b, const LasFacts& f) {
         // Cut where the table began, with the offset pointing at itself: the chunks now run
         // exactly to the end of the file, so the decode is whole without a table.
         b.resize(table_offset(b, f));
         without_table(b, f);
     },
     laz::Fault::none, laz::kNoChunk, false, ""},
    {"pointwise_table_offset_at_itself_and_bytes_after_the_chunks", false, without_table,
     laz::Fault::chunks_short, laz::kNoChunk, false,
     "no chunk table, as its offset points at itself: the chunks end at byte "},
    {"pointwise_table_offset_at_itself_and_one_point_less", false,
     [](Bytes& b, const LasFacts& f) {
         b.resize(table_offset(b, f));
         without_table(b, f);
         // The header's point count at byte 107 is one less than the chunks hold, so the chunks
         // end before the point data does.
         put<uint32_t>(b, 107, f.point_count - 1);
     },
     laz::Fault::chunks_short, laz::kNoChunk, false, "before the end of the point data at "},
    {"pointwise_table_offset_zeroed", false,
     [](Bytes& b, const LasFacts& f) { put<int64_t>(b, f.offset_to_data, 0); },
     laz::Fault::chunks_short, laz::kNoChunk, false, "as its offset 0 lies before the chunks: "},
    {"pointwise_table_offset_at_the_end_of_the_file", false,
     [](Bytes& b, const LasFacts& f) {
         // The offset slot is set to -1 and the true table offset is appended as the file's last 8
         // bytes. The table is still found through them, so table is true.
         const uint64_t table = table_offset(b, f);
         put<int64_t>(b, f.offset_to_data, -1);
         b.resize(b.size() + 8);
         put(b, b.size() - 8, table);
     },
     laz::Fault::none, laz::kNoChunk, true, ""},
    {"pointwise_table_offset_at_the_end_of_the_file_past_it", false,
     [](Bytes& b, const LasFacts& f) {
         // The appended value points 4 bytes before the end of the grown file, where the table's
         // 8-byte head cannot fit.
         put<int64_t>(b, f.offset_to_data, -1);
         b.resize(b.size() + 8);
         put<uint64_t>(b, b.size() - 8, b.size() - 4);
     },
     laz::Fault::table_past_end, laz::kNoChunk, false, "as the last 8 bytes of the file say"},
    {"pointwise_table_offset_at_the_end_of_a_file_too_short_for_it", false,
     [](Bytes& b, const LasFacts& f) {
         // Leaves 7 bytes after the 8-byte offset field, too few for 8 bytes of trailer.
         put<int64_t>(b, f.offset_to_data, -1);
         b.resize(f.offset_to_data + 8 + 7);
     },
     laz::Fault::trailer_missing, laz::kNoChunk, false, "is -1, and the file ends"},
    {"pointwise_variable_chunks_without_table", false,
     [](Bytes& b, const LasFacts& f) {
         without_table(b, f);
         // A chunk size of 0xFFFFFFFF marks variable chunks, which need a table for their point
         // counts.
         put_chunk_size(b, f, 0xFFFFFFFF);
     },
     laz::Fault::variable_no_table, laz::kNoChunk, false, "variable size without a chunk table"},
    {"pointwise_chunk_size_of_1", false,
     [](Bytes& b, const LasFacts& f) { put_chunk_size(b, f, 1); }, laz::Fault::chunk_end, 0, true,
     "chunk 1 of 3: "},
    {"pointwise_chunk_count_far_beyond_the_file", false,
     [](Bytes& b, const LasFacts& f) { put<uint32_t>(b, table_offset(b, f) + 4, 0x7FFFFFFF); },
     laz::Fault::table_count, laz::kNoChunk, true, "the chunk table counts 2147483647 chunks, "},
    {"pointwise_table_with_one_chunk_more", false,
     [](Bytes& b, const LasFacts& f) { put<uint32_t>(b, table_offset(b, f) + 4, 4); },
     laz::Fault::table_sum, 3, true, "chunk 4 of 4: "},
    {"pointwise_table_with_one_chunk_less", false,
     [](Bytes& b, const LasFacts& f) { put<uint32_t>(b, table_offset(b, f) + 4, 2); },
     laz::Fault::table_sum, 1, true, "chunk 2 of 2: "},
    {"pointwise_middle_chunk_overwritten", false,
     [](Bytes& b, const LasFacts&) {
         // Overwrites 64 bytes from the middle of the file with 0xFF. The middle falls in the
         // second of the three chunks, so the decoder overruns there.
         std::fill(b.begin() + static_cast<long>(b.size() / 2),
                   b.begin() + static_cast<long>(b.size() / 2 + 64), 0xFF);
     },
     laz::Fault::decoder_overrun, 1, true, "chunk 2 of 3: "},
    {"layered_whole", true, [](Bytes&, const LasFacts&) {}, laz::Fault::none, laz::kNoChunk, true,
     ""},
    {"layered_cut_at_half", true, [](Bytes& b, const LasFacts&) { cut_to(b, 0.5); },
     laz::Fault::table_past_end, laz::kNoChunk, false, "the chunk table at byte "},
    {"layered_cut_at_a_chunk_boundary", true,
     [](Bytes& b, const LasFacts& f) { b.resize(layered_chunk(b, f, 2)); },
     laz::Fault::table_past_end, laz::kNoChunk, false, "runs past the end of the file, "},
    {"layered_cut_at_the_table_without_table", true,
     [](Bytes& b, const LasFacts& f) {
         // As in the pointwise case: the chunks end the file and are read one after another
         // without a fault.
         b.resize(table_offset(b, f));
         without_table(b, f);
     },
     laz::Fault::none, laz::kNoChunk, false, ""},
    {"layered_cut_inside_the_last_chunk_head_without_table", true,
     [](Bytes& b, const LasFacts& f) {
         // 20 bytes into the third chunk stops inside its head, before its layers, so the chunk is
         // cut.
         b.resize(layered_chunk(b, f, 2) + 20);
         without_table(b, f);
     },
     laz::Fault::chunk_cut, 2, false, "its offset points at itself: chunk 3 of 3: "},
    {"layered_table_offset_at_the_first_chunk", true,
     [](Bytes& b, const LasFacts& f) {
         // The first chunk's bytes are read as a table head, and their version is not one a table
         // has.
         put<uint64_t>(b, f.offset_to_data, layered_chunk(b, f, 0));
     },
     laz::Fault::table_version, laz::kNoChunk, false, "leads to no chunk table: its version is "},
    {"layered_table_offset_at_the_second_chunk", true,
     [](Bytes& b, const LasFacts& f) {
         put<uint64_t>(b, f.offset_to_data, layered_chunk(b, f, 1));
     },
     laz::Fault::table_version, laz::kNoChunk, false, "leads to no chunk table"},
    {"layered_table_offset_at_the_end_of_the_file_at_the_second_chunk", true,
     [](Bytes& b, const LasFacts& f) {
         // The same misdirection as the case before the previous one, made through the trailer at
         // the end of the file.
         const uint64_t second = layered_chunk(b, f, 1);
         put<int64_t>(b, f.offset_to_data, -1);
         b.resize(b.size() + 8);
         put(b, b.size() - 8, second);
     },
     laz::Fault::table_version, laz::kNoChunk, false, "leads to no chunk table"},
    {"layered_table_offset_zeroed", true,
     [](Bytes& b, const LasFacts& f) { put<int64_t>(b, f.offset_to_data, 0); },
     laz::Fault::chunk_cut, 3, false, "as its offset 0 lies before the chunks: chunk 4 of 4: "},
    {"layered_table_of_no_chunks_at_the_first_chunk", true,
     [](Bytes& b, const LasFacts& f) {
         // Eight zero bytes at the first chunk read as a table head of version 0 counting 0
         // chunks, while point data remains.
         const uint64_t first = layered_chunk(b, f, 0);
         put<uint64_t>(b, f.offset_to_data, first);
         put<uint64_t>(b, first, 0); // version 0, no chunks
     },
     laz::Fault::table_short, laz::kNoChunk, true, "counts no chunks, yet the point data runs on"},
    {"layered_first_evlr_at_a_chunk_boundary", true,
     [](Bytes& b, const LasFacts& f) { put_first_evlr(b, layered_chunk(b, f, 1)); },
     laz::Fault::evlr_in_data, laz::kNoChunk, false,
     "inside the point data: the chunk table is at"},
    {"layered_first_evlr_before_the_chunks", true,
     [](Bytes& b, const LasFacts& f) { put_first_evlr(b, f.offset_to_data); },
     laz::Fault::evlr_before_data, laz::kNoChunk, false, "before the chunks at "},
    {"layered_first_evlr_past_the_end", true,
     [](Bytes& b, const LasFacts&) { put_first_evlr(b, b.size() - 59); }, laz::Fault::evlr_past_end,
     laz::kNoChunk, false, "runs past the end of the file"},
    {"layered_first_evlr_inside_the_table", true,
     [](Bytes& b, const LasFacts& f) {
         put_first_evlr(b, table_offset(b, f) + 9); // a byte after the table's 8-byte head
         // Appends 60 bytes so that an EVLR header can fit after the new first-EVLR position.
         b.resize(b.size() + 60);
     },
     laz::Fault::table_cut, 0, true, "chunk 1 of 3: the chunk table runs past the first EVLR, "},
    {"layered_first_evlr_right_after_the_table", true,
     [](Bytes& b, const LasFacts&) {
         // The old end of the file, where the table ends, becomes the first EVLR's start.
         put_first_evlr(b, b.size());
         b.resize(b.size() + 60); // an EVLR header with no payload
     },
     laz::Fault::none, laz::kNoChunk, true, ""},
    {"layered_layer_size_past_the_end", true,
     [](Bytes& b, const LasFacts& f) {
         // A layered chunk begins with a raw record of record_length bytes, then a 4-byte point
         // count, then 4-byte layer sizes. This writes 0x7FFFFFFF as the second layer's size.
         put<uint32_t>(b, layered_chunk(b, f, 1) + f.record_length + 4 + 4, 0x7FFFFFFF);
     },
     laz::Fault::layer_sizes, 1, true, "chunk 2 of 3: "},
    {"layered_layer_size_past_the_end_without_table", true,
     [](Bytes& b, const LasFacts& f) {
         without_table(b, f);
         // Without a table the chunk's end comes only from its own sizes, so the same edit is
         // reported as a cut chunk. The chunk count also changes to "of 2".
         put<uint32_t>(b, layered_chunk(b, f, 1) + f.record_length + 4 + 4, 0x7FFFFFFF);
     },
     laz::Fault::chunk_cut, 1, false, "chunk 2 of 2: "},
    {"layered_first_layer_one_byte_short", true,
     [](Bytes& b, const LasFacts& f) {
         // The first layer loses a byte and the second gains one, so the chunk's total is
         // unchanged. Only the first layer's decoder runs out of bytes.
         const uint64_t sizes = layered_chunk(b, f, 2) + f.record_length + 4;
         put<uint32_t>(b, sizes, get<uint32_t>(b, sizes) - 1);
         put<uint32_t>(b, sizes + 4, get<uint32_t>(b, sizes + 4) + 1);
     },
     laz::Fault::decoder_overrun, 2, true, "chunk 3 of 3: "},
    {"layered_count_of_0_points", true,
     [](Bytes& b, const LasFacts& f) {
         // The count after the raw record is set to 0 points.
         put<uint32_t>(b, layered_chunk(b, f, 0) + f.record_length, 0);
     },
     laz::Fault::chunk_points, 0, true, "chunk 1 of 3: "},
    {"layered_count_above_the_chunk_size", true,
     [](Bytes& b, const LasFacts& f) {
         const uint64_t count = layered_chunk(b, f, 1) + f.record_length;
         // One point more than the chunk's 10000, above the chunk size.
         put<uint32_t>(b, count, get<uint32_t>(b, count) + 1);
     },
     laz::Fault::chunk_points, 1, true, "chunk 2 of 3: "},
    {"layered_count_one_below_its_layers", true,
     [](Bytes& b, const LasFacts& f) {
         const uint64_t count = layered_chunk(b, f, 1) + f.record_length;
         // One point fewer than the layers encode, so the chunk does not end where its data does.
         put<uint32_t>(b, count, get<uint32_t>(b, count) - 1);
     },
     laz::Fault::chunk_end, 1, true, "chunk 2 of 3: "},
    {"layered_empty_first_layer", true,
     [](Bytes& b, const LasFacts& f) {
         // The first layer's size is added to the third's and then zeroed, so the chunk's total
         // stays the same but the first layer is empty.
         const uint64_t sizes = layered_chunk(b, f, 0) + f.record_length + 4;
         put<uint32_t>(b, sizes + 8, get<uint32_t>(b, sizes + 8) + get<uint32_t>(b, sizes));
         put<uint32_t>(b, sizes, 0);
     },
     laz::Fault::layer_missing, 0, true, "chunk 1 of 3: "},
    {"layered_data_shorter_than_the_table_offset", true,
     [](Bytes& b, const LasFacts& f) { b.resize(f.offset_to_data + 5); }, laz::Fault::data_cut,
     laz::kNoChunk, false, "ends before the chunk table offset"},
};

// Googletest prints parameters through this overload, so a failure shows the case name and not the
// struct's bytes.
void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

class Damage : public RealLazFolder, public testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsNamedWithItsChunk) {
    const DamageCase& c = GetParam();
    // Format 6 gives the layered copy and format 1 the pointwise one.
    const std::string path = largest_twinned(c.layered ? 6 : 1);
    ASSERT_FALSE(path.empty());
    const LazImage original(read_file(path));
    ASSERT_EQ(original.facts.point_count, 30000u) << "the cases are made for 3 chunks of 10000";
    ScanTotals whole;
    ASSERT_EQ(original.recount(whole).fault, laz::Fault::none);

    Bytes copy = original.bytes;
    c.edit(copy, original.facts);
    const LazImage damaged(std::move(copy));
    ScanTotals one, two;
    // Recounts with 1 and with 2 as the second argument, and a full decode, must all report the
    // same fault and chunk.
    const laz::Report r1 = damaged.recount(one, 1);
    const laz::Report r2 = damaged.recount(two, 2);
    Bytes records;
    const laz::Report full = damaged.decode(records);
    EXPECT_EQ(r1.fault, c.fault) << describe(r1);
    EXPECT_EQ(r1.chunk, c.chunk) << describe(r1);
    EXPECT_EQ(r1.table, c.table) << describe(r1);
    EXPECT_NE(detail_of(r1).find(c.names), std::string::npos) << describe(r1);
    EXPECT_EQ(r2.fault, r1.fault) << describe(r2);
    EXPECT_EQ(r2.chunk, r1.chunk) << describe(r2);
    EXPECT_EQ(full.fault, r1.fault) << describe(full);
    EXPECT_EQ(full.chunk, r1.chunk) << describe(full);
    // A whole decode must match the original's totals and give 30000 records of record_length
    // bytes.
    if (c.fault == laz::Fault::none) {
        EXPECT_TRUE(same_totals(one, whole)) << describe(one) << "\n" << describe(whole);
        EXPECT_TRUE(same_totals(two, whole)) << describe(two) << "\n" << describe(whole);
        EXPECT_EQ(records.size(), 30000u * original.facts.record_length);
    }
}

INSTANTIATE_TEST_SUITE_P(Laz, Damage, testing::ValuesIn(kDamageCases), CaseName{});

// Copies cut at 60 places spread over the data (none on a chunk boundary but by chance): a fault,
// or none with every point when the cut leaves the chunks whole, and never a crash, an overread
// (under the sanitizers) or a hang.
TEST_F(LazRefusals, CopiesCutAnywhereEndInAFault) {
    for (int format : {1, 6}) {
        const LazImage original(read_file(largest_twinned(format)));
        // About 60 cuts over the point data. For 600000 bytes of data the step is 10001, giving
        // sizes from offset_to_data up to just below the full size.
        const uint64_t step = (original.bytes.size() - original.facts.offset_to_data) / 60 + 1;
        for (uint64_t size = original.facts.offset_to_data; size < original.bytes.size();
             size += step) {
            const LazImage cut(
                Bytes(original.bytes.begin(), original.bytes.begin() + static_cast<long>(size)));
            ScanTotals totals;
            const laz::Report r = cut.recount(totals);
            // Only a faultless result is checked further: it must hold all 30000 points. Any other
            // fault is accepted, as long as the recount returns.
            if (r.fault == laz::Fault::none) {
                EXPECT_EQ(totals.records, 30000u) << "cut at " << size;
            }
        }
    }
}

// --- the header's point count against fixed pointwise chunks

TEST_F(LazRefusals, HeaderCountOneOffDoesNotFitFixedPointwiseChunks) {
    int checked = 0;
    for (const TsvRow& row : laz_rows()) {
        const LazImage laz(read_file(path_of(row)));
        laz::ItemSet items;
        // Skips files without a LAS twin, empty files, descriptions that fail the check, and
        // layered item sets.
        if (row.at("las_twin").empty() || laz.facts.point_count == 0 ||
            laz::check_description(laz.description, laz.facts.point_format, laz.facts.record_length,
                                   items) != laz::Fault::none ||
            items.layered) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        // Byte 107 of the header holds the point count.
        const uint32_t truth = get<uint32_t>(laz.bytes, 107);
        const uint32_t size = laz.description.chunk_size;
        // Rounds up: 25000 points in chunks of 10000 give 3 chunks.
        const uint32_t chunks = (truth + size - 1) / size;
        for (uint32_t count : {truth - 1, truth, truth + 1}) {
            Bytes copy = laz.bytes;
            put(copy, 107, count);
            const LazImage edited(std::move(copy));
            ScanTotals totals;
            const laz::Report r = edited.recount(totals);
            if (count == truth) {
                EXPECT_EQ(r.fault, laz::Fault::none) << describe(r);
                EXPECT_EQ(totals.records, truth);
                continue;
            }
            EXPECT_EQ(r.fault, laz::Fault::count_mismatch) << count << ": " << describe(r);
            EXPECT_EQ(r.chunks, chunks);
            EXPECT_EQ(r.chunk_size, size);
            // For 3 chunks of 10000 the reported range is 20001 to 30000.
            EXPECT_EQ(r.count_low, uint64_t{chunks - 1} * size + 1);
            EXPECT_EQ(r.count_high, uint64_t{chunks} * size);
        }
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

// The compression VLR's payload in a file: after the header, each VLR is 54 bytes of header (its
// record id at 18, its length at 20) and its payload.
std::size_t payload_offset(const Bytes& b, const LasFacts& f) {
    std::size_t vlr = f.header_size;
    for (uint32_t i = 0; i < f.vlr_count; ++i) {
        // 22204 is the record id this scan looks for. The payload starts after the 54-byte VLR
        // header.
        if (get<uint16_t>(b, vlr + 18) == 22204) {
            return vlr + 54;
        }
        vlr += 54 + get<uint16_t>(b, vlr + 20);
    }
    // 0 stands for not found; no payload can start at 0, since the header comes first.
    return 0;
}

// Extra bytes beyond 1024 per record: a pointwise decode (which decodes them) refuses them
// before reading a chunk.
TEST_F(LazRefusals, PointwiseExtraBytesBeyondTheLimitAreRefused) {
    int checked = 0;
    for (const TsvRow& row : laz_rows()) {
        const LazImage laz(read_file(path_of(row)));
        // Only format-3 rows whose records are longer than 34 bytes, so the last item holds extra
        // bytes.
        if (std::atoi(row.at("format").c_str()) != 3 || laz.facts.record_length <= 34) {
            continue;
        }
        SCOPED_TRACE(row.at("file"));
        Bytes copy = laz.bytes;
        const std::size_t payload = payload_offset(copy, laz.facts);
        ASSERT_NE(payload, 0u);
        const uint16_t items = get<uint16_t>(copy, payload + 32);
        // The last item holds the extra bytes: 1025 of them, in a record of 34 + 1025 bytes.
        put<uint16_t>(copy, payload + 34 + 6 * (items - 1) + 2, 1025);
        // Byte 105 holds the record length, set to 34 + 1025 to match the edited item.
        put<uint16_t>(copy, 105, 34 + 1025);
        const LazImage edited(std::move(copy));
        ScanTotals totals;
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        // No read is recorded, because the refusal comes before any chunk is read.
        const laz::Report r = edited.recount(totals, 1, &reads);
        EXPECT_EQ(r.fault, laz::Fault::extra_bytes_limit) << describe(r);
        EXPECT_TRUE(laz::unsupported(r.fault));
        EXPECT_TRUE(reads.empty());
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

// --- sizes at their edges, in a file of three pointwise chunks of one point each

// one_point_chunks(3, true): a 227-byte header block, one VLR (54 bytes of header, 46 of payload)
// and so the point data at 327; its chunk table offset (8 bytes), three chunks of 32 bytes (the
// 28-byte record and 4 bytes of decoder) from 335, and the chunk table at 431.
constexpr uint64_t kTinyVlrLength = 227 + 20;
// 227 + 54 + 46 = 327.
constexpr uint64_t kTinyTableOffset = 327;
// 335 + 3 × 32 = 431.
constexpr uint64_t kTinyTable = 431;

// A std::function, unlike DamageCase's plain pointer, lets an edit capture a value such as
// short_by.
struct EdgeCase {
    std::string name;
    std::function<void(Bytes&)> edit;
    laz::Fault fault;
    uint64_t chunk;
};

std::vector<EdgeCase> edge_cases() {
    std::vector<EdgeCase> cases{
        {"whole", [](Bytes&) {}, laz::Fault::none, laz::kNoChunk},
        // The entries still add up to the 96 bytes, but the second is a byte short of its raw
        // record and the 4 bytes that start its decoder.
        {"entry_of_the_record_length_plus_3",
         [](Bytes& b) {
             // The old table is replaced by one of fixed entries 32, 31 and 33, which still add up
             // to 96. The second is a byte short of 28 + 4.
             b.resize(kTinyTable);
             const Bytes table = chunk_table({}, {32, 28 + 3, 33}, false);
             b.insert(b.end(), table.begin(), table.end());
         },
         laz::Fault::chunk_small, 1},
    };
    // The offset in the last 8 bytes of the file, saying that the table starts 1 to 7 bytes before
    // them: too near the end of the point data for the table's 8-byte head.
    for (uint64_t short_by = 1; short_by <= 7; ++short_by) {
        cases.push_back({"table_offset_" + std::to_string(short_by) + "_bytes_before_the_end",
                         [short_by](Bytes& b) {
                             put<int64_t>(b, kTinyTableOffset, -1);
                             // tail is the old end of the file, where the chunk table started.
                             const uint64_t tail = b.size();
                             b.resize(tail + 8);
                             put<uint64_t>(b, tail, tail - short_by);
                         },
                         laz::Fault::table_past_end, laz::kNoChunk});
    }
    return cases;
}

TEST(LazEdges, SizesAtTheirEdgesAreFaultsOfTheirOwn) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = one_point_chunks(3, true);
        // Checks that the tiny file is laid out as the constants above assume before any edit.
        ASSERT_EQ(get<int64_t>(bytes, kTinyTableOffset), static_cast<int64_t>(kTinyTable));
        c.edit(bytes);
        const LazImage laz(std::move(bytes));
        ASSERT_EQ(laz.described, laz::Fault::none);
        ScanTotals totals;
        const laz::Report r = laz.recount(totals);
        EXPECT_EQ(r.fault, c.fault) << describe(r);
        EXPECT_EQ(r.chunk, c.chunk) << describe(r);
        Bytes records;
        const laz::Report full = laz.decode(records);
        // A full decode must name the same fault and chunk as the recount.
        EXPECT_EQ(full.fault, c.fault) << describe(full);
        EXPECT_EQ(full.chunk, c.chunk) << describe(full);
    }
}

// The compression VLR must end by the offset to the point data, even where the file goes on.
TEST(LazEdges, CompressionVlrRunningPastTheOffsetToTheDataIsCut) {
    // 46 is the payload's true length. 47 runs one byte past the data offset of 327, although more
    // bytes follow.
    for (const uint16_t length : {uint16_t{46}, uint16_t{47}}) {
        SCOPED_TRACE(length);
        Bytes bytes = one_point_chunks(3, true);
        ASSERT_EQ(get<uint16_t>(bytes, kTinyVlrLength), 46);
        put<uint16_t>(bytes, kTinyVlrLength, length);
        const LazImage laz(std::move(bytes));
        EXPECT_EQ(laz.described, length == 46 ? laz::Fault::none : laz::Fault::vlr_cut);
    }
}

// --- memory that cannot be had

// A full decode whose batch of records cannot be had says so, and is no damage; a recount needs no
// batch. Through zandrel_check the fault is ZANDREL_E_NO_MEMORY.
TEST(LazMemory, ABatchOfRecordsThatCannotBeHadIsNoMemory) {
    const Bytes file = one_point_chunks(3, true);
    const LazImage laz(file);
    // Sets the global refusal on construction and clears it on destruction, so later tests see it
    // cleared even when a check here fails.
    struct Refusing {
        Refusing() { laz::refuse_record_batches = true; }
        ~Refusing() { laz::refuse_record_batches = false; }
    } refusing;
    Bytes records;
    const laz::Report full = laz.decode(records);
    EXPECT_EQ(full.fault, laz::Fault::no_memory) << describe(full);
    EXPECT_TRUE(records.empty());
    ScanTotals totals;
    // A recount makes no record batch, so the refusal does not affect it.
    EXPECT_EQ(laz.recount(totals).fault, laz::Fault::none);

    TempDir dir;
    const std::string path = dir.file("t.laz");
    write_file(path, file);
    zandrel_check_report* report = nullptr;
    EXPECT_EQ(zandrel_check(path.c_str(), 0, 1, nullptr, 0, &report), ZANDREL_E_NO_MEMORY);
    // The report is freed in any case.
    zandrel_check_free(report);
}

// --- failing reads

TEST_F(LazRefusals, AFailingReadIsAReadError) {
    for (int format : {1, 6}) {
        const LazImage laz(read_file(largest_twinned(format)));
        int failures = 0;
        // The nth read fails. Once a recount finishes with fewer than n reads, every read it makes
        // has been failed once, and the loop ends.
        for (int n = 1;; ++n) {
            MemoryIo io{&laz.bytes};
            io.fail_read = n;
            ScanTotals totals;
            const laz::Report r = laz::recount(io, laz.data(), laz.description, 1, totals);
            if (io.reads_done < n) {
                break; // the recount needs fewer reads
            }
            EXPECT_EQ(r.fault, laz::Fault::read_error) << "read " << n << ": " << describe(r);
            ++failures;
        }
        // Each format must make at least five reads, so that at least five failing positions are
        // checked.
        EXPECT_GE(failures, 5);
    }
}

// The size said the whole; half the bytes come. With its table, the table cannot be read; without,
// a chunk.
TEST_F(LazRefusals, AFileShorterThanItsSizeSaidIsCaughtAsDamage) {
    for (const bool table : {true, false}) {
        LazImage laz(read_file(largest_twinned(1)));
        if (!table) {
            laz.bytes.resize(table_offset(laz.bytes, laz.facts));
            without_table(laz.bytes, laz.facts);
        }
        MemoryIo io{&laz.bytes};
        // The io hands out only the first half of the bytes, while the image still holds the whole
        // file.
        io.cut = laz.bytes.size() / 2;
        ScanTotals totals;
        const laz::Report r = laz::recount(io, laz.data(), laz.description, 1, totals);
        EXPECT_EQ(r.fault, table ? laz::Fault::table_past_end : laz::Fault::points_short)
            << describe(r);
        // Only the table case has no chunk: without a table, the fault is located in a chunk.
        EXPECT_EQ(r.chunk == laz::kNoChunk, table) << describe(r);
    }
}

} // namespace
