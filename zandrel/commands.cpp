/*
 * Turns the info, verify, rebuild, check and stats commands for one file into a FileOutcome: a
 * verdict, the file's byte size, and either a JSON line or human-readable text, chosen by
 * Settings. Each command calls the zandrel library and holds the returned description or report in
 * a small guard that frees it when the scope ends. It then formats the result. Failures go through
 * error_outcome, which uses whatever header the library managed to fill. Rebuild makes its plan
 * immediately but puts its write in a commit closure stored on the outcome. Every JSON object
 * begins with the file name from json_for, so each line stands alone.
 */
#include "commands.hpp"

#include "description.hpp"
#include "fields.hpp"
#include "json.hpp"
#include "messages.hpp"

#include <Zandrel_LiDAR.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zandrel {

namespace {

// A JSON object that starts with the file's name: "file" as text, and "file_base64" with its
// exact bytes when they are not UTF-8 (the text then holds replacement characters).
JsonObject json_for(const std::string& file, const Settings& settings) {
    JsonObject out(settings.escape, 2048); // the object of info is about 1.1 KB without VLRs
    out.text("file", file);
    if (!valid_utf8(file)) {
        out.text("file_base64", base64(file));
    }
    return out;
}

// Text lines show the name through shown_text with the same escape setting that json_for hands to
// JsonObject, so text and JSON output treat odd names alike.
std::string name_of(const std::string& file, const Settings& settings) {
    return shown_text(file, settings.escape);
}

// Builds a trouble outcome whose byte count is h.file_size, so a caller with no header passes a
// value-initialized one. The prefix is used only in text mode, where info passes its blank
// separator line so that error output keeps files apart. JSON output adds the numeric status as
// "code".
FileOutcome error_outcome(const std::string& file, int status, const zandrel_header& h,
                          const Settings& settings, const std::string& prefix = "",
                          const char* detail = "") {
    FileOutcome out;
    out.verdict = trouble;
    out.bytes = h.file_size;
    const std::string message = error_message(status, h, detail);
    if (settings.json) {
        out.output = json_for(file, settings)
                         .text("status", "error")
                         .text("error", message)
                         .signed_number("code", status)
                         .line();
    } else {
        out.output = prefix + name_of(file, settings) + ": error: " + message + "\n";
    }
    return out;
}

// The counts and bounds of a header or of a recount, as one JSON object.
JsonObject counts_json(const zandrel_header& h, const CountsSide& side) {
    JsonObject out;
    for (const CountField& f : count_fields()) {
        if (const std::optional<Value> v = count_value(f, h, side)) {
            put_json(out, f.key, *v);
        }
    }
    return out;
}

// What a plan compares: the header's side and the recount's, with the GPS time ranges of a LAS
// 1.5 file.
struct Sides {
    zandrel_gps_range header_gps{};
    zandrel_gps_range records_gps{};
    // Member order matters: header_gps and records_gps are initialized before gps fills them, and
    // gps is set before header and records read it. Reordering the declarations would make the
    // initializers read members that are not yet set.
    bool gps = false;
    CountsSide header;
    CountsSide records;

