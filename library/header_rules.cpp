/*
 * Reads and checks the header block of a LAS 1.0 to 1.5 point file, and collects what its
 * variable-length records say. read_header_facts copies up to 393 bytes and tests, in order, the
 * signature (H01), the version (H02) and the block sizes (H03). It stops at the first failure, so
 * decode_fields runs and `readable` is set only once all three pass. note_record and
 * check_text_field tally each VLR and EVLR into RecordFacts, and VerticalSearch scans the WKT text
 * piece by piece. header_rules then turns the decoded HeaderFacts, the RecordFacts and the
 * vertical flag into the remaining H and L findings.
 */
#include "header_rules.hpp"

#include "bytes.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zandrel {

namespace {

// Tests bit `n` of a 16-bit field; for example, bit(0x0011, 4) is true and bit(0x0011, 1) is
// false.
bool bit(uint16_t bits, unsigned n) {
    return (bits >> n) & 1u;
}

// The point formats that the H10 and H11 messages treat as carrying wave packets.
bool wave_format(unsigned format) {
    return format == 4 || format == 5 || format == 9 || format == 10;
}

// The global-encoding bits that version 1.`minor` defines (1.2 on).
uint16_t encoding_mask(unsigned minor) {
    // Bits outside the mask count as reserved for H08; for example, in 1.3 the mask is 0x000F, so
    // an encoding of 0x0010 fires. The default covers 1.5, since read_header_facts rejects minors
    // above 5.
    switch (minor) {
    case 2:
        return 0x0001;
    case 3:
        return 0x000F;
    case 4:
        return 0x001F;
    default:
        return 0x005F;
    }
}

// The point formats that version 1.`minor` allows.
bool format_allowed(unsigned minor, unsigned format) {
    // header_rules calls this only with a format below kPointFormats.size(). The default branch
    // serves 1.5, which drops formats 0 to 5.
    switch (minor) {
    case 0:
    case 1:
        return format <= 1;
    case 2:
        return format <= 3;
    case 3:
        return format <= 5;
    case 4:
        return format <= 10;
    default:
        return format >= 6 && format <= 10;
    }
}

// The H23 message text; each case must stay in step with format_allowed.
const char* allowed_formats(unsigned minor) {
    switch (minor) {
    case 0:
    case 1:
        return "0 and 1";
    case 2:
        return "0 to 3";
    case 3:
        return "0 to 5";
    case 4:
        return "0 to 10";
    default:
        return "6 to 10";
    }
}

// Gregorian rule: 2000 is a leap year and 2100 is not, which decides whether day 366 passes H27.
bool leap_year(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A scale factor of 1, 2.5 or 5 times a power of ten.
// Scaled by tens into [1, 10) step by step (a finite double is within 330 steps), so that the
// library needs no mathematics library.
bool round_scale(double scale) {
    // NaN fails the `> 0` comparison, and an infinity gives inf - inf = NaN, which is not 0. So
    // zero, negative and non-finite scales return false here.
    if (!(scale > 0.0) || scale - scale != 0.0) {
        return false;
    }
    double mantissa = scale;
    // The caps of 400 bound each loop. Example: 0.025 is multiplied by ten twice to reach 2.5,
    // which matches.
    for (int i = 0; mantissa >= 10.0 && i < 400; ++i) {
        mantissa /= 10.0;
    }
    for (int i = 0; mantissa < 1.0 && i < 400; ++i) {
        mantissa *= 10.0;
    }
    // 10.0 is kept because repeated division can leave a mantissa just below 10, such as
    // 9.9999999999, for a power of ten. The tolerance is relative (1e-9 of the candidate).
    for (const double m : {1.0, 2.5, 5.0, 10.0}) {
        if (std::fabs(mantissa - m) <= m * 1e-9) {
            return true;
        }
    }
    return false;
}

// Axis names for messages, indexed 0 to 2 like the scale and offset arrays.
const char* const kAxis[3] = {"X", "Y", "Z"};

// Decodes every field of the header block that its version has, whatever rule it breaks.
void decode_fields(const unsigned char* b, uint64_t file_size, HeaderFacts& facts) {
    zandrel_header& h = facts.h;
    // Starts from a zeroed header, so fields that the version lacks (waveform start before 1.3,
    // EVLRs before 1.4) read as 0.
    h = zandrel_header{};
    h.type_code = classify_classic(b, facts.got).code;
    h.file_size = file_size;
    h.version_major = b[offsetof(LAS12Header, VersionMajor)];
    h.version_minor = b[offsetof(LAS12Header, VersionMinor)];
    h.point_format = b[offsetof(LAS12Header, PointDataFormatID)];
    h.record_length = load<uint16_t>(b, offsetof(LAS12Header, PointDataRecordLength));
    facts.compressed = is_compressed(h);
    facts.format = format_of(h);
    // Only a known format has a minimum length. A record length at or below it gives 0 extra
    // bytes, never a wrapped difference.
    if (facts.format < kPointFormats.size()) {
        h.min_record_length = kPointFormats[facts.format].min_length;
        h.extra_bytes = h.record_length > h.min_record_length
                            ? static_cast<uint16_t>(h.record_length - h.min_record_length)
                            : 0;
    }
    // The file source id and global encoding sit at fixed byte offsets 4 and 6.
    h.file_source_id = load<uint16_t>(b, 4);
    h.global_encoding = load<uint16_t>(b, 6);
    h.guid_data1 = load<uint32_t>(b, offsetof(LAS12Header, GUIDData1));
    h.guid_data2 = load<uint16_t>(b, offsetof(LAS12Header, GUIDData2));
    h.guid_data3 = load<uint16_t>(b, offsetof(LAS12Header, GUIDData3));
    std::memcpy(h.guid_data4, b + offsetof(LAS12Header, GUIDData4), sizeof h.guid_data4);
    std::memcpy(h.system_identifier, b + offsetof(LAS12Header, SystemIdentifier), 32);
    std::memcpy(h.generating_software, b + offsetof(LAS12Header, GeneratingSoftware), 32);
    h.creation_day = load<uint16_t>(b, offsetof(LAS12Header, FileCreationDay));
    h.creation_year = load<uint16_t>(b, offsetof(LAS12Header, FileCreationYear));
    h.header_size = load<uint16_t>(b, offsetof(LAS12Header, HeaderSize));
    h.offset_to_data = load<uint32_t>(b, offsetof(LAS12Header, OffsetToData));
    h.vlr_count = load<uint32_t>(b, offsetof(LAS12Header, NumberOfVariableLengthRecords));
    zandrel_counts& c = h.counts;
    // The scales and offsets are three consecutive doubles (stride 8). Max and min alternate per
    // axis (MaxX, MinX, MaxY, ...), hence the stride of 16.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        h.scale[axis] = load<double>(b, offsetof(LAS12Header, XScaleFactor) + 8 * axis);
        h.offset[axis] = load<double>(b, offsetof(LAS12Header, XOffset) + 8 * axis);
        c.max[axis] = load<double>(b, offsetof(LAS12Header, MaxX) + 16 * axis);
        c.min[axis] = load<double>(b, offsetof(LAS12Header, MinX) + 16 * axis);
    }
    c.legacy_point_count = load<uint32_t>(b, offsetof(LAS12Header, NumberOfPointReturns));
    for (std::size_t r = 0; r < 5; ++r) {
        c.legacy_points_by_return[r] =
            load<uint32_t>(b, offsetof(LAS12Header, NumberOfPointsByReturn) + 4 * r);
    }
    const unsigned minor = h.version_minor;
    if (minor >= 3) {
        h.waveform_start = load<uint64_t>(b, kWaveformStartAt);
    }
    // From 1.4 on, the 64-bit counts are read. Earlier versions copy the 32-bit legacy counts into
    // them, so later code can use point_count and points_by_return whatever the version.
    if (minor >= 4) {
        h.evlr_start = load<uint64_t>(b, kEvlrStartAt);
        h.evlr_count = load<uint32_t>(b, kEvlrCountAt);
        c.point_count = load<uint64_t>(b, kPointCount64At);
        for (std::size_t r = 0; r < 15; ++r) {
            c.points_by_return[r] = load<uint64_t>(b, kPointsByReturn64At + 8 * r);
        }
    } else {
        c.point_count = c.legacy_point_count;
        for (std::size_t r = 0; r < 5; ++r) {
            c.points_by_return[r] = c.legacy_points_by_return[r];
        }
    }
    // The GPS time range and the time offset exist only in the 1.5 block.
    if (minor == 5) {
        facts.max_gps = load<double>(b, kMaxGpsTimeAt);
        facts.min_gps = load<double>(b, kMinGpsTimeAt);
        facts.time_offset = load<uint16_t>(b, kTimeOffsetAt);
    }
    // The records end where the first EVLR or the waveform data in the file starts, when that
    // lies at or after the offset to the data (as the recount reads them).
    uint64_t end = file_size;
    // Example: offset 1000, file 5000, one EVLR starting at 3000 gives end 3000. A waveform start
    // of 500 lies before the data and is ignored.
    const uint64_t start = h.offset_to_data;
    if (minor >= 4 && h.evlr_count > 0 && h.evlr_start >= start && h.evlr_start < end) {
        end = h.evlr_start;
    }
    if (minor >= 3 && bit(h.global_encoding, 1) && h.waveform_start >= start &&
        h.waveform_start < end) {
        end = h.waveform_start;
    }
    h.records_end = end;
    // Bytes left over after whole records, for H31. Example: 2000 bytes of records at length 30
    // leave 2000 % 30 = 20. Compressed files and an empty range give 0.
    h.fragment_bytes = start < end && !facts.compressed && h.record_length > 0
                           ? (end - start) % h.record_length
                           : 0;
    const uint16_t e = h.global_encoding;
    // 1.0 and 1.1 have no encoding bits, so they read as GPS week time. 1.2 to 1.4 use bit 0. 1.5
    // adds bit 6, and bit 6 without bit 0 is invalid.
    if (minor <= 1) {
        facts.encoding = TimeEncoding::week;
    } else if (minor <= 4) {
        facts.encoding = bit(e, 0) ? TimeEncoding::adjusted_standard : TimeEncoding::week;
    } else {
        facts.encoding = bit(e, 0)
                             ? (bit(e, 6) ? TimeEncoding::offset : TimeEncoding::adjusted_standard)
                             : (bit(e, 6) ? TimeEncoding::invalid : TimeEncoding::week);
    }
    // Points are readable only when the data offset lies between the header size and the file end,
    // the format is known, and the record length covers that format's minimum.
    const bool offset_ok = h.header_size <= h.offset_to_data && h.offset_to_data <= file_size;
    facts.points_readable = offset_ok && facts.format < kPointFormats.size() &&
                            h.record_length >= kPointFormats[facts.format].min_length;
    // scalable ends true only if all three scale factors are finite and positive.
    facts.scalable = true;
    for (const double s : h.scale) {
        facts.scalable = facts.scalable && std::isfinite(s) && s > 0.0;
    }
}

// Whether a text field of user id or description is named in messages.
void describe_record_field(char* out, std::size_t size, const RecordSeen& r, const char* field) {
    // Produces names such as "VLR 3 user id" or "EVLR 0 description" for the text-field messages.
    std::snprintf(out, size, "%s %u %s", r.extended ? "EVLR" : "VLR", r.index, field);
}

} // namespace

