#include "commands.hpp"

#include "description.hpp"
#include "fields.hpp"
#include "json.hpp"
#include "messages.hpp"

#include <Zandrel_LiDAR.h>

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

std::string name_of(const std::string& file, const Settings& settings) {
    return shown_text(file, settings.escape);
}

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
    bool gps = false;
    CountsSide header;
    CountsSide records;

    explicit Sides(const zandrel_plan& plan)
        : gps(zandrel_plan_gps_range(&plan, &header_gps, &records_gps) == 1),
          header{plan.header.counts, gps ? &header_gps : nullptr}, records{plan.records,
                                                                           gps ? &records_gps
                                                                               : nullptr} {}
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
    const std::string separator = index > 0 && !settings.json ? "\n" : "";
    Description described;
    const int status = zandrel_describe(file.c_str(), &described.d);
    if (status != ZANDREL_OK) {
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
    const char* said = plan.differences ? "differs" : "ok";
    out.output = comparison(file, settings, said, said, plan);
    return out;
}

FileOutcome rebuild_file(const std::string& file, std::size_t, const Settings& settings) {
    // The recount and the decision here, through a read-only open, on any thread; the write in
    // the commit, in the order of the files, one at a time. A count that the compressed chunks
    // cannot hold is refused rather than guessed.
    auto plan = std::make_shared<zandrel_plan>();
    const int planned = plan_file(file, settings, *plan);
    if (planned != ZANDREL_OK && planned != ZANDREL_E_CHANGED) {
        return error_outcome(file, planned, plan->header, settings, "", plan->detail);
    }
    FileOutcome out;
    out.bytes = plan->header.file_size;
    out.commit = [file, settings, plan, planned](FileOutcome& self) {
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
            self = error_outcome(file, status, h, settings, "", plan->detail);
            return;
        }
        const bool would = !plan->written && plan->differences;
        self.verdict = would ? Verdict::differs : fine;
        const char* state = plan->written ? "updated" : would ? "would_update" : "unchanged";
        const char* said = plan->written ? "updated" : would ? "would update" : "unchanged";
        self.output = comparison(file, settings, state, said, *plan);
    };
    return out;
}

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

// A report, freed with the scope.
struct CheckReport {
    zandrel_check_report* r = nullptr;
    ~CheckReport() { zandrel_check_free(r); }
};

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

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

} // namespace

FileOutcome check_file(const std::string& file, std::size_t, const Settings& settings) {
    std::vector<const char*> ignore;
    for (const std::string& id : settings.ignore) {
        ignore.push_back(id.c_str());
    }
    const unsigned flags =
        (settings.quick ? ZANDREL_CHECK_QUICK : 0u) | (settings.lbs ? ZANDREL_CHECK_LBS : 0u);
    CheckReport checked;
    const int status = zandrel_check(file.c_str(), flags, settings.threads, ignore.data(),
                                     static_cast<uint32_t>(ignore.size()), &checked.r);
    if (checked.r == nullptr) {
        const zandrel_header none{};
        return error_outcome(file, status, none, settings);
    }
    const zandrel_check_report& r = *checked.r;
    FileOutcome out;
    out.bytes = r.header.file_size;
    const bool fails = r.errors > 0 || (settings.strict && r.warnings > 0);
    const char* state = status != ZANDREL_OK ? "error" : fails ? "fails" : "ok";
    out.verdict = status != ZANDREL_OK ? trouble : fails ? differs : fine;
    const std::string why =
        status != ZANDREL_OK ? error_message(status, r.header, r.detail) : std::string();
    if (settings.json) {
        std::vector<std::string_view> profiles{"las"};
        if (r.profiles & ZANDREL_PROFILE_COPC) {
            profiles.push_back("copc");
        }
        if (r.profiles & ZANDREL_PROFILE_LBS) {
            profiles.push_back("lbs");
        }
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
        out.output = json.line();
        return out;
    }
    const std::string quick = r.quick ? " (quick: points not read)" : "";
    if (status != ZANDREL_OK) {
        out.output = name_of(file, settings) + ": error: " + why + quick + "\n";
        return out;
    }
    std::vector<std::string> errors, warnings;
    for (uint32_t i = 0; i < r.finding_count; ++i) {
        const zandrel_finding& f = r.findings[i];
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
    out.output = line + quick + "\n";
    return out;
}

} // namespace zandrel