    // gps is true only when zandrel_plan_gps_range returns exactly 1; otherwise both sides get a
    // null GPS pointer.
    explicit Sides(const zandrel_plan& plan)
        : gps(zandrel_plan_gps_range(&plan, &header_gps, &records_gps) == 1),
          header{plan.header.counts, gps ? &header_gps : nullptr}, records{plan.records,
                                                                           gps ? &records_gps
                                                                               : nullptr} {}
    // header and records point into this object's own header_gps and records_gps, so a copy would
    // keep pointing at the original's members.
    Sides(const Sides&) = delete;
    Sides& operator=(const Sides&) = delete;
};

// "point_count 1065 -> 1064, min_x 470692.447538 -> 470692.44"
std::string differences_text(const zandrel_header& h, const Sides& sides, unsigned differences) {
    std::string out;
    for (const CountField& f : count_fields()) {
        if (differences & f.bit) {
            const std::optional<Value> old_value = count_value(f, h, sides.header);
            const std::optional<Value> new_value = count_value(f, h, sides.records);
            out += (out.empty() ? "" : ", ") + std::string(f.key);
            if (old_value && new_value) {
                out += " " + text_of(*old_value, false) + " -> " + text_of(*new_value, false);
            }
        }
    }
    return out;
}

// Empty when fragment_bytes is 0; for 12 it gives " (trailing fragment of 12 bytes, not counted)".
std::string fragment_text(const zandrel_header& h) {
    return h.fragment_bytes ? " (trailing fragment of " + std::to_string(h.fragment_bytes) +
                                  " bytes, not counted)"
                            : "";
}

// The line that verify and rebuild print for a file they could read: `state` in JSON, `said`
// ("differs", "would update", ...) in text.
std::string comparison(const std::string& file, const Settings& settings, const char* state,
                       const char* said, const zandrel_plan& plan) {
    const zandrel_header& h = plan.header;
    const unsigned differences = plan.differences;
    // Building Sides asks the library for the plan's GPS ranges once; the pointers it holds stay
    // valid until the function returns.
    const Sides sides(plan);
    if (!settings.json) {
        std::string line = name_of(file, settings) + ": " + said;
        if (differences != 0) {
            line += ": " + differences_text(h, sides, differences);
        }
        return line + fragment_text(h) + "\n";
    }
    std::vector<std::string_view> names;
    for (const CountField& f : count_fields()) {
        if (differences & f.bit) {
            names.push_back(f.key);
        }
    }
    JsonObject out = json_for(file, settings);
    out.text("status", state)
        .object("header", counts_json(h, sides.header))
        .object("records", counts_json(h, sides.records))
        .texts("differences", names);
    if (h.fragment_bytes) {
        out.number("fragment_bytes", h.fragment_bytes);
    }
    return out.line();
}

// Uses the same field list as info_text, but with header_value's last argument false where the
// text form passes true. description_json then appends the rest of the description to the same
// object.
std::string info_json(const std::string& file, const Settings& settings,
                      const zandrel_description& d) {
    const zandrel_header& h = *zandrel_description_header(&d);
    const zandrel_las15* las15 = zandrel_description_las15(&d);
    JsonObject out = json_for(file, settings);
    out.text("status", "ok");
    for (const HeaderField& f : header_fields()) {
        if (const std::optional<Value> v = header_value(f, h, las15, false)) {
            put_json(out, f.key, *v);
        }
    }
    description_json(out, d, settings);
    return out.line();
}

// Each label is indented two spaces and resized to 24 characters, so "  point count" gets 11
// spaces of padding. A label longer than 22 characters is cut, because resize also truncates.
std::string info_text(const std::string& file, const Settings& settings,
                      const zandrel_description& d) {
    const zandrel_header& h = *zandrel_description_header(&d);
    const zandrel_las15* las15 = zandrel_description_las15(&d);
    std::string out = name_of(file, settings) + "\n";
    for (const HeaderField& f : header_fields()) {
        if (const std::optional<Value> v = header_value(f, h, las15, true)) {
            std::string line = "  " + std::string(f.label);
            line.resize(24, ' ');
            out += line + text_of(*v, settings.escape) + "\n";
        }
    }
    return out + description_text(d, settings);
}

// A description, freed with the scope.
struct Description {
    zandrel_description* d = nullptr;
    ~Description() { zandrel_description_free(d); }
};

} // namespace

FileOutcome info_file(const std::string& file, std::size_t index, const Settings& settings) {
    // In text mode every file but the first (index 0) is preceded by a blank line; JSON lines
    // never are.
    const std::string separator = index > 0 && !settings.json ? "\n" : "";
    Description described;
    const int status = zandrel_describe(file.c_str(), &described.d);
    if (status != ZANDREL_OK) {
        // Used when the failed describe left no header, so the error reports 0 bytes and no header
        // fields.
        const zandrel_header none{};
        const zandrel_header* h = zandrel_description_header(described.d);
        return error_outcome(file, status, h != nullptr ? *h : none, settings, separator);
    }
    const zandrel_description& d = *described.d;
    FileOutcome out;
    out.bytes = zandrel_description_header(&d)->file_size;
    out.output =
        settings.json ? info_json(file, settings, d) : separator + info_text(file, settings, d);
    return out;
}