void read_header_facts(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                       HeaderFacts& facts, Findings& findings) {
    // The copy is clamped to the 393-byte block, and bytes past `got` stay zero from the reset.
    facts = HeaderFacts{};
    facts.got = got < kHeader15Size ? got : kHeader15Size;
    std::memcpy(facts.block, bytes, facts.got);
    facts.file_size = file_size;
    const unsigned char* b = facts.block;
    // Each failing check fires one rule and returns before `readable` is set, so header_rules must
    // not run on these facts.
    if (facts.got < 4 || std::memcmp(b, "LASF", 4) != 0) {
        findings.fire(Rule::H01);
        return;
    }
    // Too few bytes to read the minor version byte is reported as H03, with the same message as a
    // file shorter than 227 bytes.
    if (facts.got < offsetof(LAS12Header, VersionMinor) + 1) {
        findings.fire(Rule::H03, 1, kNoPoint,
                      "a file of %llu bytes, shorter than a header block (227 bytes)",
                      static_cast<unsigned long long>(file_size));
        return;
    }
    const unsigned major = b[offsetof(LAS12Header, VersionMajor)];
    const unsigned minor = b[offsetof(LAS12Header, VersionMinor)];
    // Only major version 1 with minor 0 to 5 passes H02.
    if (major != 1 || minor > 5) {
        findings.fire(Rule::H02, 1, kNoPoint, "version %u.%u, must be 1.0 to 1.5", major, minor);
        return;
    }
    if (file_size < kHeaderSize || facts.got < kHeaderSize) {
        findings.fire(Rule::H03, 1, kNoPoint,
                      "a file of %llu bytes, shorter than a header block (227 bytes)",
                      static_cast<unsigned long long>(file_size));
        return;
    }
    // The header size must be at least this version's block size.
    const std::size_t least = block_size_of(minor);
    const unsigned header_size = load<uint16_t>(b, offsetof(LAS12Header, HeaderSize));
    if (header_size < least) {
        findings.fire(Rule::H03, 1, kNoPoint, "header size %u, below the %zu bytes of LAS 1.%u",
                      header_size, least, minor);
        return;
    }
    // A header larger than the file, or a block not fully read, also fails H03.
    if (header_size > file_size || facts.got < least) {
        findings.fire(Rule::H03, 1, kNoPoint,
                      "header size %u, past the end of the file (%llu bytes)", header_size,
                      static_cast<unsigned long long>(file_size));
        return;
    }
    // decode_fields runs only after every check above has passed.
    facts.readable = true;
    decode_fields(b, file_size, facts);
}

