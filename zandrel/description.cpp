/*
 * Turns one file's read description into two reports: aligned text rows for a terminal, and JSON
 * fields written into a caller's JsonObject. The compression record, the global-encoding bits with
 * the LAS 1.5 GPS time encoding, the notes, the coordinate system, any VLR error and the records
 * themselves appear in the same order in both. description_text builds every line with row() and
 * adds meaning_text under each record entry. description_json writes a fixed literal for a file
 * without records, coordinate system or error, and otherwise reuses precomputed encoding and notes
 * strings. Both call names_of once per call for the names the coordinate system resolves to.
 */
#include "description.hpp"

#include "crs_names.hpp"
#include "fields.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>

namespace zandrel {

namespace {

// The global-encoding bits by name: the JSON key, and the text shown when the bit is set.
struct Bit {
    // A pointer to one flag of zandrel_encoding, read as e.*field and counted as set when nonzero.
    uint8_t zandrel_encoding::*field;
    const char* key;
    const char* text;
};
// The order matters: encoding_json builds its mask with bit i standing for kBits[i]
// (gps_standard_time 1, waveform_internal 2, waveform_external 4, synthetic_return_numbers 8, wkt
// 16). Reordering this table without changing that mask would attach the JSON values to the wrong
// keys.
constexpr Bit kBits[] = {
    {&zandrel_encoding::gps_standard_time, "gps_standard_time", "standard GPS time"},
    {&zandrel_encoding::waveform_internal, "waveform_internal", "waveform data in the file"},
    {&zandrel_encoding::waveform_external, "waveform_external", "waveform data in another file"},
    {&zandrel_encoding::synthetic_return_numbers, "synthetic_return_numbers",
     "synthetic return numbers"},
    {&zandrel_encoding::wkt, "wkt", "WKT"},
};
// Bit 6 of LAS 1.5, shown (in JSON too) by the files of that version only.
constexpr Bit kTimeOffsetBit = {&zandrel_encoding::time_offset_flag, "time_offset_flag",
                                "time offset"};

// A note's bit is a mask tested with &; notes_json picks its table entry from the lowest
// std::size(kNotes) bits of the notes value.
struct Note {
    unsigned bit;
    const char* key;
    const char* text;
};
// The text report prints a "Note" row for each set bit, in this order, and the JSON report lists
// the keys in the same order.
constexpr Note kNotes[] = {
    {ZANDREL_NOTE_FORMAT_WITHOUT_WKT, "format_without_wkt",
     "point format 6 to 10 without a WKT record"},
    {ZANDREL_NOTE_WKT_BIT_WITHOUT_WKT, "wkt_bit_without_wkt",
     "the WKT bit is set, but no WKT record"},
    {ZANDREL_NOTE_GEOTIFF_WITH_WKT_BIT, "geotiff_with_wkt_bit",
     "GeoTIFF keys, but the WKT bit is set"},
    {ZANDREL_NOTE_RETIRED_FORMAT, "retired_format",
     "point format 0 to 5, which LAS 1.5 no longer allows"},
};

// The VLR errors' reasons, as JSON gives them (index: ZANDREL_VLR_E_ code).
constexpr const char* kReasons[] = {"",          "header",    "length",  "evlr_start",
                                    "key_count", "key_value", "wkt_zero"};

// The names of the GeoTIFF keys that coordinate systems use.
struct KeyName {
    // A GeoKey id, matched exactly by the linear search in key_name.
    uint16_t id;
    const char* name;
};
// Only these ids get a name; any other key is still listed, with an empty name in text and a null
// name in JSON.
constexpr KeyName kKeyNames[] = {
    {1024, "GTModelTypeGeoKey"},
    {1025, "GTRasterTypeGeoKey"},
    {1026, "GTCitationGeoKey"},
    {2048, "GeographicTypeGeoKey"},
    {2049, "GeogCitationGeoKey"},
    {2050, "GeogGeodeticDatumGeoKey"},
    {2051, "GeogPrimeMeridianGeoKey"},
    {2052, "GeogLinearUnitsGeoKey"},
    {2053, "GeogLinearUnitSizeGeoKey"},
    {2054, "GeogAngularUnitsGeoKey"},
    {2055, "GeogAngularUnitSizeGeoKey"},
    {2056, "GeogEllipsoidGeoKey"},
    {2057, "GeogSemiMajorAxisGeoKey"},
    {2058, "GeogSemiMinorAxisGeoKey"},
    {2059, "GeogInvFlatteningGeoKey"},
    {2060, "GeogAzimuthUnitsGeoKey"},
    {2061, "GeogPrimeMeridianLongGeoKey"},
    {2062, "GeogTOWGS84GeoKey"},
    {3072, "ProjectedCSTypeGeoKey"},
    {3073, "PCSCitationGeoKey"},
    {3074, "ProjectionGeoKey"},
    {3075, "ProjCoordTransGeoKey"},
    {3076, "ProjLinearUnitsGeoKey"},
    {3077, "ProjLinearUnitSizeGeoKey"},
    {3078, "ProjStdParallel1GeoKey"},
    {3079, "ProjStdParallel2GeoKey"},
    {3080, "ProjNatOriginLongGeoKey"},
    {3081, "ProjNatOriginLatGeoKey"},
    {3082, "ProjFalseEastingGeoKey"},
    {3083, "ProjFalseNorthingGeoKey"},
    {3084, "ProjFalseOriginLongGeoKey"},
    {3085, "ProjFalseOriginLatGeoKey"},
    {3086, "ProjFalseOriginEastingGeoKey"},
    {3087, "ProjFalseOriginNorthingGeoKey"},
    {3088, "ProjCenterLongGeoKey"},
    {3089, "ProjCenterLatGeoKey"},
    {3090, "ProjCenterEastingGeoKey"},
    {3091, "ProjCenterNorthingGeoKey"},
    {3092, "ProjScaleAtNatOriginGeoKey"},
    {3093, "ProjScaleAtCenterGeoKey"},
    {3094, "ProjAzimuthAngleGeoKey"},
    {3095, "ProjStraightVertPoleLongGeoKey"},
    {4096, "VerticalCSTypeGeoKey"},
    {4097, "VerticalCitationGeoKey"},
    {4098, "VerticalDatumGeoKey"},
    {4099, "VerticalUnitsGeoKey"},
};

// A linear scan of kKeyNames, returning null for an id it does not hold; callers then print no
// name.
const char* key_name(uint16_t id) {
    for (const KeyName& k : kKeyNames) {
        if (k.id == id) {
            return k.name;
        }
    }
    return nullptr;
}

// Types 1 to 10 map directly; 11 to 30 reuse the base name with an array size. Example: type 13
// gives (12 % 10) + 1 = 3, so "uint16[2]"; type 30 gives 29 % 10 + 1 = 10, so "double[3]". Type 0
// is "undocumented", and anything above 30 prints as its number.
std::string type_name(uint8_t type) {
    constexpr const char* kTypes[] = {"undocumented", "uint8",  "int8",  "uint16",
                                      "int16",        "uint32", "int32", "uint64",
                                      "int64",        "float",  "double"};
    // The check keeps the kTypes index in range, since the array holds entries 0 to 10 only.
    if (type <= 10) {
        return kTypes[type];
    }
    if (type <= 30) {
        return std::string(kTypes[(type - 1) % 10 + 1]) + (type <= 20 ? "[2]" : "[3]");
    }
    return "type " + std::to_string(type);
}

// When the text has no CR or LF, find_first_of returns npos and substr clamps it, so the whole
// text comes back.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// The rows of a whole WKT text on a terminal: each of its lines (ended by LF, CR LF or CR) on a
// line of its own, the first one after the label and the others under it, the other controls
// escaped.
std::string wkt_rows(std::string_view wkt) {
    // The label is padded to column 24, the same column at which row() starts its values, so the
    // WKT lines line up with the other rows.
    std::string out = "  WKT";
    out.resize(24, ' ');
    // The loop runs at least once, so an empty WKT still gives one "WKT" row. It stops once the
    // text is used up, which means a trailing line break adds no empty row.
    for (bool first = true; first || !wkt.empty(); first = false) {
        if (!first) {
            // Each later line is indented to the value column instead of repeating the label.
            out.append(24, ' ');
        }
        // Without any line break left, end is the size and the rest of the text makes up the last
        // row.
        const std::size_t end = std::min(wkt.find_first_of("\r\n"), wkt.size());
        out += shown_text(wkt.substr(0, end), true);
        out += '\n';
        // CR LF is one break and skips two characters; a lone CR or LF skips one. Example:
        // "A\r\nB" shows "A", removes 3 characters, then shows "B". The min() stops the removal
        // from running past the end.
        const bool crlf = wkt.substr(end).starts_with("\r\n");
        wkt.remove_prefix(std::min(wkt.size(), end + (crlf ? 2 : 1)));
    }
    return out;
}

// Pads "  " + label to 24 characters so the values form a column. A label of 24 characters or more
// gets a single space instead, so the value stays apart from it. Callers pass labels that already
// begin with "  " (such as "  Class 2") for rows that sit under a record entry.
std::string row(std::string label, std::string_view value) {
    label.insert(0, "  ");
    if (label.size() < 24) {
        label.resize(24, ' ');
    } else {
        label += ' ';
    }
    label += value;
    label += '\n';
    return label;
}

// What PROJ says of the coordinate system; asked once per file.
struct Names {
    // Each field stays empty when its question was not asked, which lets JSON write null and the
    // text report write "unknown" or nothing.
    std::optional<std::string> horizontal;
    std::optional<std::string> vertical;
    std::optional<bool> wkt_valid;
    std::optional<Identified> identified;
    std::optional<std::string> identified_name;
};

// Names are looked up only for nonzero codes. WKT validity is checked only for a WKT source with
// text. Identification runs only when no horizontal EPSG is declared and the WKT reads as valid;
// value_or(false) treats an unknown validity as not valid.
Names names_of(const zandrel_crs& crs) {
    Names out;
    if (crs.horizontal_epsg != 0) {
        out.horizontal = epsg_name(crs.horizontal_epsg);
    }
    if (crs.vertical_epsg != 0) {
        out.vertical = epsg_name(crs.vertical_epsg);
    }
    if (crs.source == ZANDREL_CRS_WKT && crs.wkt != nullptr) {
        out.wkt_valid = wkt_readable(crs.wkt);
        if (crs.horizontal_epsg == 0 && out.wkt_valid.value_or(false)) {
            out.identified = identify_wkt(crs.wkt);
            if (out.identified) {
                // The identified code gets its own name, looked up the same way as a declared
                // code.
                out.identified_name = epsg_name(out.identified->code);
            }
        }
    }
    return out;
}

// Records from the extended area print as "EVLR N", the others as "VLR N".
const char* area_of(const zandrel_vlr& v) {
    return v.extended ? "EVLR" : "VLR";
}

// "2991 NAD83 / Oregon LCC (m)", or "none".
std::string code_text(uint32_t code, const std::optional<std::string>& name, bool escape) {
    // Code 0 means no code was declared. Example: 2991 with a name gives "2991 " followed by the
    // name; without a name, only "2991".
    if (code == 0) {
        return "none";
    }
    return std::to_string(code) + (name ? " " + shown_text(*name, escape) : "");
}

// Returns, in order of precedence: quoted text, space-separated doubles, the value itself when the
// location is 0 (the GeoTIFF rule for a short held in value_offset), or else where the values are
// stored.
std::string geokey_value_text(const zandrel_geokey& k, bool escape) {
    if (k.text != nullptr) {
        return "\"" + shown_text(k.text, escape) + "\"";
    }
    if (k.doubles != nullptr) {
        std::string out;
        for (uint16_t i = 0; i < k.count; ++i) {
            out += (i ? " " : "") + shortest(k.doubles[i]);
        }
        return out;
    }
    if (k.location == 0) {
        return std::to_string(k.value_offset);
    }
    return "in record " + std::to_string(k.location) + " at " + std::to_string(k.value_offset) +
           ", " + std::to_string(k.count) + " values";
}

// The rows of what one record means, under its entry.
std::string meaning_text(const zandrel_description& d, uint32_t at, const zandrel_vlr& v,
                         bool escape) {
    std::string out;
    // Looked up once here, because only the GeoKeys case needs it.
    const zandrel_crs& crs = *zandrel_description_crs(&d);
    switch (v.kind) {
    case ZANDREL_VLR_EXTRA_BYTES:
        for (uint32_t i = 0; i < v.item_count; ++i) {
            const zandrel_extra_bytes& e = v.extra_bytes[i];
            std::string value = shown_text(e.name, escape) + ": " + type_name(e.data_type) + ", " +
                                std::to_string(e.size) + (e.size == 1 ? " byte" : " bytes");
            // The description in parentheses is added only when it is not empty.
            if (e.description[0] != '\0') {
                value += " (" + shown_text(e.description, escape) + ")";
            }
            // The "  " prefix together with row()'s own indent puts these rows under the record's
            // entry.
            out += row("  Extra Bytes " + std::to_string(i), value);
        }
        break;
    case ZANDREL_VLR_CLASSIFICATION:
        for (uint32_t i = 0; i < v.item_count; ++i) {
            out += row("  Class " + std::to_string(v.classes[i].class_number),
                       shown_text(v.classes[i].description, escape));
        }
        break;
    case ZANDREL_VLR_TEXT_AREA:
        if (v.text != nullptr) {
            // Only the first line of a text-area record is shown, so the text stays on one row.
            out += row("  Text", shown_text(first_line(v.text), escape));
        }
        break;
    case ZANDREL_VLR_GEOKEYS:
        // The keys are listed only under the record that the coordinate system was taken from (at
        // == crs.vlr_index). Any other GeoKeys record shows its entry alone.
        if (crs.geokeys != nullptr && at == crs.vlr_index) {
            for (uint32_t i = 0; i < crs.geokey_count; ++i) {
                const zandrel_geokey& k = crs.geokeys[i];
                const char* name = key_name(k.id);
                // The key's name and a space appear only for ids known to key_name.
                out += row("  Key " + std::to_string(k.id),
                           std::string(name != nullptr ? name : "") + (name ? " " : "") +
                               geokey_value_text(k, escape));
            }
        }
        break;
    case ZANDREL_VLR_COPC_INFO:
        // COPC info shows only when the record was read into v.copc; otherwise the entry stands
        // alone.
        if (v.copc != nullptr) {
            const zandrel_copc_info& c = *v.copc;
            out += row("  COPC Center", shortest(c.center[0]) + " " + shortest(c.center[1]) + " " +
                                            shortest(c.center[2]));
            out += row("  COPC Half Size", shortest(c.halfsize));
            out += row("  COPC Spacing", shortest(c.spacing));
            out += row("  COPC Hierarchy", std::to_string(c.root_hier_offset) + ", " +
                                               std::to_string(c.root_hier_size) + " bytes");
            out += row("  COPC GPS Time",
                       shortest(c.gpstime_minimum) + " to " + shortest(c.gpstime_maximum));
        }
        break;
    default:
        // ZANDREL_VLR_LAZ: the entry only, until the compressed records are read.
        break;
    }
    return out;
}

// The COPC info fields under their own names, with the center as an array of three numbers.
JsonObject copc_json(const zandrel_copc_info& c) {
    JsonObject out;
    out.numbers("center", std::span<const double>(c.center, 3))
        .number("halfsize", c.halfsize)
        .number("spacing", c.spacing)
        .number("root_hier_offset", c.root_hier_offset)
        .number("root_hier_size", c.root_hier_size)
        .number("gpstime_minimum", c.gpstime_minimum)
        .number("gpstime_maximum", c.gpstime_maximum);
    return out;
}

// A JSON array of the objects that `one(i)` writes for i below `n`.
template <class One> std::string array_of(uint32_t n, bool escape, One&& one) {
    // Items are joined with commas, with no comma before the first; n = 0 gives "[]".
    std::string out = "[";
    for (uint32_t i = 0; i < n; ++i) {
        // Each item is a fresh object that carries the caller's escape setting, and close() gives
        // its finished text.
        JsonObject item(escape);
        one(item, i);
        out += (i ? "," : "") + item.close();
    }
    return out + "]";
}

// The fields every record has, then optional arrays and objects, each written only when the record
// carries them.
std::string vlr_json(const zandrel_vlr& v, bool escape) {
    JsonObject out(escape);
    out.text("user_id", v.user_id)
        .number("record_id", uint64_t{v.record_id})
        .number("length", v.length)
        .text("description", v.description)
        .boolean("extended", v.extended != 0)
        .number("payload_offset", v.payload_offset);
    if (v.extra_bytes != nullptr) {
        out.raw("extra_bytes", array_of(v.item_count, escape, [&](JsonObject& o, uint32_t i) {
                    const zandrel_extra_bytes& e = v.extra_bytes[i];
                    o.text("name", e.name)
                        .number("data_type", uint64_t{e.data_type})
                        .text("type", type_name(e.data_type))
                        .number("size", uint64_t{e.size})
                        .text("description", e.description);
                }));
    }
    if (v.classes != nullptr) {
        out.raw("classes", array_of(v.item_count, escape, [&](JsonObject& o, uint32_t i) {
                    o.number("class", uint64_t{v.classes[i].class_number})
                        .text("description", v.classes[i].description);
                }));
    }
    // A WKT-kind record gets no "text" field even when its text is held.
    if (v.text != nullptr && v.kind != ZANDREL_VLR_WKT) {
        out.text("text", v.text);
    }
    if (v.copc != nullptr) {
        out.object("copc", copc_json(*v.copc));
    }
    return out.close();
}

// Like geokey_value_text, each key gets exactly one form: "text", "values", "value", or the
// location, count and value_offset that point elsewhere.
std::string geokeys_json(const zandrel_crs& crs, bool escape) {
    return array_of(crs.geokey_count, escape, [&](JsonObject& o, uint32_t i) {
        const zandrel_geokey& k = crs.geokeys[i];
        o.number("id", uint64_t{k.id});
        if (const char* name = key_name(k.id); name != nullptr) {
            o.text("name", name);
        } else {
            o.null("name");
        }
        if (k.text != nullptr) {
            o.text("text", k.text);
        } else if (k.doubles != nullptr) {
            o.numbers("values", std::span<const double>(k.doubles, k.count));
        } else if (k.location == 0) {
            o.number("value", uint64_t{k.value_offset});
        } else {
            o.number("location", uint64_t{k.location})
                .number("count", uint64_t{k.count})
                .number("value_offset", uint64_t{k.value_offset});
        }
    });
}

// Writes the value widened to uint64 when `has` is true, otherwise null. Callers pass has = (code
// != 0) so that 0 comes out as null.
template <class T> void optional_number(JsonObject& out, std::string_view key, T value, bool has) {
    if (has) {
        out.number(key, static_cast<uint64_t>(value));
    } else {
        out.null(key);
    }
}

void optional_text(JsonObject& out, std::string_view key, const std::optional<std::string>& text) {
    if (text) {
        out.text(key, *text);
    } else {
        out.null(key);
    }
}

} // namespace

namespace {

// "week", "adjusted standard", "offset 1250", "invalid (...)".
std::string gps_time_encoding_text(const zandrel_las15& f) {
    // Any encoding besides the three named ones prints the invalid text, which names the flag
    // combination behind it.
    switch (f.gps_time_encoding) {
    case ZANDREL_GPS_WEEK:
        return "week";
    case ZANDREL_GPS_ADJUSTED_STANDARD:
        return "adjusted standard";
    case ZANDREL_GPS_OFFSET:
        return "offset " + std::to_string(f.time_offset);
    default:
        return "invalid (the time offset flag is set, standard GPS time is not)";
    }
}

// The same for JSON: "week", "adjusted_standard", "offset:1250", "invalid".
std::string gps_time_encoding_key(const zandrel_las15& f) {
    switch (f.gps_time_encoding) {
    case ZANDREL_GPS_WEEK:
        return "week";
    case ZANDREL_GPS_ADJUSTED_STANDARD:
        return "adjusted_standard";
    case ZANDREL_GPS_OFFSET:
        return "offset:" + std::to_string(f.time_offset);
    default:
        return "invalid";
    }
}

} // namespace

// "layered chunks of 50000 points", "pointwise chunks of variable size", "pointwise, unchunked".
std::string compression_kind(const zandrel_compression& c) {
    // A chunk size of 0xFFFFFFFF means variable chunks. Example: compressor 3 with chunk_size
    // 50000 gives "layered chunks of 50000 points". Compressor 1 ignores the chunk text entirely.
    const std::string chunks = c.chunk_size == 0xFFFFFFFFu
                                   ? std::string("of variable size")
                                   : "of " + std::to_string(c.chunk_size) + " points";
    switch (c.compressor) {
    case 1:
        return "pointwise, unchunked";
    case 2:
        return "pointwise chunks " + chunks;
    case 3:
        return "layered chunks " + chunks;
    default:
        // An unknown compressor prints as its number.
        return "compressor " + std::to_string(c.compressor);
    }
}

// "POINT14 (30 bytes, v3), RGB14 (6 bytes, v3)"
std::string items_text(const zandrel_compression& c) {
    // Only the items_listed entries of items are read; the rest are counted.
    std::string out;
    for (uint32_t i = 0; i < c.items_listed; ++i) {
        const zandrel_laz_item& item = c.items[i];
        out += (i ? ", " : "") + std::string(item.name) + " (" + std::to_string(item.size) +
               " bytes, v" + std::to_string(item.version) + ")";
    }
    // Example: item_count 5 with 3 listed adds ", 2 more". When nothing is listed and nothing
    // remains, "none" is returned.
    if (c.item_count > c.items_listed) {
        out += (out.empty() ? "" : ", ") + std::to_string(c.item_count - c.items_listed) + " more";
    }
    return out.empty() ? "none" : out;
}

// With no LAZ record the report shows one row, "none"; otherwise it shows the kind, coder and
// writer version, then the items.
std::string compression_text(const zandrel_description& d) {
    const zandrel_compression* c = zandrel_description_compression(&d);
    if (c == nullptr) {
        return row("Compression", "none");
    }
    std::string out =
        row("Compression", "LAZ, " + compression_kind(*c) + ", coder " + std::to_string(c->coder) +
                               ", written by version " + std::to_string(c->version_major) + "." +
                               std::to_string(c->version_minor) + "r" +
                               std::to_string(c->version_revision));
    out += row("Compressed Items", items_text(*c));
    // The detail row appears only when the compression record could not be fully understood.
    if (c->status != ZANDREL_OK) {
        out += row("Not Readable", c->detail);
    }
    return out;
}

JsonObject compression_json(const zandrel_compression& c) {
    // Indexed by compressor number; the check below turns any value from 4 up into "unknown".
    static constexpr const char* kKinds[] = {"none", "pointwise_unchunked", "pointwise", "layered"};
    JsonObject out;
    out.number("compressor", uint64_t{c.compressor})
        .text("kind", c.compressor < 4 ? kKinds[c.compressor] : "unknown")
        .number("coder", uint64_t{c.coder});
    // Variable chunks are written as a null chunk_size together with variable_chunks true, so
    // readers never see 0xFFFFFFFF as a size.
    if (c.chunk_size == 0xFFFFFFFFu) {
        out.null("chunk_size");
    } else {
        out.number("chunk_size", uint64_t{c.chunk_size});
    }
    out.boolean("variable_chunks", c.chunk_size == 0xFFFFFFFFu)
        .text("writer_version", std::to_string(c.version_major) + "." +
                                    std::to_string(c.version_minor) + "r" +
                                    std::to_string(c.version_revision))
        .number("options", uint64_t{c.options})
        .signed_number("special_evlr_count", c.special_evlr_count)
        .signed_number("special_evlr_offset", c.special_evlr_offset)
        .number("item_count", uint64_t{c.item_count});
    std::string items = "[";
    for (uint32_t i = 0; i < c.items_listed; ++i) {
        const zandrel_laz_item& item = c.items[i];
        JsonObject one;
        one.text("name", item.name)
            .number("type", uint64_t{item.type})
            .number("size", uint64_t{item.size})
            .number("version", uint64_t{item.version});
        items += (i ? "," : "") + one.close();
    }
    out.raw("items", items + "]").boolean("readable", c.status == ZANDREL_OK);
    // error is null exactly when readable is true. Otherwise it holds the status text followed by
    // the detail in parentheses.
    if (c.status == ZANDREL_OK) {
        out.null("error");
    } else {
        out.text("error", std::string(zandrel_strerror(c.status)) + " (" + c.detail + ")");
    }
    return out;
}

// Rows follow a fixed order: compression, encoding bits, GPS time encoding (LAS 1.5 only), notes,
// coordinate system, VLR error, records, and then the count of records not listed.
std::string description_text(const zandrel_description& d, const Settings& settings) {
    const bool escape = settings.escape;
    const zandrel_encoding& e = *zandrel_description_encoding(&d);
    const zandrel_crs& crs = *zandrel_description_crs(&d);
    std::string out = compression_text(d);
    std::string bits;
    for (const Bit& b : kBits) {
        if (e.*b.field) {
            bits += (bits.empty() ? "" : ", ") + std::string(b.text);
        }
    }
    // The time offset bit is tested separately from kBits and appended after the five older bits.
    if (e.*kTimeOffsetBit.field) {
        bits += (bits.empty() ? "" : ", ") + std::string(kTimeOffsetBit.text);
    }
    out += row("Encoding Bits", bits.empty() ? "none" : bits);
    if (const zandrel_las15* las15 = zandrel_description_las15(&d); las15 != nullptr) {
        out += row("GPS Time Encoding", gps_time_encoding_text(*las15));
    }
    for (const Note& n : kNotes) {
        if (e.notes & n.bit) {
            out += row("Note", n.text);
        }
    }
    if (crs.source == ZANDREL_CRS_NONE) {
        out += row("Coordinate System", "none");
    } else {
        const Names names = names_of(crs);
        // The entry the coordinate system came from is named by area and index, as in the record
        // list below.
        const zandrel_vlr& from = *zandrel_description_vlr(&d, crs.vlr_index);
        out += row("Coordinate System",
                   std::string(crs.source == ZANDREL_CRS_WKT ? "WKT" : "GeoTIFF keys") + ", " +
                       area_of(from) + " " + std::to_string(from.index));
        // A record too long to read leaves both codes unknown, so "unknown" is printed instead of
        // "none".
        if (crs.not_read) {
            // Too long a record to be read: what it declares is not known.
            out += row("Horizontal EPSG", "unknown");
            out += row("Vertical EPSG", "unknown");
            out += row("Not Read", "the record holds " + std::to_string(from.length) +
                                       " bytes; info reads at most " +
                                       std::to_string(ZANDREL_LARGEST_MEANING));
        } else {
            out += row("Horizontal EPSG", code_text(crs.horizontal_epsg, names.horizontal, escape));
            out += row("Vertical EPSG", code_text(crs.vertical_epsg, names.vertical, escape));
        }
        if (names.identified) {
            out += row("Identified EPSG",
                       code_text(names.identified->code, names.identified_name, escape) +
                           " (confidence " + std::to_string(names.identified->confidence) + ")");
        }
        if (crs.wkt != nullptr) {
            // Three states: no answer is "unknown", then "yes" or "no".
            out += row("WKT Valid", !names.wkt_valid ? "unknown" : *names.wkt_valid ? "yes" : "no");
            const std::string_view wkt = crs.wkt;
            // The whole WKT goes on several rows only when both whole_wkt and escape are set. With
            // whole_wkt alone it is one row holding the entire text. Without whole_wkt only the
            // first line is shown.
            out += settings.whole_wkt && escape
                       ? wkt_rows(wkt)
                       : row("WKT", shown_text(settings.whole_wkt ? wkt : first_line(wkt), escape));
        }
    }
    if (const zandrel_vlr_error* error = zandrel_description_vlr_error(&d); error != nullptr) {
        out += row("VLR Error", error->text);
    }
    const uint32_t n = zandrel_description_vlr_count(&d);
    // Each record gets its entry row, followed by the rows of what it means.
    for (uint32_t i = 0; i < n; ++i) {
        const zandrel_vlr& v = *zandrel_description_vlr(&d, i);
        std::string value = shown_text(v.user_id, escape) + " " + std::to_string(v.record_id) +
                            ", " + std::to_string(v.length) + " bytes";
        if (v.description[0] != '\0') {
            value += ": " + shown_text(v.description, escape);
        }
        out += row(std::string(area_of(v)) + " " + std::to_string(v.index), value);
        out += meaning_text(d, i, v, escape);
    }
    // This counts records the description holds without listing them.
    if (const uint64_t unlisted = zandrel_description_unlisted(&d); unlisted > 0) {
        out += row("Not Listed", std::to_string(unlisted) + " more records");
    }
    return out;
}

namespace {

// The "encoding" object for each combination of the five bits, and the "notes" array for each
// combination of the three notes: written once, since most files of a survey share them.
const std::string& encoding_json(const zandrel_encoding& e) {
    // Built on the first call as a function-local static, 2^5 = 32 strings, one for each
    // combination of the five bits.
    static const auto table = [] {
        std::array<std::string, 32> out;
        for (unsigned mask = 0; mask < out.size(); ++mask) {
            JsonObject bits;
            for (std::size_t i = 0; i < std::size(kBits); ++i) {
                bits.boolean(kBits[i].key, (mask >> i & 1u) != 0);
            }
            out[mask] = bits.close();
        }
        return out;
    }();
    // In the order of kBits.
    const unsigned mask = (e.gps_standard_time ? 1u : 0u) | (e.waveform_internal ? 2u : 0u) |
                          (e.waveform_external ? 4u : 0u) | (e.synthetic_return_numbers ? 8u : 0u) |
                          (e.wkt ? 16u : 0u);
    // Example: gps_standard_time and wkt set give 1 | 16 = 17, so table[17].
    return table[mask];
}

// Precomputes 2^std::size(kNotes) arrays, each listing the keys of its set bits in kNotes order
// with commas between them.
const std::string& notes_json(unsigned notes) {
    static const auto table = [] {
        std::array<std::string, 1u << std::size(kNotes)> out;
        for (unsigned mask = 0; mask < out.size(); ++mask) {
            std::string list = "[";
            for (std::size_t i = 0; i < std::size(kNotes); ++i) {
                if (mask & kNotes[i].bit) {
                    list += (list.size() > 1 ? ",\"" : "\"") + std::string(kNotes[i].key) + "\"";
                }
            }
            out[mask] = list + "]";
        }
        return out;
    }();
    // Bits above the lowest std::size(kNotes) are masked off so the index stays inside the table.
    return table[notes & ((1u << std::size(kNotes)) - 1u)];
}

} // namespace

// Keys are written in a fixed order: compression, encoding, gps_time_encoding (LAS 1.5 only),
// notes, crs, vlrs, vlrs_unlisted when nonzero, and vlr_error.
void description_json(JsonObject& out, const zandrel_description& d, const Settings& settings) {
    const bool escape = settings.escape;
    const zandrel_encoding& e = *zandrel_description_encoding(&d);
    const zandrel_crs& crs = *zandrel_description_crs(&d);
    if (const zandrel_compression* c = zandrel_description_compression(&d); c != nullptr) {
        out.object("compression", compression_json(*c));
    } else {
        out.null("compression");
    }
    if (const zandrel_las15* las15 = zandrel_description_las15(&d); las15 == nullptr) {
        out.raw("encoding", encoding_json(e));
    } else {
        // The object of the five older bits, with bit 6 of LAS 1.5 after them.
        std::string bits = encoding_json(e);
        // Removes the closing brace of the shared encoding string so another key can be appended.
        // Example: "...\"wkt\":false}" becomes "...\"wkt\":false,\"time_offset_flag\":true}".
        bits.pop_back();
        bits += std::string(",\"") + kTimeOffsetBit.key +
                (e.*kTimeOffsetBit.field ? "\":true}" : "\":false}");
        out.raw("encoding", bits);
        out.text("gps_time_encoding", gps_time_encoding_key(*las15));
    }
    out.raw("notes", notes_json(e.notes));
    const uint32_t n = zandrel_description_vlr_count(&d);
    const zandrel_vlr_error* error = zandrel_description_vlr_error(&d);
    // The literal has the same keys, in the same order, that the general path below writes for a
    // file without geokeys or not_read. Adding a field to the crs object means changing both.
    if (crs.source == ZANDREL_CRS_NONE && crs.geokeys == nullptr && n == 0 && error == nullptr) {
        // The common case of a file without records, written as it always reads.
        out.raw("crs", "{\"source\":null,\"horizontal_epsg\":null,\"vertical_epsg\":null,"
                       "\"horizontal_name\":null,\"vertical_name\":null,\"wkt\":null,"
                       "\"wkt_valid\":null,\"identified_epsg\":null,"
                       "\"identified_confidence\":null}")
            .raw("vlrs", "[]")
            .null("vlr_error");
        return;
    }
    // names_of is asked only past the shortcut, so files without records never trigger lookups.
    const Names names = names_of(crs);
    JsonObject c(escape);
    if (crs.source == ZANDREL_CRS_NONE) {
        c.null("source");
    } else {
        c.text("source", crs.source == ZANDREL_CRS_WKT ? "wkt" : "geotiff");
    }
    // A zero code becomes null, since zero means none was declared.
    optional_number(c, "horizontal_epsg", crs.horizontal_epsg, crs.horizontal_epsg != 0);
    optional_number(c, "vertical_epsg", crs.vertical_epsg, crs.vertical_epsg != 0);
    optional_text(c, "horizontal_name", names.horizontal);
    optional_text(c, "vertical_name", names.vertical);
    if (crs.wkt != nullptr) {
        c.text("wkt", crs.wkt);
        if (names.wkt_valid) {
            c.boolean("wkt_valid", *names.wkt_valid);
        } else {
            c.null("wkt_valid");
        }
    } else {
        c.null("wkt").null("wkt_valid");
    }
    // identified_epsg and identified_confidence are both null, or both set, together.
    optional_number(c, "identified_epsg", names.identified ? names.identified->code : 0,
                    names.identified.has_value());
    optional_number(c, "identified_confidence", names.identified ? names.identified->confidence : 0,
                    names.identified.has_value());
    // geokeys appears only when the file has them, and not_read only when it is true, so most
    // objects omit both keys.
    if (crs.geokeys != nullptr) {
        c.raw("geokeys", geokeys_json(crs, escape));
    }
    if (crs.not_read) {
        c.boolean("not_read", true);
    }
    out.object("crs", std::move(c));

    // Records are listed in the description's order, each as vlr_json's object.
    std::string vlrs = "[";
    for (uint32_t i = 0; i < n; ++i) {
        vlrs += (i ? "," : "") + vlr_json(*zandrel_description_vlr(&d, i), escape);
    }
    vlrs += ']';
    out.raw("vlrs", vlrs);
    if (const uint64_t unlisted = zandrel_description_unlisted(&d); unlisted > 0) {
        out.number("vlrs_unlisted", unlisted);
    }
    if (error != nullptr) {
        JsonObject err(escape);
        err.number("index", uint64_t{error->index})
            .boolean("extended", error->extended != 0)
            .text("reason", error->reason > 0 && error->reason <= 6 ? kReasons[error->reason] : "")
            .text("text", error->text);
        out.object("vlr_error", std::move(err));
    } else {
        out.null("vlr_error");
    }
}

} // namespace zandrel