namespace {

// The plan of a file: its recount and comparison, compressed records on `settings.threads`.
int plan_file(const std::string& file, const Settings& settings, zandrel_plan& plan) {
    const unsigned flags =
        (settings.exact ? ZANDREL_EXACT : 0u) | (settings.dry_run ? ZANDREL_DRY_RUN : 0u);
    return zandrel_plan_rebuild(file.c_str(), flags, settings.threads, &plan);
}

// A LAZ file whose header holds a point count that its fixed chunks cannot hold: a difference
// whose true value the data does not tell.
FileOutcome count_misfit(const std::string& file, const Settings& settings,
                         const zandrel_plan& plan) {
    const zandrel_header& h = plan.header;
    const std::string said = "point_count " + std::to_string(h.counts.point_count) +
                             " does not fit the compressed chunks (" + plan.detail + ")";
    FileOutcome out;
    out.bytes = h.file_size;
    out.verdict = Verdict::differs;
    if (!settings.json) {
        out.output = name_of(file, settings) + ": differs: " + said + "\n";
        return out;
    }
    const std::string_view names[] = {"point_count"};
    JsonObject json = json_for(file, settings);
    // The temporary Sides lives until the end of this whole chained expression, so its GPS
    // pointers stay valid while counts_json reads them.
    json.text("status", "differs")
        .object("header", counts_json(h, Sides(plan).header))
        .null("records")
        .texts("differences", names)
        .text("detail", said)
        .number("count_low", plan.count_low)
        .number("count_high", plan.count_high);
    out.output = json.line();
    return out;
}

} // namespace

FileOutcome verify_file(const std::string& file, std::size_t, const Settings& settings) {
    zandrel_plan plan;
    const int status = plan_file(file, settings, plan);
    // Checked before the general error branch; otherwise a count misfit would be reported as an
    // error with the trouble verdict.
    if (status == ZANDREL_E_LAZ_COUNT) {
        return count_misfit(file, settings, plan);
    }
    if (status != ZANDREL_OK) {
        return error_outcome(file, status, plan.header, settings, "", plan.detail);
    }
    const zandrel_header& h = plan.header;
    FileOutcome out;
    out.bytes = h.file_size;
    out.verdict = plan.differences ? Verdict::differs : fine;
    // For verify the JSON state and the text word are the same: "differs" or "ok".
    const char* said = plan.differences ? "differs" : "ok";
    out.output = comparison(file, settings, said, said, plan);
    return out;
}

FileOutcome rebuild_file(const std::string& file, std::size_t, const Settings& settings) {
    // The recount and the decision here, through a read-only open, on any thread; the write in
    // the commit, in the order of the files, one at a time. A count that the compressed chunks
    // cannot hold is refused rather than guessed.
    auto plan = std::make_shared<zandrel_plan>();
    // A plan that reports ZANDREL_E_CHANGED is not an error here; the commit handles it by
    // planning again. The plan is shared because the commit closure keeps it after this function
    // returns.
    const int planned = plan_file(file, settings, *plan);
    if (planned != ZANDREL_OK && planned != ZANDREL_E_CHANGED) {
        return error_outcome(file, planned, plan->header, settings, "", plan->detail);
    }
    FileOutcome out;
    out.bytes = plan->header.file_size;
    out.commit = [file, settings, plan, planned](FileOutcome& self) {
        // When planning already saw a change, the apply is skipped and the status goes straight to
        // the replan branch below.
        int status = planned == ZANDREL_OK ? zandrel_apply(file.c_str(), plan.get()) : planned;
        if (status == ZANDREL_E_CHANGED) {
            // Changed while or since it was planned, as when a file is named twice, or by two
            // links, and the first was just rewritten: planned again, once, now that no other
            // write of this run can come between.
            status = plan_file(file, settings, *plan);
            if (status == ZANDREL_OK) {
                status = zandrel_apply(file.c_str(), plan.get());
            }
        }
        const zandrel_header& h = plan->header;
        if (status != ZANDREL_OK) {
            // Replaces the whole outcome, so the byte count comes from the header of the last
            // plan.
            self = error_outcome(file, status, h, settings, "", plan->detail);
            return;
        }
        // Example: written false and a point_count difference give would true, state
        // "would_update" and verdict differs. A written plan gives "updated" and fine; no write
        // and no difference give "unchanged".
        const bool would = !plan->written && plan->differences;
        self.verdict = would ? Verdict::differs : fine;
        const char* state = plan->written ? "updated" : would ? "would_update" : "unchanged";
        const char* said = plan->written ? "updated" : would ? "would update" : "unchanged";
        self.output = comparison(file, settings, state, said, *plan);
    };
    return out;
}

// Reports a failure known only by a message, with no library status: it carries no "code" and
// leaves bytes at their default.
FileOutcome failed_outcome(const std::string& file, const std::string& what,
                           const Settings& settings) {
    FileOutcome out;
    out.verdict = trouble;
    if (settings.json) {
        out.output = json_for(file, settings).text("status", "error").text("error", what).line();
    } else {
        out.output = name_of(file, settings) + ": error: " + what + "\n";
    }
    return out;
}

} // namespace zandrel