// Scans a fixed-size text field. If it has a zero, any non-zero byte after the first zero counts
// toward H26, and the field is not checked for blank padding. If it has no zero, two trailing
// blanks count toward H32. Example: "abc\0x" counts for H26.
void check_text_field(const unsigned char* field, std::size_t size, const char* name,
                      RecordFacts& records) {
    const void* zero = std::memchr(field, 0, size);
    if (zero != nullptr) {
        const auto* z = static_cast<const unsigned char*>(zero);
        for (const unsigned char* p = z; p < field + size; ++p) {
            if (*p != 0) {
                // The count grows on every offending field, but only the first one's message is
                // kept.
                if (records.text_after_zero++ == 0) {
                    std::snprintf(records.text_after_zero_first,
                                  sizeof records.text_after_zero_first,
                                  "%s has bytes after its terminating zero", name);
                }
                break;
            }
        }
        return;
    }
    // A single trailing blank is not counted; the last two bytes must both be blanks.
    if (size >= 2 && field[size - 1] == ' ' && field[size - 2] == ' ') {
        if (records.text_blank_padded++ == 0) {
            std::snprintf(records.text_blank_padded_first, sizeof records.text_blank_padded_first,
                          "%s padded with blanks instead of zeros", name);
        }
    }
}

// Checks both text fields of one directory record, counts a non-zero reserved field, and tallies
// the records that header_rules and the COPC checks need by user id and record id.
void note_record(const RecordSeen& r, bool first_vlr, RecordFacts& f) {
    char name[48];
    describe_record_field(name, sizeof name, r, "user id");
    check_text_field(r.user_id, sizeof r.user_id, name, f);
    describe_record_field(name, sizeof name, r, "description");
    check_text_field(r.description, sizeof r.description, name, f);
    // The `&&` means the count grows only for a non-zero reserved field, and the text is written
    // for the first such record alone.
    if (r.reserved != 0 && f.reserved_bad++ == 0) {
        std::snprintf(f.reserved_text, sizeof f.reserved_text,
                      "%s %u reserved field %u (0x%04X), must be 0", r.extended ? "EVLR" : "VLR",
                      r.index, r.reserved, r.reserved);
    }
    // Compares all 16 bytes with the id zero-padded, so "copc" does not match a user id such as
    // "copcx".
    const auto user = [&](const char* id) {
        char padded[16] = {};
        std::memcpy(padded, id, std::strlen(id));
        return std::memcmp(r.user_id, padded, 16) == 0;
    };
    if (user("LASF_Projection")) {
        // 34735 is counted as a GeoTIFF key directory and 2112 as a WKT record; only the first WKT
        // record's payload position is kept for the vertical search.
        if (r.record_id == 34735) {
            ++f.geokeys;
        } else if (r.record_id == 2112) {
            if (f.wkts++ == 0) {
                f.wkt_offset = r.payload_offset;
                f.wkt_length = r.length;
            }
        }
    } else if (user("LASF_Spec") && r.record_id == 4) {
        ++f.extra_bytes;
        // The first length that is not a multiple of 192 is kept for the H29 message.
        if (r.length % 192 != 0 && f.extra_bytes_bad++ == 0) {
            f.extra_bytes_bad_length = r.length;
        }
    } else if (user("laszip encoded") && r.record_id == 22204) {
        ++f.laz_records;
    } else if (user("copc")) {
        ++f.copc_records;
        if (r.record_id == 1) {
            ++f.copc_infos;
            // copc_info_first is set only when the info record is the very first VLR, never from
            // an EVLR.
            if (first_vlr && !r.extended) {
                f.copc_info_first = true;
                f.copc_info_header = r.header_offset;
            }
        } else if (r.record_id == 1000) {
            // Only the first hierarchy record's payload position is kept.
            if (f.hierarchies++ == 0) {
                f.hierarchy_offset = r.payload_offset;
                f.hierarchy_length = r.length;
            }
        }
    }
}