namespace zandrel {

// A linear scan over the library's rule table, comparing the id's text with each rule's id.
bool rule_known(const std::string& id) {
    uint32_t count = 0;
    const zandrel_rule* rules = zandrel_rules(&count);
    for (uint32_t i = 0; i < count; ++i) {
        if (id == rules[i].id) {
            return true;
        }
    }
    return false;
}

namespace {

// Declared here because check_file uses them. They are defined in the later unnamed-namespace
// block, which is the same namespace within this file.
std::string stats_json(const zandrel_stats_report& r);
std::string stats_text(const zandrel_stats_report& r);

// In check_file this stays null when the zandrel_check path runs, since that call is never given
// its address.
struct StatsReport {
    zandrel_stats_report* r = nullptr;
    ~StatsReport() { zandrel_stats_free(r); }
};

// A report, freed with the scope.
struct CheckReport {
    zandrel_check_report* r = nullptr;
    ~CheckReport() { zandrel_check_free(r); }
};

// Returns null for an id not in the table; finding_text then falls back to the unit "file".
const zandrel_rule* rule_info(const char* id) {
    uint32_t count = 0;
    const zandrel_rule* rules = zandrel_rules(&count);
    for (uint32_t i = 0; i < count; ++i) {
        if (std::string_view(id) == rules[i].id) {
            return &rules[i];
        }
    }
    return nullptr;
}

// "P03 4 points (first: point 17) return number above number of returns", or for a rule that
// counts no points "C06 entry 2-0-1-1: invalid key (3 entries)".
std::string finding_text(const zandrel_finding& f, const Settings& settings) {
    const zandrel_rule* rule = rule_info(f.id);
    const std::string unit = rule != nullptr ? rule->unit : "file";
    const std::string message = shown_text(f.message, settings.escape);
    std::string out = std::string(f.id) + " ";
    if (unit == "point" || unit == "pulse") {
        out += std::to_string(f.count) + " " + unit + (f.count == 1 ? "" : "s");
        if (f.first_point != UINT64_MAX) {
            out += " (first: point " + std::to_string(f.first_point) + ")";
        }
        return out + " " + message;
    }
    out += message;
    if (f.count > 1) {
        const std::string plural = unit == "entry" ? "entries" : unit + "s";
        out += " (" + std::to_string(f.count) + " " + plural + ")";
    }
    return out;
}

// Joins the parts with "; " in between; no parts give an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

} // namespace

FileOutcome check_file(const std::string& file, std::size_t, const Settings& settings) {
    // These pointers point into settings.ignore, which outlives the call that reads them.
    std::vector<const char*> ignore;
    for (const std::string& id : settings.ignore) {
        ignore.push_back(id.c_str());
    }
    const unsigned flags =
        (settings.quick ? ZANDREL_CHECK_QUICK : 0u) | (settings.lbs ? ZANDREL_CHECK_LBS : 0u);
    CheckReport checked;
    StatsReport stats;
    const int status =
        settings.stats
            ? zandrel_check_stats(file.c_str(), flags,
                                  settings.withheld ? ZANDREL_STATS_WITHHELD : 0u, settings.threads,
                                  ignore.data(), static_cast<uint32_t>(ignore.size()),
                                  settings.cell, &checked.r, &stats.r)
            : zandrel_check(file.c_str(), flags, settings.threads, ignore.data(),
                            static_cast<uint32_t>(ignore.size()), &checked.r);
    // The statistics of the same pass, when asked for and the records could be read.
    const zandrel_stats_report* figures =
        stats.r != nullptr && stats.r->status == ZANDREL_OK ? stats.r : nullptr;
    // A report may exist even when the status is not OK; only a missing report gives an error with
    // an empty header.
    if (checked.r == nullptr) {
        const zandrel_header none{};
        return error_outcome(file, status, none, settings);
    }
    const zandrel_check_report& r = *checked.r;
    FileOutcome out;
    out.bytes = r.header.file_size;
    // Errors always fail the check; with strict, any warning fails it too. A non-OK status
    // outranks both, giving state "error" and verdict trouble.
    const bool fails = r.errors > 0 || (settings.strict && r.warnings > 0);
    const char* state = status != ZANDREL_OK ? "error" : fails ? "fails" : "ok";
    out.verdict = status != ZANDREL_OK ? trouble : fails ? differs : fine;
    const std::string why =
        status != ZANDREL_OK ? error_message(status, r.header, r.detail) : std::string();
    if (settings.json) {
        // "las" is always listed; copc and lbs are added by their bits in r.profiles.
        std::vector<std::string_view> profiles{"las"};
        if (r.profiles & ZANDREL_PROFILE_COPC) {
            profiles.push_back("copc");
        }
        if (r.profiles & ZANDREL_PROFILE_LBS) {
            profiles.push_back("lbs");
        }
        // Built as raw JSON text: each finding is its own closed object, with a comma before every
        // one after the first.
        std::string rules = "[";
        for (uint32_t i = 0; i < r.finding_count; ++i) {
            const zandrel_finding& f = r.findings[i];
            JsonObject one(settings.escape);
            one.text("id", f.id)
                .text("severity", f.severity == ZANDREL_SEVERITY_ERROR ? "error" : "warning")
                .number("count", f.count);
            if (f.first_point != UINT64_MAX) {
                one.number("first_point", f.first_point);
            }
            one.text("message", f.message);
            rules += (i > 0 ? "," : "") + one.close();
        }
        rules += "]";
        JsonObject json = json_for(file, settings);
        json.text("status", state);
        if (status != ZANDREL_OK) {
            json.text("error", why);
        }
        json.texts("profiles", profiles);
        if (r.quick) {
            json.boolean("quick", true);
        }
        json.raw("rules", rules)
            .number("errors", uint64_t{r.errors})
            .number("warnings", uint64_t{r.warnings});
        // The "stats" key appears only when statistics were asked for; it is null when that pass
        // gave no usable report.
        if (settings.stats) {
            if (figures != nullptr) {
                json.raw("stats", stats_json(*figures));
            } else {
                json.null("stats");
            }
        }
        out.output = json.line();
        return out;
    }
    // The quick note goes on both the error line and the normal line.
    const std::string quick = r.quick ? " (quick: points not read)" : "";
    if (status != ZANDREL_OK) {
        out.output = name_of(file, settings) + ": error: " + why + quick + "\n";
        return out;
    }
    std::vector<std::string> errors, warnings;
    for (uint32_t i = 0; i < r.finding_count; ++i) {
        const zandrel_finding& f = r.findings[i];
        // Under strict every finding is listed with the errors, so the warnings part never
        // appears.
        const bool error = f.severity == ZANDREL_SEVERITY_ERROR || settings.strict;
        (error ? errors : warnings).push_back(finding_text(f, settings));
    }
    std::string line = name_of(file, settings) + ": " + state;
    if (!errors.empty()) {
        line += ": " + joined(errors);
    }
    if (!warnings.empty()) {
        line += " (warnings: " + joined(warnings) + ")";
    }
    // The statistics block follows only when figures exist, so a failed stats pass adds nothing in
    // text mode.
    out.output = line + quick + "\n" + (figures != nullptr ? stats_text(*figures) : "");
    return out;
}

} // namespace zandrel