// Matches the keywords case-insensitively by clearing bit 0x20 of each byte against the upper-case
// words. found_ stays true once set, because the scan loops stop while it is true.
void VerticalSearch::feed(const unsigned char* text, std::size_t size) {
    static constexpr const char* kWords[] = {"VERT_CS", "VERTCS", "VERTCRS", "COMPD_CS",
                                             "COMPOUNDCRS"};
    // The carried bytes and the start of this piece, then the piece itself.
    unsigned char joined[32];
    // `joined` holds at most 16 carried bytes plus the first 16 of this piece, enough for the
    // longest keyword (11 bytes) to straddle a boundary.
    const std::size_t head = size < 16 ? size : 16;
    std::memcpy(joined, carry_, carried_);
    std::memcpy(joined + carried_, text, head);
    const auto search = [this](const unsigned char* p, std::size_t n) {
        for (const char* word : kWords) {
            const std::size_t w = std::strlen(word);
            for (std::size_t i = 0; i + w <= n && !found_; ++i) {
                std::size_t k = 0;
                while (k < w && (p[i + k] & 0xDFu) == static_cast<unsigned char>(word[k])) {
                    ++k;
                }
                found_ = k == w;
            }
        }
    };
    // The joined search can find a keyword cut between pieces. Matches it repeats from the start
    // of `text` are harmless.
    search(joined, carried_ + head);
    search(text, size);
    // The last bytes of what was seen, for the next piece.
    if (size >= sizeof carry_) {
        std::memcpy(carry_, text + size - sizeof carry_, sizeof carry_);
        carried_ = sizeof carry_;
    } else {
        const std::size_t total = carried_ + size;
        const std::size_t keep = total < sizeof carry_ ? total : sizeof carry_;
        std::memcpy(carry_, joined + (total - keep), keep);
        carried_ = keep;
    }
}

// Fires each remaining rule independently, in rule order, from decoded facts. It relies on
// read_header_facts having set `readable`, since the fields are decoded only then.
void header_rules(const HeaderFacts& hf, const RecordFacts& rf, bool wkt_vertical,
                  Findings& findings) {
    const zandrel_header& h = hf.h;
    const unsigned minor = h.version_minor;
    const unsigned format = hf.format;
    const uint16_t enc = h.global_encoding;
    const uint64_t size = hf.file_size;
    const std::size_t least = block_size_of(minor);
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };

    if (h.header_size > least) {
        findings.fire(Rule::H04, 1, kNoPoint,
                      "header size %u, larger than the %zu bytes of LAS 1.%u", h.header_size, least,
                      minor);
    }
    // H05 reports either an offset inside the header or one past the file end, never both.
    if (h.offset_to_data < h.header_size) {
        findings.fire(Rule::H05, 1, kNoPoint, "offset to point data %u, inside the %u-byte header",
                      h.offset_to_data, h.header_size);
    } else if (h.offset_to_data > size) {
        findings.fire(Rule::H05, 1, kNoPoint,
                      "offset to point data %u, past the end of the file (%llu bytes)",
                      h.offset_to_data, ull(size));
    }
    if (rf.vlr_fault) {
        findings.fire(Rule::H06, 1, kNoPoint, "%s", rf.vlr_fault_text);
    }
    if (minor >= 4) {
        if (h.evlr_count == 0 && h.evlr_start != 0) {
            findings.fire(Rule::H07, 1, kNoPoint, "no EVLRs but an EVLR start of %llu, must be 0",
                          ull(h.evlr_start));
        } else if (h.evlr_count > 0) {
            // Where the point records end at the least: the header's count of whole records.
            const uint64_t length = h.record_length;
            const uint64_t count = h.counts.point_count;
            const bool huge = length > 0 && count > (UINT64_MAX - h.offset_to_data) / length;
            const uint64_t records_end = hf.compressed ? h.offset_to_data
                                         : huge        ? UINT64_MAX
                                                       : h.offset_to_data + count * length;
            // Only the first H07 cause is reported, in this order: zero start, overlap with the
            // records, start past the file, then a fault from the EVLR walk.
            if (h.evlr_start == 0) {
                findings.fire(Rule::H07, 1, kNoPoint, "%u EVLRs with an EVLR start of 0",
                              h.evlr_count);
            } else if (h.evlr_start < records_end) {
                findings.fire(Rule::H07, 1, kNoPoint,
                              "EVLR start %llu, before the end of the point records (%llu)",
                              ull(h.evlr_start), ull(records_end));
            } else if (h.evlr_start > size) {
                findings.fire(Rule::H07, 1, kNoPoint,
                              "EVLR start %llu, past the end of the file (%llu bytes)",
                              ull(h.evlr_start), ull(size));
            } else if (rf.evlr_fault) {
                findings.fire(Rule::H07, 1, kNoPoint, "%s", rf.evlr_fault_text);
            }
        }
    }
    // From 1.2 on, any bit outside encoding_mask fires H08.
    if (minor >= 2 && (enc & ~encoding_mask(minor)) != 0) {
        findings.fire(Rule::H08, 1, kNoPoint,
                      "global encoding 0x%04X sets bits that LAS 1.%u reserves (mask 0x%04X)", enc,
                      minor, encoding_mask(minor));
    }
    if (minor >= 3) {
        if (bit(enc, 1) && bit(enc, 2)) {
            findings.fire(Rule::H09, 1, kNoPoint,
                          "waveform data both in the file and in another file (bits 1 and 2)");
        }
        // H10 fires in either direction: a waveform bit without a wave-packet format, or such a
        // format with neither bit set.
        if ((bit(enc, 1) || bit(enc, 2)) && !wave_format(format)) {
            findings.fire(Rule::H10, 1, kNoPoint,
                          "a waveform bit set with point format %u, which has no wave packets",
                          format);
        } else if (!bit(enc, 1) && !bit(enc, 2) && wave_format(format)) {
            findings.fire(Rule::H10, 1, kNoPoint,
                          "point format %u has wave packets but no waveform bit is set", format);
        }
        // A non-zero waveform start needs both internal waveform data (bit 1) and a wave-packet
        // format. The message names bit 1 first when both are missing.
        if (h.waveform_start != 0 && (!bit(enc, 1) || !wave_format(format))) {
            findings.fire(Rule::H11, 1, kNoPoint, "start of waveform data %llu, must be 0 %s",
                          ull(h.waveform_start),
                          !bit(enc, 1) ? "without internal waveform data (bit 1)"
                                       : "for a point format without wave packets");
        }
    }
    if (minor >= 4 && bit(enc, 1)) {
        findings.fire(Rule::H12, 1, kNoPoint, "waveform data packets inside the file (bit 1)");
    }
    const bool wkt_bit = bit(enc, 4);
    // The WKT bit is required for 1.4 with formats 6 to 10 and for every 1.5 file.
    if (((minor == 4 && format >= 6 && format <= 10) || minor == 5) && !wkt_bit) {
        findings.fire(Rule::H13, 1, kNoPoint, "WKT bit clear in LAS 1.%u with point format %u",
                      minor, format);
    }
    if (minor >= 4) {
        // H14 wants a WKT record when 1.5 or the WKT bit demands one, and otherwise a GeoTIFF key
        // directory for 1.4 formats 0 to 5 with the bit clear.
        if ((minor == 5 || wkt_bit) && rf.wkts == 0) {
            findings.fire(Rule::H14, 1, kNoPoint, "%s",
                          minor == 5 ? "no WKT coordinate system record (LAS 1.5 needs one)"
                                     : "the WKT bit is set but there is no WKT record");
        } else if (minor == 4 && !wkt_bit && format <= 5 && rf.geokeys == 0) {
            findings.fire(Rule::H14, 1, kNoPoint,
                          "the WKT bit is clear but there is no GeoTIFF key directory");
        }
        if (rf.geokeys > 1 || rf.wkts > 1) {
            findings.fire(Rule::H15, 1, kNoPoint, "%u GeoTIFF key directories and %u WKT records",
                          rf.geokeys, rf.wkts);
        }
        if (rf.geokeys > 0 && rf.wkts > 0) {
            findings.fire(Rule::H16);
        }
        const zandrel_counts& c = h.counts;
        // For formats 6 and up, or counts beyond 32 bits, the legacy fields must be 0 (H17).
        // Otherwise each must be 0 or equal to the 64-bit count (H18). Only the first differing
        // return is reported.
        const bool over = c.point_count > UINT32_MAX;
        if (format >= 6 || over) {
            char why[48];
            if (over) {
                std::snprintf(why, sizeof why, "for a point count above 4294967295");
            } else {
                std::snprintf(why, sizeof why, "for point format %u", format);
            }
            if (c.legacy_point_count != 0) {
                findings.fire(Rule::H17, 1, kNoPoint, "legacy point count %u, must be 0 %s",
                              c.legacy_point_count, why);
            } else {
                for (std::size_t r = 0; r < 5; ++r) {
                    if (c.legacy_points_by_return[r] != 0) {
                        findings.fire(Rule::H17, 1, kNoPoint,
                                      "legacy points of return %zu %u, must be 0 %s", r + 1,
                                      c.legacy_points_by_return[r], why);
                        break;
                    }
                }
            }
        } else {
            if (c.legacy_point_count != 0 && c.legacy_point_count != c.point_count) {
                findings.fire(Rule::H18, 1, kNoPoint,
                              "legacy point count %u differs from the point count %llu",
                              c.legacy_point_count, ull(c.point_count));
            } else {
                for (std::size_t r = 0; r < 5; ++r) {
                    const uint32_t legacy = c.legacy_points_by_return[r];
                    if (legacy != 0 && legacy != c.points_by_return[r]) {
                        findings.fire(Rule::H18, 1, kNoPoint,
                                      "legacy points of return %zu %u differ from the count %llu",
                                      r + 1, legacy, ull(c.points_by_return[r]));
                        break;
                    }
                }
            }
        }
    }
    // Guarded by the format bound, because kPointFormats is indexed here; an unknown format goes
    // to H23 instead.
    if (format < kPointFormats.size() && h.record_length < kPointFormats[format].min_length) {
        findings.fire(Rule::H22, 1, kNoPoint,
                      "record length %u, below the %u bytes of point format %u", h.record_length,
                      kPointFormats[format].min_length, format);
    }
    if (format >= kPointFormats.size()) {
        findings.fire(Rule::H23, 1, kNoPoint, "point format %u does not exist (0 to 10 do)",
                      format);
    } else if (!format_allowed(minor, format)) {
        findings.fire(Rule::H23, 1, kNoPoint, "point format %u in LAS 1.%u (%s allowed)", format,
                      minor, allowed_formats(minor));
    }
    char text[32];
    // H24 covers non-finite or non-positive scales. H25 covers others that are not 1, 2.5 or 5
    // times a power of ten, or that lie outside [1e-8, 1]. Example: 0.01 passes, 0.003 and 10 fire
    // H25.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double s = h.scale[axis];
        if (!(std::isfinite(s) && s > 0.0)) {
            findings.fire(Rule::H24, 1, kNoPoint, "%s scale factor %s, must be finite and above 0",
                          kAxis[axis], shortest(s, text));
        } else if (!round_scale(s) || s < 1e-8 || s > 1.0) {
            findings.fire(Rule::H25, 1, kNoPoint, "%s scale factor %s", kAxis[axis],
                          shortest(s, text));
        }
    }
    // The finding's count is the number of text fields with bytes after their zero.
    if (rf.text_after_zero > 0) {
        findings.fire(Rule::H26, rf.text_after_zero, kNoPoint, "%s", rf.text_after_zero_first);
    }
    const unsigned day = h.creation_day;
    const unsigned year = h.creation_year;
    // Only the first H27 problem is reported: both zero, a year outside 1990 to 2100, then a day
    // of 0 or past the year's length.
    if (day == 0 && year == 0) {
        findings.fire(Rule::H27, 1, kNoPoint, "creation day and year 0");
    } else if (year < 1990 || year > 2100) {
        findings.fire(Rule::H27, 1, kNoPoint, "creation year %u", year);
    } else if (day == 0 || day > (leap_year(year) ? 366u : 365u)) {
        findings.fire(Rule::H27, 1, kNoPoint, "creation day %u", day);
    }
    if (minor >= 4 && rf.reserved_bad > 0) {
        findings.fire(Rule::H28, rf.reserved_bad, kNoPoint, "%s", rf.reserved_text);
    }
    if (minor >= 4 && rf.extra_bytes_bad > 0) {
        findings.fire(Rule::H29, rf.extra_bytes_bad, kNoPoint,
                      "extra bytes record of %llu bytes, not a multiple of 192",
                      ull(rf.extra_bytes_bad_length));
    }
    // The count fired is the number of extra bytes records beyond the first.
    if (minor == 5 && rf.extra_bytes > 1) {
        findings.fire(Rule::H30, rf.extra_bytes - 1, kNoPoint, "%u extra bytes records",
                      rf.extra_bytes);
    }
    // H31 is skipped when the records cannot be read, since records_end and fragment_bytes then
    // rest on a bad offset or length.
    if (hf.points_readable && h.fragment_bytes != 0) {
        findings.fire(Rule::H31, 1, kNoPoint, "%llu bytes after the last whole point record",
                      ull(h.fragment_bytes));
    }
    if (rf.text_blank_padded > 0) {
        findings.fire(Rule::H32, rf.text_blank_padded, kNoPoint, "%s", rf.text_blank_padded_first);
    }
    if (minor == 5) {
        // The 1.5 time rules: bit 6 needs bit 0, a non-zero offset needs bit 6 and some points,
        // and bit 6 needs a non-zero offset.
        if (bit(enc, 6) && !bit(enc, 0)) {
            findings.fire(Rule::H40, 1, kNoPoint,
                          "time offset flag (bit 6) set with GPS week time (bit 0 clear)");
        }
        if (hf.time_offset != 0 && !bit(enc, 6)) {
            findings.fire(Rule::H41, 1, kNoPoint, "time offset %u with the time offset flag clear",
                          hf.time_offset);
        } else if (hf.time_offset != 0 && h.counts.point_count == 0) {
            findings.fire(Rule::H41, 1, kNoPoint, "time offset %u in a file without points",
                          hf.time_offset);
        }
        if (bit(enc, 6) && hf.time_offset == 0) {
            findings.fire(Rule::H43, 1, kNoPoint, "time offset flag set with a time offset of 0");
        }
    }
    // The delivery profile's rules of the header.
    if (minor != 4 || format < 6 || format > 10) {
        // L01 fires for anything but LAS 1.4 with point format 6 to 10.
        findings.fire(Rule::L01, 1, kNoPoint,
                      "LAS 1.%u with point format %u (LAS 1.4 with format 6 to 10 required)", minor,
                      format);
    }
    // L02 fires for versions below 1.2 even if bit 0 is set, since those versions have no encoding
    // bit.
    if (!bit(enc, 0) || minor < 2) {
        findings.fire(Rule::L02, 1, kNoPoint,
                      "GPS week time (adjusted standard GPS time, bit 0, required)");
    }
    {
        // A 33rd zero byte terminates the 32-byte field. Trailing blanks are trimmed, then the
        // whole identifier is compared case-insensitively with each word, so "merge   " matches
        // MERGE but "MERGED" does not.
        char id[33] = {};
        std::memcpy(id, h.system_identifier, 32);
        std::size_t n = std::strlen(id);
        while (n > 0 && id[n - 1] == ' ') {
            id[--n] = '\0';
        }
        bool generic = n == 0;
        for (const char* word :
             {"MERGE", "MODIFICATION", "EXTRACTION", "TRANSFORMATION", "OTHER"}) {
            if (n == std::strlen(word)) {
                std::size_t k = 0;
                while (k < n && (static_cast<unsigned char>(id[k]) & 0xDFu) ==
                                    static_cast<unsigned char>(word[k])) {
                    ++k;
                }
                generic = generic || k == n;
            }
        }
        if (n == 0) {
            findings.fire(Rule::L04, 1, kNoPoint, "system identifier empty");
        } else if (generic) {
            findings.fire(Rule::L04, 1, kNoPoint, "system identifier \"%s\", a generic word", id);
        }
    }
    // L09 fires for every uncompressed file.
    if (!hf.compressed) {
        findings.fire(Rule::L09);
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // The 1e-9 margin keeps a scale of exactly 0.001 from firing. Only the first axis below it
        // is reported.
        if (std::isfinite(h.scale[axis]) && h.scale[axis] > 0.0 &&
            h.scale[axis] < 0.001 * (1.0 - 1e-9)) {
            findings.fire(Rule::L10, 1, kNoPoint, "%s scale factor %s", kAxis[axis],
                          shortest(h.scale[axis], text));
            break;
        }
    }
    // L11 needs a WKT record that names a vertical system; without a WKT record it does not fire.
    if (rf.wkts > 0 && !wkt_vertical) {
        findings.fire(Rule::L11);
    }
}

} // namespace zandrel