namespace zandrel {

namespace {

// Any other value, including ZANDREL_UNIT_UNKNOWN, gives "unknown".
const char* unit_name(int unit) {
    switch (unit) {
    case ZANDREL_UNIT_METRE:
        return "metre";
    case ZANDREL_UNIT_FOOT:
        return "foot";
    case ZANDREL_UNIT_US_FOOT:
        return "US survey foot";
    case ZANDREL_UNIT_DEGREE:
        return "degree";
    default:
        return "unknown";
    }
}

// The offset case returns a pointer into room, so room must outlive every use of the result. Both
// callers declare it in the same scope as that use. A time_offset of 5 gives "offset:5".
const char* encoding_name(const zandrel_stats_report& r, std::string& room) {
    switch (r.gps_encoding) {
    case ZANDREL_GPS_WEEK:
        return "week";
    case ZANDREL_GPS_ADJUSTED_STANDARD:
        return "adjusted_standard";
    case ZANDREL_GPS_OFFSET:
        room = "offset:" + std::to_string(r.time_offset);
        return room.c_str();
    default:
        return "invalid";
    }
}

// A number with `decimals` decimals.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A column of `width` characters, right-aligned.
std::string right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string range_json(double lo, double hi) {
    return "[" + shortest(lo) + "," + shortest(hi) + "]";
}

// A comma goes before every value but the first; out.size() > 1 tells this because out starts as
// "[". For example, {3, 1, 250} gives "[3,1,250]".
std::string integers(std::initializer_list<uint64_t> values) {
    std::string out = "[";
    for (uint64_t v : values) {
        out += (out.size() > 1 ? "," : "") + std::to_string(v);
    }
    return out + "]";
}

// A double in JSON: shortest, null when not finite.
std::string json_double(double v) {
    return std::isfinite(v) ? shortest(v) : "null";
}

std::string stats_json(const zandrel_stats_report& r) {
    JsonObject out;
    out.number("points", r.points);
    // Only classes with a nonzero count are keyed, by their value as text. For example, classes 2
    // and 6 give {"2":{...},"6":{...}}.
    std::string classes = "{";
    for (unsigned v = 0; v < 256; ++v) {
        const zandrel_class_count& c = r.classes[v];
        if (c.count == 0) {
            continue;
        }
        JsonObject one;
        one.number("count", c.count)
            .number("synthetic", c.synthetic)
            .number("keypoint", c.keypoint)
            .number("withheld", c.withheld)
            .number("overlap", c.overlap);
        classes += (classes.size() > 1 ? ",\"" : "\"") + std::to_string(v) + "\":" + one.close();
    }
    out.raw("classification", classes + "}");
    JsonObject flags;
    flags.number("synthetic", r.flags.synthetic)
        .number("keypoint", r.flags.keypoint)
        .number("withheld", r.flags.withheld)
        .number("overlap", r.flags.overlap);
    out.object("flags", std::move(flags));
    // One [return, of, count] triple per nonzero cell of the 16 by 16 matrix, in row order.
    std::string returns = "[";
    for (unsigned ret = 0; ret < 16; ++ret) {
        for (unsigned of = 0; of < 16; ++of) {
            if (r.returns[ret][of] != 0) {
                returns +=
                    (returns.size() > 1 ? "," : "") + integers({ret, of, r.returns[ret][of]});
            }
        }
    }
    out.raw("returns", returns + "]");
    // by_return always has 15 entries, whatever the point count.
    out.numbers("by_return", std::span<const uint64_t>(r.by_return, 15));
    const bool any = r.points > 0;
    // With no points, the min and max fields hold no data, so their keys are written as null.
    const auto pair = [&](std::string_view key, std::string json) {
        if (any) {
            out.raw(key, json);
        } else {
            out.null(key);
        }
    };
    pair("intensity", integers({r.intensity_min, r.intensity_max}));
    pair("scan_angle_deg", range_json(r.scan_angle_min, r.scan_angle_max));
    pair("user_data", integers({r.user_data_min, r.user_data_max}));
    pair("point_source_id",
         integers({r.point_source_min, r.point_source_max, r.point_source_distinct}));
    if (r.has_channels) {
        out.numbers("scanner_channel", std::span<const uint64_t>(r.scanner_channel, 4));
    }
    // rgb appears only for formats with colour, and is still null when there are no points.
    if (r.has_rgb) {
        pair("rgb", "{\"min\":" + integers({r.rgb_min[0], r.rgb_min[1], r.rgb_min[2]}) +
                        ",\"max\":" + integers({r.rgb_max[0], r.rgb_max[1], r.rgb_max[2]}) + "}");
    }
    pair("bounds", "{\"min\":[" + json_double(r.min[0]) + "," + json_double(r.min[1]) + "," +
                       json_double(r.min[2]) + "],\"max\":[" + json_double(r.max[0]) + "," +
                       json_double(r.max[1]) + "," + json_double(r.max[2]) + "]}");
    if (r.has_gps) {
        std::string room;
        JsonObject gps;
        gps.text("encoding", encoding_name(r, room));
        const auto time = [&](std::string_view key, bool has, double v) {
            if (has) {
                gps.number(key, v);
            } else {
                gps.null(key);
            }
        };
        // min and max are null when no finite time was seen; the nonzero pair is null when every
        // time was 0.
        time("min", r.gps_any, r.gps_min);
        time("max", r.gps_any, r.gps_max);
        time("min_nonzero", r.gps_nonzero_any, r.gps_min_nonzero);
        time("max_nonzero", r.gps_nonzero_any, r.gps_max_nonzero);
        const bool standard =
            r.gps_encoding == ZANDREL_GPS_ADJUSTED_STANDARD || r.gps_encoding == ZANDREL_GPS_OFFSET;
        // UTC text is given only for adjusted-standard and offset encodings. An empty text becomes
        // null.
        if (standard) {
            for (const auto& [key, text] :
                 {std::pair{"utc_min", r.gps_min_text}, std::pair{"utc_max", r.gps_max_text}}) {
                if (text[0] != '\0') {
                    gps.text(key, text);
                } else {
                    gps.null(key);
                }
            }
        }
        out.object("gps_time", std::move(gps));
    }
    if (r.has_density) {
        JsonObject d;
        d.number("cell", r.cell);
        if (r.coarsened) {
            d.number("cell_requested", r.cell_requested);
        }
        d.text("unit", unit_name(r.unit))
            .number("cells", r.cells)
            .number("points_per_cell_mean", r.points_per_cell_mean)
            .number("points_per_cell_median", r.points_per_cell_median)
            .number("all_returns", r.density_all)
            .number("first_returns", r.density_first);
        out.object("density", std::move(d));
    } else {
        // density is always present in the object, as null when the report has none.
        out.null("density");
    }
    return out.close();
}

// The figures as a block of text lines, each indented by two spaces.
std::string stats_text(const zandrel_stats_report& r) {
    std::string out;
    const unsigned format = r.point_format;
    const auto line = [&](const std::string& label, const std::string& value) {
        out += "  " + left(label, 20) + value + "\n";
    };
    const double total = static_cast<double>(r.points);
    // The overlap column appears only for point formats 6 and above, in the header and in every
    // row.
    out += "  " + left("class", 32) + right("points", 12) + right("%", 8) + right("synthetic", 11) +
           right("key-point", 11) + right("withheld", 10) +
           (format >= 6 ? right("overlap", 9) : "") + "\n";
    const auto row = [&](const std::string& name, const zandrel_class_count& c, bool percent) {
        out += "  " + left(name, 32) + right(std::to_string(c.count), 12) +
               right(percent ? fixed(total > 0 ? 100.0 * c.count / total : 0.0, 2) : "", 8) +
               right(std::to_string(c.synthetic), 11) + right(std::to_string(c.keypoint), 11) +
               right(std::to_string(c.withheld), 10) +
               (format >= 6 ? right(std::to_string(c.overlap), 9) : "") + "\n";
    };
    for (unsigned v = 0; v < 256; ++v) {
        if (r.classes[v].count != 0) {
            // The class value is right-aligned in 3 characters, followed by the name
            // zandrel_class_name gives for this format.
            row(right(std::to_string(v), 3) + " " + zandrel_class_name(format, v), r.classes[v],
                true);
        }
    }
    // The totals row takes r.flags, which has the same class-count type, so its count is the
    // overall total.
    row("all", r.flags, true);
    // The return matrix: rows of return numbers, columns of numbers of returns, those present.
    bool rows[16] = {}, cols[16] = {};
    for (unsigned a = 0; a < 16; ++a) {
        for (unsigned b = 0; b < 16; ++b) {
            if (r.returns[a][b] != 0) {
                rows[a] = cols[b] = true;
            }
        }
    }
    // The matrix and the value ranges are printed only when there are points; otherwise output
    // continues with GPS time.
    if (r.points > 0) {
        std::string head = "  " + left("returns", 20);
        for (unsigned b = 0; b < 16; ++b) {
            if (cols[b]) {
                head += right("of " + std::to_string(b), 10);
            }
        }
        out += head + "\n";
        for (unsigned a = 0; a < 16; ++a) {
            if (!rows[a]) {
                continue;
            }
            std::string text = "  " + left("  return " + std::to_string(a), 20);
            for (unsigned b = 0; b < 16; ++b) {
                if (cols[b]) {
                    text += right(std::to_string(r.returns[a][b]), 10);
                }
            }
            out += text + "\n";
        }
        line("intensity",
             std::to_string(r.intensity_min) + " to " + std::to_string(r.intensity_max));
        line("scan angle",
             shortest(r.scan_angle_min) + " to " + shortest(r.scan_angle_max) + " degrees");
        line("user data",
             std::to_string(r.user_data_min) + " to " + std::to_string(r.user_data_max));
        line("point source id", std::to_string(r.point_source_min) + " to " +
                                    std::to_string(r.point_source_max) + " (" +
                                    std::to_string(r.point_source_distinct) + " distinct)");
        if (r.has_channels) {
            std::string text;
            for (unsigned c = 0; c < 4; ++c) {
                text += (c ? ", " : "") + std::to_string(c) + ": " +
                        std::to_string(r.scanner_channel[c]);
            }
            line("scanner channel", text);
        }
        if (r.has_rgb) {
            line("rgb", std::to_string(r.rgb_min[0]) + " " + std::to_string(r.rgb_min[1]) + " " +
                            std::to_string(r.rgb_min[2]) + " to " + std::to_string(r.rgb_max[0]) +
                            " " + std::to_string(r.rgb_max[1]) + " " +
                            std::to_string(r.rgb_max[2]));
        }
        const char* axis[3] = {"x", "y", "z"};
        for (std::size_t a = 0; a < 3; ++a) {
            // The first axis is labelled "bounds x" and the next two are padded to line up under
            // it.
            line(std::string(a == 0 ? "bounds " : "       ") + axis[a],
                 shortest(r.min[a]) + " to " + shortest(r.max[a]));
        }
    }
    if (r.has_gps) {
        std::string room;
        const std::string encoding = encoding_name(r, room);
        if (!r.gps_any) {
            line("gps time", "none finite (" + encoding + ")");
        } else {
            line("gps time",
                 shortest(r.gps_min) + " to " + shortest(r.gps_max) + " (" + encoding + ")");
            // "not 0" is printed only when zero times widened the range; if every time is 0, that
            // is said instead.
            if (!r.gps_nonzero_any) {
                line("", "every time is 0");
            } else if (r.gps_min_nonzero != r.gps_min || r.gps_max_nonzero != r.gps_max) {
                line("  not 0", shortest(r.gps_min_nonzero) + " to " + shortest(r.gps_max_nonzero));
            }
            // The week or UTC text is printed only when nonzero times exist and both texts are
            // nonempty.
            if (r.gps_nonzero_any && r.gps_min_text[0] != '\0' && r.gps_max_text[0] != '\0') {
                line(r.gps_encoding == ZANDREL_GPS_WEEK ? "  week time" : "  UTC",
                     std::string(r.gps_min_text) + " to " + r.gps_max_text);
            }
        }
    }
    const std::string unit = unit_name(r.unit);
    if (r.has_density) {
        // The area reads "square metre", "square foot" and so on, or "square unit" when the unit
        // is unknown.
        const std::string area = r.unit == ZANDREL_UNIT_UNKNOWN ? "square unit" : "square " + unit;
        std::string cell = "cell " + shortest(r.cell) + " " +
                           (r.unit == ZANDREL_UNIT_UNKNOWN ? "(unit unknown)" : unit);
        if (r.coarsened) {
            cell += ", coarsened from " + shortest(r.cell_requested) +
                    ": the finer grid would pass its memory";
        }
        line("density", cell);
        line("", std::to_string(r.density_points) + " points in " + std::to_string(r.cells) +
                     " cells: " + fixed(r.points_per_cell_mean, 2) + " a cell (median " +
                     shortest(r.points_per_cell_median) + ")");
        line("", fixed(r.density_all, 3) + " points, " + fixed(r.density_first, 3) +
                     " first returns a " + area);
    } else if (r.points > 0) {
        line("density", r.cell == 0.0 ? "none: no grid of whole cells fits the extent"
                                      : "none: no point counts (all withheld, or coordinates "
                                        "that do not scale)");
    }
    return out;
}

} // namespace

FileOutcome stats_file(const std::string& file, std::size_t, const Settings& settings) {
    StatsReport stats;
    const unsigned flags = settings.withheld ? ZANDREL_STATS_WITHHELD : 0u;
    const int status =
        zandrel_stats(file.c_str(), flags, settings.threads, settings.cell, &stats.r);
    // No report at all gives an error with an empty header. A report with a failing status gives
    // one with its header and detail.
    if (stats.r == nullptr) {
        const zandrel_header none{};
        return error_outcome(file, status, none, settings);
    }
    const zandrel_stats_report& r = *stats.r;
    if (status != ZANDREL_OK) {
        return error_outcome(file, status, r.header, settings, "", r.detail);
    }
    FileOutcome out;
    out.bytes = r.header.file_size;
    if (settings.json) {
        std::string body = stats_json(r);
        JsonObject json = json_for(file, settings);
        json.text("status", "ok");
        // Splices two objects into one. head's closing brace is removed and body's opening brace
        // is dropped, so {"file":"a.las","status":"ok"} and {"points":3,...} become
        // {"file":"a.las","status":"ok","points":3,...}. This relies on close() ending with "}"
        // and stats_json starting with "{".
        std::string head = json.close();
        head.pop_back(); // the closing brace
        out.output = head + "," + body.substr(1) + "\n";
        return out;
    }
    // For example: "a.las: 1065 points, LAS 1.4 point format 6 (compressed)", followed by the
    // indented block from stats_text.
    out.output = name_of(file, settings) + ": " + std::to_string(r.points) + " points, LAS " +
                 std::to_string(r.header.version_major) + "." +
                 std::to_string(r.header.version_minor) + " point format " +
                 std::to_string(r.point_format) + (r.compressed ? " (compressed)" : "") + "\n" +
                 stats_text(r);
    return out;
}

} // namespace zandrel
