// The HTML page of `zandrel report`: one self-contained HTML5 file (its style, its pictures as
// inline SVG and a little script inside it; no URL that leaves the page), readable without the
// script. Every text that comes from a file goes through html_text.
#include "fields.hpp"
#include "report.hpp"

#include <Zandrel_LiDAR.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

namespace zandrel {

namespace {

// --- Text ------------------------------------------------------------------------------------

// The code point of the UTF-8 sequence at `s[i]` and its length, or length 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF are not).
std::pair<uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    // The lambda reads bytes as unsigned so that the mask tests below see 0x80 to 0xFF as large
    // values, not as negative chars. The caller must pass i < s.size(), because `s[i]` is read
    // before any length check.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    // The lead byte fixes the length n, the bits it carries into cp, and `least`, the smallest
    // code point that needs n bytes. A value under `least` is an overlong form. For example, C0 80
    // decodes to 0, which is below 0x80, so it is rejected.
    std::size_t n = 0;
    uint32_t cp = 0, least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1Fu, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0Fu, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07u, least = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte from F8 to FF cannot start a sequence.
        return {0, 0};
    }
    // A sequence cut off by the end of the text is not well-formed either.
    if (s.size() - i < n) {
        return {0, 0};
    }
    // Each following byte must be 10xxxxxx and adds six bits. For example, E2 9C 93 goes 0x2, then
    // 0x9C, then 0x2713, which is the check mark used by kLooks.
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return {0, 0};
        }
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // This rejects overlong forms, values past the last code point, and the UTF-16 surrogate
    // range. Four-byte leads F5 to F7 are caught here because their values pass 0x10FFFF.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {0, 0};
    }
    return {cp, n};
}

// Writes `prefix`, then exactly `digits` upper-case hex digits, most significant first. Bits above
// those digits are dropped. For example, value 0x1B with 2 digits gives "1B", and 0x1FFFE with 6
// gives "01FFFE".
void put_hex(std::string& out, const char* prefix, uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += prefix;
    for (int k = digits - 1; k >= 0; --k) {
        out += kHex[(value >> (4 * k)) & 0xF];
    }
}

// Puts a comma before every group of three digits counted from the right. For 1234567 (seven
// digits), i = 1 leaves 6 digits, a multiple of 3, and i = 4 leaves 3, so the result is
// "1,234,567". Numbers under 1000 get no comma.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// A coordinate of the map, to a hundredth of a unit of the picture.
void put_coordinate(std::string& out, double v) {
    // Fixed notation with two decimals never uses an exponent, which SVG attributes need; for
    // example, 84.5 is written "84.50".
    char buffer[48];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
    out.append(buffer, end.ptr);
}

// The same fixed notation with a chosen number of decimals, returned as a string: fixed(25.0, 1)
// gives "25.0".
std::string fixed(double v, int digits) {
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, digits);
    return std::string(buffer, end.ptr);
}

// A round step (1, 2 or 5 times a power of ten) near `span` / `parts`.
double nice_step(double span, double parts) {
    // The step is the smallest of 1, 2 or 5 times the power of ten at or below span / parts that
    // is not under it. For span 1234 and 5 parts, raw is 246.8 and power is 100; 100 and 200 are
    // too small, so the step is 500. Zero, negative, NaN or infinite steps fall back to 1.
    const double raw = span / parts;
    if (!(raw > 0) || !std::isfinite(raw)) {
        return 1;
    }
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    // Reached when raw is above five times the power, for example raw 700, which gives 1000.
    return 10 * power;
}

// --- Verdicts --------------------------------------------------------------------------------

struct VerdictLook {
    // The key is used as the class of map tiles, table rows and swatches, and as the value the
    // filter script compares with `data-verdict`.
    const char* key;     // class and filter value
    const char* label;   // in the legend and the table
    const char* symbol;  // beside the label, for readers who cannot tell the colours apart
    const char* pattern; // the fill of the tiles: colour and pattern
};

// look() indexes this array by the integer value of a FileVerdict, and counts_ is indexed the same
// way. The rows must therefore stay in the order of the enum's values: pass, warnings, fails,
// unreadable, unchecked. The filter's options in files() follow this order too. Each pattern names
// an id defined in kPatterns.
constexpr VerdictLook kLooks[] = {
    {"pass", "pass", "\u2713", "url(#p-pass)"},
    {"warn", "warnings", "!", "url(#p-warn)"},
    {"fail", "fails", "\u2717", "url(#p-fail)"},
    {"unread", "not readable", "\u2298", "url(#p-unread)"},
    {"unchecked", "not checked", "?", "url(#p-unchecked)"},
};

// No range check: v must be one of the five verdicts, or the read goes past kLooks.
const VerdictLook& look(FileVerdict v) {
    return kLooks[static_cast<int>(v)];
}

// The patterns of the verdicts: a colour of a palette that stays apart for colour-blind
// readers, and a pattern of its own (none, stripes, a cross-hatch, dots, rings).
constexpr std::string_view kPatterns =
    "<svg class=\"defs\" width=\"0\" height=\"0\" aria-hidden=\"true\"><defs>"
    "<pattern id=\"p-pass\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"8\" height=\"8\" fill=\"#009E73\"/></pattern>"
    "<pattern id=\"p-warn\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#E69F00\"/>"
    "<rect width=\"3\" height=\"8\" fill=\"#7A4F00\"/></pattern>"
    "<pattern id=\"p-fail\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"8\" height=\"8\" fill=\"#D55E00\"/>"
    "<path d=\"M0 0L8 8M8 0L0 8\" stroke=\"#3B1500\" stroke-width=\"1.6\"/></pattern>"
    "<pattern id=\"p-unread\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"8\" height=\"8\" fill=\"#3A3A3A\"/>"
    "<circle cx=\"4\" cy=\"4\" r=\"1.8\" fill=\"#FFFFFF\"/></pattern>"
    "<pattern id=\"p-unchecked\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"8\" height=\"8\" fill=\"#E4E4E4\"/>"
    "<circle cx=\"4\" cy=\"4\" r=\"2.2\" fill=\"none\" stroke=\"#7F7F7F\"/></pattern>"
    "<pattern id=\"p-nostats\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<rect width=\"8\" height=\"8\" fill=\"#FFFFFF\"/>"
    "<path d=\"M0 4H8\" stroke=\"#9A9A9A\"/></pattern>"
    "</defs></svg>\n";

// Five steps of a sequential palette whose lightness rises step by step (readable without
// telling hues apart), for the density map.
constexpr const char* kDensityColours[] = {"#440154", "#3B528B", "#21918C", "#5EC962", "#FDE725"};

// --- The class names -------------------------------------------------------------------------

// The name of a class value: in point formats 0 to 5 (`legacy`) or 6 to 10, from the library's
// class tables.
std::string class_name(unsigned value, bool legacy) {
    // The first argument is a point format taken from the chosen range, 1 for formats 0 to 5 and 6
    // for formats 6 to 10.
    return zandrel_class_name(legacy ? 1u : 6u, value);
}

// --- The page --------------------------------------------------------------------------------

constexpr std::string_view kStyle = R"(<style>
:root{--ink:#1d232b;--muted:#5b6470;--line:#d9dde3;--paper:#ffffff;--band:#f4f6f8}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--band)}
main{max-width:1200px;margin:0 auto;padding:24px 28px 48px}
h1{font-size:26px;margin:0 0 4px;overflow-wrap:anywhere}
h2{font-size:19px;margin:0 0 12px}
section{background:var(--paper);border:1px solid var(--line);border-radius:8px;padding:18px 20px;margin:18px 0}
.sub{color:var(--muted);margin:0}
nav{margin:10px 0 0;font-size:14px}nav a{margin-right:14px;color:#0b5cad}
.verdict{border-left:10px solid #777}
.verdict.pass{border-left-color:#009E73}.verdict.warn{border-left-color:#E69F00}
.verdict.fail{border-left-color:#D55E00}.verdict.unread{border-left-color:#3A3A3A}
.verdict.unchecked{border-left-color:#9A9A9A}
.badge{display:inline-block;font-size:22px;font-weight:700;letter-spacing:.02em}
.figures{display:flex;flex-wrap:wrap;gap:10px;margin:14px 0 4px;padding:0}
.figures div{background:var(--band);border-radius:6px;padding:8px 14px;min-width:120px}
.figures dt{font-size:12px;color:var(--muted);text-transform:uppercase;letter-spacing:.04em}
.figures dd{margin:0;font-size:19px;font-weight:600}
.note{color:var(--muted);font-size:14px;margin:6px 0 0}
table{border-collapse:collapse;width:100%;font-size:14px}
th,td{text-align:left;padding:5px 8px;border-bottom:1px solid var(--line);vertical-align:top}
th{background:var(--band);font-weight:600;white-space:nowrap}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
td.name{overflow-wrap:anywhere;font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:13px}
tbody tr:nth-child(even){background:#fafbfc}
tr:target{background:#fff1c2!important;outline:2px solid #E69F00}
th button{font:inherit;font-weight:600;background:none;border:0;padding:0;cursor:pointer;color:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}th[aria-sort=descending] button::after{content:" \25BC"}
.v{white-space:nowrap;font-weight:600}
.sw{display:inline-block;width:22px;height:14px;vertical-align:-2px;margin-right:6px;border:1px solid #333}
.sw.pass{background:#009E73}
.sw.warn{background:repeating-linear-gradient(45deg,#7A4F00 0 2px,#E69F00 2px 5.6px)}
.sw.fail{background:repeating-linear-gradient(45deg,#3B1500 0 1.2px,transparent 1.2px 5.6px),repeating-linear-gradient(-45deg,#3B1500 0 1.2px,#D55E00 1.2px 5.6px)}
.sw.unread{background:radial-gradient(circle,#fff 1.6px,transparent 2px) 0 0/7px 7px,#3A3A3A}
.sw.unchecked{background:radial-gradient(circle,transparent 1.6px,#7F7F7F 1.8px,transparent 2.6px) 0 0/7px 7px,#E4E4E4}
.rule{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:13px;margin-right:6px;white-space:nowrap}
.rule.e{color:#A33A00;font-weight:700}.rule.w{color:#7A4F00}
.legend{display:flex;flex-wrap:wrap;gap:6px 18px;margin:10px 0 0;padding:0;list-style:none;font-size:14px}
.legend svg{vertical-align:-3px;margin-right:6px}
.map{width:100%;height:auto;display:block;background:#fbfbf8;border:1px solid var(--line)}
.map rect.t{stroke:#1d232b;stroke-width:.6px;vector-effect:non-scaling-stroke}
.map a:hover rect.t,.map a:focus rect.t{stroke:#0b5cad;stroke-width:2.5px}
.map text{font-size:12px;fill:#39424d}
.bars text{font-size:13px;fill:#1d232b}
.filter{margin:0 0 10px;display:flex;gap:10px;flex-wrap:wrap;align-items:center;font-size:14px}
.filter input,.filter select{font:inherit;padding:4px 6px}
.defs{position:absolute}
ul.plain{margin:6px 0;padding-left:20px}
.mixed{color:#A33A00;font-weight:700}
.val{display:inline-block;background:var(--band);border-radius:4px;padding:1px 7px;margin:2px 6px 2px 0;overflow-wrap:anywhere}
.val b{font-weight:600;color:var(--muted)}.val.out{background:#fde2cf}
#properties th[scope=row]{width:210px}
details summary{cursor:pointer;color:#0b5cad;font-size:13px;margin:2px 0}
</style>
)";

// Runs once the page has loaded. Clicking a column head sorts the rows of #file-table: columns
// with class "n" sort by the number in `data-v` (or the cell text), with NaN first, and the others
// by lower-cased text. A second click on the same head reverses the order. Ties keep the rows'
// order from the page, because each row's first index breaks them. The filter box is shown only
// here, so without the script it stays hidden and every row shows. A row is kept when its
// lower-cased text holds the search text and its `data-verdict` equals the chosen verdict.
constexpr std::string_view kScript = R"(<script>
(function(){
var table=document.getElementById("file-table");if(!table)return;
var body=table.tBodies[0],rows=Array.prototype.slice.call(body.rows),heads=table.tHead.rows[0].cells;
var texts=rows.map(function(r){return r.textContent.toLowerCase();});
function key(r,c,num){var cell=r.cells[c],v=cell.getAttribute("data-v");if(v===null)v=cell.textContent;return num?parseFloat(v):v.toLowerCase();}
Array.prototype.forEach.call(heads,function(th,c){
var b=document.createElement("button");b.type="button";b.textContent=th.textContent;th.textContent="";th.appendChild(b);
b.addEventListener("click",function(){
var up=th.getAttribute("aria-sort")!=="ascending",num=th.classList.contains("n");
Array.prototype.forEach.call(heads,function(h){h.removeAttribute("aria-sort");});
th.setAttribute("aria-sort",up?"ascending":"descending");
var order=rows.map(function(r,i){return [key(r,c,num),i];});
order.sort(function(a,b){var d=num?(isNaN(a[0])?-1:isNaN(b[0])?1:a[0]-b[0]):(a[0]<b[0]?-1:a[0]>b[0]?1:0);return (up?d:-d)||a[1]-b[1];});
var f=document.createDocumentFragment();order.forEach(function(o){f.appendChild(rows[o[1]]);});body.appendChild(f);
});});
var box=document.getElementById("filter");if(!box)return;box.hidden=false;
var q=document.getElementById("filter-text"),v=document.getElementById("filter-verdict"),shown=document.getElementById("filter-shown");
function apply(){var s=q.value.toLowerCase(),w=v.value,n=0;rows.forEach(function(r,i){var on=(!s||texts[i].indexOf(s)>=0)&&(!w||r.getAttribute("data-verdict")===w);r.hidden=!on;if(on)n++;});shown.textContent=n+" of "+rows.length+" files shown";}
q.addEventListener("input",apply);v.addEventListener("change",apply);apply();
})();
</script>
)";

// What the page is handed to: the whole of it, in pieces, in order. It takes the text of the
// string it is given, which it leaves empty (perhaps with the memory of an earlier piece).
using PagePut = std::function<void(std::string&)>;

// Builds the page as text in out_ by calling its sections in page order: head, verdict,
// properties, map, rules, files, classes, footer and script. The constructor works out each file's
// verdict, the verdict counts, the majority coordinate system, and which file shows which tile.
// The sections read those instead of working them out again. With a PagePut, finished text is
// handed over whenever out_ passes kPiece, so a page of many files needs only about one piece of
// memory besides the table of the files.
class Page {
  public:
    // With `put`, the page is handed to it in pieces of about kPiece bytes as it is made (its
    // memory stays small); without, it is kept whole and returned by make.
    Page(const PageInput& in, const PagePut* put)
        : in_(in), d_(in.delivery), f_(in.findings), put_(put) {
        // The verdicts are kept in file order, so verdicts_[i] belongs to in.files[i], and counts_
        // totals them per verdict.
        for (const PageFile& file : in.files) {
            const FileVerdict v = verdict_of(file);
            verdicts_.push_back(v);
            ++counts_[static_cast<int>(v)];
        }
        // The majority's coordinate system: the most frequent value of the property among the
        // tiles read (ties: the first ranked).
        if (!f_.ranked[crs].empty()) {
            // Without any ranked value no tile is drawable, because drawable() needs majority_.
            majority_ = f_.ranked[crs][0];
        }
        // The tile count comes from the delivery, not the files. Tiles no file points at keep -1;
        // map() draws them unlinked and filled as not checked.
        tile_file_.assign(d_.tiles().size(), -1);
        // Tile numbers outside the delivery's tiles are ignored. If two files name the same tile,
        // the later file is the one linked.
        for (std::size_t i = 0; i < in.files.size(); ++i) {
            if (in.files[i].tile >= 0 &&
                static_cast<std::size_t>(in.files[i].tile) < tile_file_.size()) {
                tile_file_[static_cast<std::size_t>(in.files[i].tile)] = static_cast<int64_t>(i);
            }
        }
    }

    // Writes the whole page and returns it. With a PagePut, it returns what is left after the last
    // flush, which is empty.
    std::string make() {
        // The page in one allocation (or in pieces): about 700 bytes a file, its name twice
        // (table and tile) and its rules with their messages.
        std::size_t room = 65536;
        // The estimate is only a reservation; the string still grows past it. For two files with
        // 10-byte names, no error and no check, it is 65536 + 2 × (720 + 20) = 67016 bytes.
        for (const PageFile& file : in_.files) {
            room += 720 + 2 * file.name.size() + file.error.size();
            if (file.check != nullptr) {
                room += file.check->error.size();
                for (const RuleHit& r : file.check->rules) {
                    room += 64 + r.message.size();
                }
            }
        }
        // The table of the files, half of the page, is made on a thread of its own meanwhile
        // (when one can be had) by a copy of this page that keeps it whole.
        Page table(*this);
        table.put_ = nullptr;
        // An exception from the table's thread is kept here and thrown again on this thread after
        // the join, because an exception leaving a thread's function would end the program.
        std::exception_ptr failed;
        std::thread maker;
        // If no thread can be started, std::thread throws std::system_error. The catch leaves
        // `maker` not joinable, and the table is then made inline below, in page order.
        try {
            maker = std::thread([&table, &failed, room] {
                try {
                    table.out_.reserve(room / 2);
                    table.files();
                } catch (...) {
                    failed = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
        }
        // When streaming, out_ only ever holds about one piece, plus a quarter for the last tile
        // or row written before piece_done sees the piece is full.
        out_.reserve(put_ != nullptr ? kPiece + kPiece / 4 : room);
        head();
        verdict();
        properties();
        map();
        rules();
        // The join must come before table.out_ is read or the failure is checked, since the thread
        // writes both.
        if (maker.joinable()) {
            maker.join();
            if (failed) {
                std::rethrow_exception(failed);
            }
            // Flushing first hands over the sections before the table. The table's text then goes
            // to `put` as one piece of its own, which may be far larger than kPiece, and the page
            // stays in order.
            if (put_ != nullptr) {
                flush();
                (*put_)(table.out_);
            } else {
                out_ += table.out_;
            }
        } else {
            // The table is made on this thread in its place, so streaming and piece sizes work as
            // for the other sections.
            files();
        }
        // The classes section follows the files section, matching the order of the links in the
        // nav.
        classes();
        out_ += "<footer class=\"note\">Made by zandrel report from the headers of the files";
        out_ +=
            in_.have_checks ? (in_.quick ? ", their quick checks" : ", their check results") : "";
        out_ += in_.have_stats ? " and their statistics" : "";
        out_ += ". Every figure is the files' own.</footer>\n</main>\n";
        out_ += kScript;
        out_ += "</body>\n</html>\n";
        if (put_ != nullptr) {
            flush();
        }
        // The move leaves out_ empty. Page is not used after make.
        return std::move(out_);
    }

  private:
    // 1,048,576 bytes: the size at which a piece is handed over.
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    // Hands what is made to `put`, when there is one.
    void flush() {
        // PagePut is expected to leave the string empty, but it is cleared here anyway. If the
        // receiver took the buffer and left a smaller one, the capacity of a piece is restored, so
        // later appends do not grow it step by step.
        if (put_ != nullptr && !out_.empty()) {
            (*put_)(out_);
            out_.clear();
            if (out_.capacity() < kPiece) {
                out_.reserve(kPiece + kPiece / 4);
            }
        }
    }
    // The same once a piece is full: called between the parts of the page that can be long.
    void piece_done() {
        // The check runs only where it is called, between tiles and between rows, so a piece never
        // ends inside an element and can run over kPiece by one tile or row.
        if (out_.size() >= kPiece) {
            flush();
        }
    }

    // Every section writes through this; the table's copy writes to its own out_.
    std::string& o() { return out_; }

    // The label of a file's tile: its property value of `p`.
    std::string value_of(const Tile& t, Property p) const { return d_.values(p).text(t.values[p]); }

    // Without a known unit, labels say "unit", and area_text and length_label then add an "s".
    std::string unit_name() const { return in_.unit ? in_.unit->name : "unit"; }

    // A length of the map in the unit of its coordinate system, shortened where it has a usual
    // short form.
    std::string length_label(double v) const {
        // Metres of 1000 or more switch to kilometres, so a bar of 5000 m is labelled as 5 km.
        // Other names with no short form are escaped and get an "s" unless v is exactly 1.
        const std::string name = unit_name();
        if (name == "metre") {
            return v >= 1000 ? shortest(v / 1000) + " km" : shortest(v) + " m";
        }
        if (name == "US survey foot") {
            return shortest(v) + " US ft";
        }
        if (name == "foot") {
            return shortest(v) + " ft";
        }
        if (name == "degree") {
            return shortest(v) + "\u00B0";
        }
        return shortest(v) + " " + html_text(name) + (v == 1 ? "" : "s");
    }

    void head() {
        // Without a title of its own, the page is named from the number of files, for example
        // "Delivery of 1 file" or "Delivery of 12,345 files". The title is escaped both in <title>
        // and in <h1>.
        const std::string title = in_.title.empty()
                                      ? "Delivery of " + grouped(in_.files.size()) +
                                            (in_.files.size() == 1 ? " file" : " files")
                                      : in_.title;
        o() += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
        // Nothing is fetched when the page is opened, whatever it holds.
        o() += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
        o() += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
        o() += "<meta name=\"generator\" content=\"zandrel report\">\n";
        o() += "<title>" + html_text(title) + "</title>\n";
        // The style and the script are inline, which is all the security policy above allows, so
        // the page needs no other file.
        o() += kStyle;
        o() += "</head>\n<body>\n";
        // The patterns come first in the body so that every `url(#p-…)` of the map, the legends
        // and the swatches finds its definition on the page.
        o() += kPatterns;
        o() += "<main>\n<header><h1>" + html_text(title) + "</h1>\n";
        // The Classes link is added only with statistics, the same condition under which classes()
        // writes that section.
        o() += "<nav><a href=\"#verdict\">Verdict</a><a href=\"#properties\">Properties</a>"
               "<a href=\"#map\">Map</a><a href=\"#rules\">Rules</a><a href=\"#files\">Files</a>";
        if (in_.have_stats) {
            o() += "<a href=\"#classes\">Classes</a>";
        }
        o() += "</nav></header>\n";
    }

    // The number of files with verdict v, as counted in the constructor.
    uint64_t count(FileVerdict v) const { return counts_[static_cast<int>(v)]; }

    // A small picture of a verdict's fill, for the legend and the tables.
    static std::string swatch(const char* fill) {
        // `fill` can be a colour or a `url(#…)` pattern reference. The rectangle is inset by half
        // a unit so that its one-unit stroke is not clipped at the edge of the 22 × 14 picture.
        return std::string("<svg width=\"22\" height=\"14\" aria-hidden=\"true\"><rect x=\".5\" "
                           "y=\".5\" width=\"21\" height=\"13\" fill=\"") +
               fill + "\" stroke=\"#333\"/></svg>";
    }

    // The overall verdict is the worst one present, in this order: fails, then unreadable, then
    // unchecked, then warnings, then pass. For example, three files with one warning and one
    // unchecked give "Not all files are checked". An empty delivery overrides all of this with "No
    // file".
    void verdict() {
        using enum FileVerdict;
        const std::size_t n = in_.files.size();
        FileVerdict overall = pass;
        const char* word = "Passes";
        if (count(fails) > 0) {
            overall = fails, word = "Fails";
        } else if (count(unreadable) > 0) {
            overall = unreadable, word = "Not all files could be read";
        } else if (count(unchecked) > 0) {
            overall = unchecked, word = "Not all files are checked";
        } else if (count(warnings) > 0) {
            overall = warnings, word = "Passes with warnings";
        }
        if (n == 0) {
            overall = unchecked, word = "No file";
        }
        o() += "<section id=\"verdict\" class=\"verdict " + std::string(look(overall).key) +
               "\">\n<h2>Verdict</h2>\n<div class=\"badge\">" + look(overall).symbol + " " + word +
               "</div>\n";
        // Only the first clause picks singular or plural; the other counts keep fixed wording.
        o() += "<p>" + grouped(count(fails)) + " of " + grouped(n) +
               (n == 1 ? " file fails" : " files fail") + ", " + grouped(count(warnings)) +
               " pass with warnings, " + grouped(count(pass)) + " pass; " +
               grouped(count(unreadable)) + " could not be read, " + grouped(count(unchecked)) +
               " are not checked.";
        if (in_.quick) {
            o() += " The checks are quick ones, made here from the headers: no point record was "
                   "read, so no rule of the points was run.";
        }
        o() += "</p>\n<dl class=\"figures\">";
        // The label and value are inserted as they are, so callers pass text that is already
        // markup; here it is numbers, fixed words and the kLooks labels.
        const auto figure = [&](const std::string& label, const std::string& value) {
            o() += "<div><dt>" + label + "</dt><dd>" + value + "</dd></div>";
        };
        figure("Files", grouped(n));
        figure("Points", grouped(f_.points));
        figure("Area", area_text());
        for (const FileVerdict v : {pass, warnings, fails, unreadable, unchecked}) {
            figure(std::string(look(v).symbol) + " " + look(v).label, grouped(count(v)));
        }
        o() += "</dl>\n";
        o() += "<p class=\"note\">Delivery as a whole: " + uniformity() + ".</p>\n</section>\n";
    }

    // The tiles' header boxes in the majority's coordinate system, added up (an overlap counts
    // twice).
    std::string area_text() {
        // Only drawable tiles are added, so the area is in the majority's unit. Files in other
        // systems or without a box are left out.
        double area = 0;
        bool any = false;
        for (const Tile& t : d_.tiles()) {
            if (drawable(t)) {
                area += (t.max[0] - t.min[0]) * (t.max[1] - t.min[1]);
                any = true;
            }
        }
        // No drawable tile, or a sum that overflowed, shows an en dash instead of a number.
        if (!any || !std::isfinite(area)) {
            return "\u2013";
        }
        const std::string name = unit_name();
        // The unit's factor is applied as metres per unit, so that area × factor² / 1e6 is in km².
        // For example, factor 1 and 25,000,000 gives "25.0 km²", with one decimal from 10 km² up
        // and three below. Degrees are not converted.
        if (in_.unit && name != "degree" && in_.unit->factor > 0) {
            const double km2 = area * in_.unit->factor * in_.unit->factor / 1e6;
            return fixed(km2, km2 < 10 ? 3 : 1) + " km\u00B2";
        }
        // The area is capped at 1e18 before llround so that the rounded value fits the integer it
        // is turned into. Only the fallback name "unit" gets an "s", as in "square units".
        return (area >= 100 ? grouped(static_cast<uint64_t>(std::llround(std::min(area, 1e18))))
                            : shortest(area)) +
               " square " + html_text(name) + (name == "unit" ? "s" : "");
    }

    // Joins the delivery-wide findings with "; ". For example, two mixed properties and three
    // overlaps give "mixed A, B; 3 overlaps". When there are none, it gives "uniform". The "mixed"
    // span is markup, and the property labels go in unescaped.
    std::string uniformity() const {
        std::string out;
        const auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
        if (!f_.mixed.empty()) {
            std::string mixed;
            for (const Property p : f_.mixed) {
                mixed += (mixed.empty() ? "" : ", ") + std::string(properties_of(p).label);
            }
            add("<span class=\"mixed\">mixed</span> " + mixed);
        }
        const auto counted = [](std::size_t n, const char* one, const char* many) {
            return grouped(n) + " " + (n == 1 ? one : many);
        };
        if (!f_.same_guid.empty()) {
            add(counted(f_.same_guid.size(), "GUID shared", "GUIDs shared"));
        }
        if (!f_.same_source_id.empty()) {
            add(counted(f_.same_source_id.size(), "file source id shared",
                        "file source ids shared"));
        }
        if (!f_.overlaps.pairs.empty()) {
            add(counted(f_.overlaps.pairs.size(), "overlap", "overlaps"));
        }
        if (!f_.overlaps.complete) {
            add("overlap search stopped");
        }
        return out.empty() ? "uniform" : out;
    }

    // A link to a file's row, with its name.
    std::string file_link(std::size_t file) const {
        // Row ids are "f" plus the file's place counted from 1, the same ids files() writes and
        // the map's links use.
        return "<a href=\"#f" + std::to_string(file + 1) + "\">" + html_text(in_.files[file].name) +
               "</a>";
    }
    std::string tile_link(uint32_t tile) const {
        // A tile no file shows has no row to link to, so its escaped name is given instead. `tile`
        // must be below the delivery's tile count for that name.
        const int64_t file = tile < tile_file_.size() ? tile_file_[tile] : -1;
        return file >= 0 ? file_link(static_cast<std::size_t>(file))
                         : html_text(d_.name(d_.tiles()[tile]));
    }

    // At most this many items of a list of findings are shown (overlaps can be a million).
    static constexpr std::size_t kListed = 1000;

    template <class Items, class Show>
    void listing(const char* title, const Items& items, Show show) {
        // `items` must offer empty(), size() and operator[]. `show` returns markup for one item,
        // and the title is inserted as it is.
        o() += "<h3>" + std::string(title) + "</h3>\n";
        if (items.empty()) {
            o() += "<p class=\"note\">none</p>\n";
            return;
        }
        o() += "<ul class=\"plain\">";
        for (std::size_t k = 0; k < items.size() && k < kListed; ++k) {
            o() += "<li>" + show(items[k]) + "</li>";
        }
        o() += "</ul>\n";
        if (items.size() > kListed) {
            o() += "<p class=\"note\">The first " + grouped(kListed) + " of " +
                   grouped(items.size()) + "; zandrel summary lists them all.</p>\n";
        }
    }

    // Writes one row per property listing its values, then the lists of outliers, shared GUIDs,
    // shared file source ids and overlaps, each linking to the files' rows.
    void properties() {
        o() += "<section id=\"properties\">\n<h2>Properties of the delivery</h2>\n";
        o() += "<table><thead><tr><th>Property</th><th>Values (files)</th></tr></thead><tbody>";
        for (std::size_t p = 0; p < property_count; ++p) {
            const ValueTable& values = d_.values(static_cast<Property>(p));
            const bool mixed = std::find(f_.mixed.begin(), f_.mixed.end(),
                                         static_cast<Property>(p)) != f_.mixed.end();
            o() += "<tr><th scope=\"row\">" + std::string(properties_of(p).label) +
                   (mixed ? " <span class=\"mixed\">mixed</span>" : "") + "</th><td>";
            if (values.size() == 0) {
                o() += "none";
            }
            // The most frequent values, the others folded (a value a tile makes a long list).
            constexpr std::size_t kShown = 4;
            // ranked[p] holds the value ids of property p, most frequent first. The first kShown
            // are shown openly and the rest go inside a <details>. It opens only when at least two
            // values would be folded, so with exactly five values all five show; with seven, four
            // show and "3 more values" hides the rest.
            for (std::size_t r = 0; r < f_.ranked[p].size(); ++r) {
                const uint32_t id = f_.ranked[p][r];
                if (r == kShown && f_.ranked[p].size() > kShown + 1) {
                    o() += "<details><summary>" + grouped(f_.ranked[p].size() - kShown) +
                           " more values</summary>";
                }
                // Values that f_.outlying marks for this property are given the highlighted "out"
                // style and the word "outliers".
                o() += std::string(f_.outlying[p][id] ? "<span class=\"val out\">"
                                                      : "<span class=\"val\">") +
                       html_text(values.text(id)) + " <b>" + grouped(values.count(id)) + "</b>" +
                       (f_.outlying[p][id] ? " outliers" : "") + "</span>";
            }
            // This is the same condition as the opening, so every <details> is closed exactly
            // once.
            if (f_.ranked[p].size() > kShown + 1) {
                o() += "</details>";
            }
            o() += "</td></tr>";
        }
        o() += "</tbody></table>\n";
        // Each outlier is a tile and a bit mask over the properties. Bit p names property p, so a
        // mask of 0b101 lists the labels of properties 0 and 2.
        listing("Outliers (alone in a minority)", f_.outliers, [&](const auto& item) {
            std::string labels;
            for (std::size_t p = 0; p < property_count; ++p) {
                if (item.second & (1u << p)) {
                    labels += (labels.empty() ? "" : ", ") + std::string(properties_of(p).label);
                }
            }
            return tile_link(item.first) + ": " + labels;
        });
        const auto group = [&](const std::vector<uint32_t>& tiles) {
            std::string out;
            for (const uint32_t t : tiles) {
                out += (out.empty() ? "" : ", ") + tile_link(t);
            }
            return out;
        };
        // A group is named by the GUID of its first tile, so every group must hold at least one
        // tile.
        listing("Shared GUIDs", f_.same_guid, [&](const std::vector<uint32_t>& tiles) {
            return guid_text(d_.tiles()[tiles[0]].guid) + ": " + group(tiles);
        });
        listing(
            "Shared file source IDs", f_.same_source_id, [&](const std::vector<uint32_t>& tiles) {
                return std::to_string(d_.tiles()[tiles[0]].file_source_id) + ": " + group(tiles);
            });
        listing("Overlapping tiles (area)", f_.overlaps.pairs, [&](const Overlap& pair) {
            return tile_link(pair.a) + " and " + tile_link(pair.b) + ": " + shortest(pair.area);
        });
        o() += "</section>\n";
    }

    // Inside Page the member function properties() hides the namespace function of the same name,
    // so the call is qualified.
    static const PropertyInfo& properties_of(std::size_t p) { return zandrel::properties()[p]; }

    // A tile is drawn only when it has a header box, a majority system exists, and the tile's
    // system is that one.
    bool drawable(const Tile& t) const {
        return has_box(t) && majority_ && t.values[crs] == *majority_;
    }

    // The fill of a tile: its verdict's pattern, or its density's step.
    std::string fill_of(int64_t file) const {
        // A tile without a file has no verdict, so it is filled as not checked in both map modes.
        if (file < 0) {
            return look(FileVerdict::unchecked).pattern;
        }
        const auto i = static_cast<std::size_t>(file);
        if (in_.map == MapColour::density) {
            const FileStats* s = in_.files[i].stats;
            if (s == nullptr || !s->has_density) {
                return "url(#p-nostats)";
            }
            return kDensityColours[density_step(s->density)];
        }
        return look(verdicts_[i]).pattern;
    }

    // The step is the number of edges the density exceeds; a density equal to an edge stays in the
    // lower step. With edges 1, 2, 3, 4, a density of 2.5 is step 2 and a density of 2 is step 1.
    // The edges come from density_steps(), which map() runs before anything is drawn.
    int density_step(double density) const {
        int step = 0;
        while (step < 4 && density > density_edges_[static_cast<std::size_t>(step)]) {
            ++step;
        }
        return step;
    }

    // The edges of the five density steps: the quintiles of the tiles' densities.
    void density_steps() {
        // Only files with a tile count, since only those can appear on the map.
        std::vector<double> all;
        for (std::size_t i = 0; i < in_.files.size(); ++i) {
            const FileStats* s = in_.files[i].stats;
            if (s != nullptr && s->has_density && in_.files[i].tile >= 0) {
                all.push_back(s->density);
            }
        }
        std::sort(all.begin(), all.end());
        for (std::size_t k = 0; k < 4; ++k) {
            // Each edge is the value at (n − 1)(k + 1) / 5 in the sorted list. With 11 densities,
            // that is places 2, 4, 6 and 8. With no densities all edges are 0.
            density_edges_[k] = all.empty() ? 0 : all[(all.size() - 1) * (k + 1) / 5];
        }
        // What each step holds, for the legend.
        for (const double d : all) {
            auto& [low, high, any] = density_ranges_[static_cast<std::size_t>(density_step(d))];
            low = any ? std::min(low, d) : d;
            high = any ? std::max(high, d) : d;
            any = true;
        }
    }

    // The extent is the union of the drawable tiles' boxes. It must have a finite width and height
    // to be scaled. Density steps are worked out here, before draw() and legend() read them
    // through fill_of, density_step and density_ranges_.
    void map() {
        o() += "<section id=\"map\">\n<h2>Map of the tiles</h2>\n";
        // The tiles drawn: those with a header box in the majority's coordinate system.
        const std::vector<Tile>& tiles = d_.tiles();
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool any = false;
        for (const Tile& t : tiles) {
            if (!drawable(t)) {
                continue;
            }
            x0 = any ? std::min(x0, t.min[0]) : t.min[0];
            y0 = any ? std::min(y0, t.min[1]) : t.min[1];
            x1 = any ? std::max(x1, t.max[0]) : t.max[0];
            y1 = any ? std::max(y1, t.max[1]) : t.max[1];
            any = true;
        }
        const bool fits = any && std::isfinite(x1 - x0) && std::isfinite(y1 - y0);
        if (in_.map == MapColour::density) {
            density_steps();
        }
        if (fits) {
            draw(x0, y0, x1, y1);
        } else {
            // The note explains which case stopped the drawing: no box at all, boxes whose extent
            // overflows, or no file read, which leaves no majority.
            o() += "<p class=\"note\">No tile to draw: none has a header box";
            o() += any ? " whose extent can be drawn" : "";
            o() += majority_ ? "." : " (no file was read).";
            o() += "</p>\n";
        }
        legend();
        not_drawn(fits);
        o() += "</section>\n";
    }

    // Draws the map as one SVG: axes with round ticks, a frame, one linked rectangle per drawable
    // tile, then a scale bar and a north arrow. Map units go to picture units by (value − x0) ×
    // scale from the left margin, and y is flipped so that north is up.
    void draw(double x0, double y0, double x1, double y1) {
        const std::string crs_text =
            majority_ ? d_.values(crs).text(*majority_) : std::string("none");
        o() += "<p class=\"note\">Header boxes in " + html_text(crs_text) + ", north up, axes in " +
               html_text(unit_name()) + (in_.unit ? "" : " (the unit is not known)") +
               "; each tile links to its file's row.</p>\n";
        // Degenerate extents (one tile that is a line or a point) get a square around them.
        double dx = x1 - x0, dy = y1 - y0;
        // For a single point, a unit square is centred on it: a point at (10, 20) gets the box
        // 9.5–10.5 by 19.5–20.5. For a vertical line from y 0 to 4 at x 5, the x range becomes 3
        // to 7, a square around the line.
        if (!(dx > 0) && !(dy > 0)) {
            dx = dy = 1;
            x0 -= 0.5, y0 -= 0.5, x1 = x0 + 1, y1 = y0 + 1;
        } else if (!(dx > 0)) {
            x0 -= dy / 2, x1 = x0 + dy, dx = dy;
        } else if (!(dy > 0)) {
            y0 -= dx / 2, y1 = y0 + dx, dy = dx;
        }
        // The picture: at most 1000 x 700 units for the tiles, a margin for the axes.
        const double scale = std::min(1000 / dx, 700 / dy);
        const double w = dx * scale, h = dy * scale;
        // These margins hold the tick labels and axis titles, so the whole picture is w + 108 wide
        // and h + 74 high.
        const double left = 84, top = 16, bottom = 58, right = 24;
        const double width = left + w + right, height = top + h + bottom;
        o() += "<svg class=\"map\" viewBox=\"0 0 ";
        put_coordinate(o(), width);
        o() += " ";
        put_coordinate(o(), height);
        o() += "\" role=\"img\" aria-label=\"Map of the tiles by ";
        o() += in_.map == MapColour::density ? "density" : "verdict";
        o() += "\">\n";
        // Axes: round ticks in the unit of the coordinate system.
        const double step_x = nice_step(dx, 5), step_y = nice_step(dy, 5);
        o() += "<g class=\"axes\" stroke=\"#9AA3AD\" stroke-width=\"1\">";
        for (double v = std::ceil(x0 / step_x) * step_x, k = 0; v <= x1 && k < 20;
             v += step_x, ++k) {
            const double px = left + (v - x0) * scale;
            o() += "<line x1=\"";
            put_coordinate(o(), px);
            o() += "\" x2=\"";
            put_coordinate(o(), px);
            o() += "\" y1=\"";
            put_coordinate(o(), top + h);
            o() += "\" y2=\"";
            put_coordinate(o(), top + h + 6);
            o() += "\"/><text stroke=\"none\" text-anchor=\"middle\" x=\"";
            put_coordinate(o(), px);
            o() += "\" y=\"";
            put_coordinate(o(), top + h + 20);
            o() += "\">" + shortest(v) + "</text>";
        }
        for (double v = std::ceil(y0 / step_y) * step_y, k = 0; v <= y1 && k < 20;
             v += step_y, ++k) {
            // Picture y grows downwards, so a value is measured down from the top edge y1.
            const double py = top + (y1 - v) * scale;
            o() += "<line y1=\"";
            put_coordinate(o(), py);
            o() += "\" y2=\"";
            put_coordinate(o(), py);
            o() += "\" x1=\"";
            put_coordinate(o(), left - 6);
            o() += "\" x2=\"";
            put_coordinate(o(), left);
            o() += "\"/><text stroke=\"none\" text-anchor=\"end\" x=\"";
            put_coordinate(o(), left - 9);
            o() += "\" y=\"";
            put_coordinate(o(), py + 4);
            o() += "\">" + shortest(v) + "</text>";
        }
        // The frame around the drawing area sits inside the axes group and takes its grey stroke.
        o() += "<rect x=\"";
        put_coordinate(o(), left);
        o() += "\" y=\"";
        put_coordinate(o(), top);
        o() += "\" width=\"";
        put_coordinate(o(), w);
        o() += "\" height=\"";
        put_coordinate(o(), h);
        o() += "\" fill=\"none\"/></g>\n";
        o() += "<text x=\"";
        put_coordinate(o(), left + w / 2);
        o() += "\" y=\"";
        put_coordinate(o(), top + h + 40);
        o() += "\" text-anchor=\"middle\">X (" + html_text(unit_name()) + ")</text>";
        // The Y title is turned a quarter turn anticlockwise around a point 14 units from the left
        // edge, halfway down the drawing area.
        o() += "<text transform=\"translate(14 ";
        put_coordinate(o(), top + h / 2);
        o() += ") rotate(-90)\" text-anchor=\"middle\">Y (" + html_text(unit_name()) + ")</text>\n";
        // The tiles, in the order of the files; each links to its row and says in its title
        // what it is.
        o() += "<g class=\"tiles\">\n";
        // tile_file_ has one entry per delivery tile, so tile_file_[i] is in range here.
        const std::vector<Tile>& tiles = d_.tiles();
        for (uint32_t i = 0; i < tiles.size(); ++i) {
            const Tile& t = tiles[i];
            if (!drawable(t)) {
                continue;
            }
            const int64_t file = tile_file_[i];
            // A tile without a file gets an <a> with no href, so it is not a link, but the hover
            // style rule for `.map a` still applies to it.
            if (file >= 0) {
                o().append("<a href=\"#f").append(std::to_string(file + 1)).append("\">");
            } else {
                o() += "<a>";
            }
            // The verdict class sets the outline style; the fill attribute set below gives the
            // colour or pattern.
            o() += "<rect class=\"t ";
            o() += file >= 0 ? look(verdicts_[static_cast<std::size_t>(file)]).key : "unchecked";
            o() += "\" x=\"";
            put_coordinate(o(), left + (t.min[0] - x0) * scale);
            o() += "\" y=\"";
            // The top edge of the rectangle comes from the tile's largest y, because SVG y runs
            // downwards.
            put_coordinate(o(), top + (y1 - t.max[1]) * scale);
            // At least a tenth of a unit wide, so that a tile that is a line still shows.
            o() += "\" width=\"";
            // This also covers the height below: a zero extent still gets 0.1 picture units.
            put_coordinate(o(), std::max(0.1, (t.max[0] - t.min[0]) * scale));
            o() += "\" height=\"";
            put_coordinate(o(), std::max(0.1, (t.max[1] - t.min[1]) * scale));
            o().append("\" fill=\"").append(fill_of(file)).append("\"><title>");
            put_tooltip(i, file);
            o() += "</title></rect></a>\n";
            // Streaming may hand over a piece here, only between whole tiles.
            piece_done();
        }
        o() += "</g>\n";
        // North and a scale bar of a round length, about a fifth of the width.
        const double bar = nice_step(dx, 5);
        const double bar_w = bar * scale;
        // The bar sits 12 units inside the left edge and 18 units above the bottom of the drawing
        // area, on a light backing rectangle so it stays readable over tiles.
        const double bx = left + 12, by = top + h - 18;
        o() += "<g class=\"scale\"><rect x=\"";
        put_coordinate(o(), bx - 6);
        o() += "\" y=\"";
        put_coordinate(o(), by - 18);
        o() += "\" width=\"";
        put_coordinate(o(), bar_w + 12);
        o() += "\" height=\"30\" fill=\"#FFFFFF\" fill-opacity=\".85\"/>";
        for (int k = 0; k < 2; ++k) {
            o() += "<rect x=\"";
            put_coordinate(o(), bx + k * bar_w / 2);
            o() += "\" y=\"";
            put_coordinate(o(), by);
            o() += "\" width=\"";
            put_coordinate(o(), bar_w / 2);
            o() += "\" height=\"6\" stroke=\"#1d232b\" fill=\"";
            o() += k == 0 ? "#1d232b" : "#FFFFFF";
            o() += "\"/>";
        }
        o() += "<text x=\"";
        put_coordinate(o(), bx);
        o() += "\" y=\"";
        put_coordinate(o(), by - 5);
        o() += "\">" + length_label(bar) + "</text></g>\n";
        // The arrow sits 22 units left of the right edge at the top of the drawing area, also on a
        // backing.
        o() += "<g class=\"north\" transform=\"translate(";
        put_coordinate(o(), left + w - 22);
        o() += " ";
        put_coordinate(o(), top + 12);
        o() += ")\"><rect x=\"-14\" y=\"-8\" width=\"28\" height=\"44\" fill=\"#FFFFFF\" "
               "fill-opacity=\".85\"/><path d=\"M0 0L8 22L0 17L-8 22Z\" fill=\"#1d232b\"/>"
               "<text y=\"34\" text-anchor=\"middle\" font-weight=\"700\">N</text></g>\n";
        o() += "</svg>\n";
    }

    // What a tile says when pointed at: its file, its verdict and its failing rules.
    void put_tooltip(uint32_t tile, int64_t file) {
        // The tile's name goes straight into out_, escaped by put_html. A tile without a file
        // shows only its name.
        put_html(o(), d_.name(d_.tiles()[tile]));
        if (file < 0) {
            return;
        }
        const auto i = static_cast<std::size_t>(file);
        o().append(" \u2014 ").append(look(verdicts_[i]).label);
        if (const FileCheck* c = in_.files[i].check; c != nullptr) {
            bool first = true;
            // Only error rules are named, in the file's order, separated by commas after a colon.
            for (const RuleHit& r : c->rules) {
                if (r.error) {
                    o() += first ? ": " : ", ";
                    put_html(o(), r.id);
                    first = false;
                }
            }
        }
        // The density unit is the one the statistics give, or else the unit of the coordinate
        // system.
        if (in_.map == MapColour::density) {
            const FileStats* s = in_.files[i].stats;
            if (s != nullptr && s->has_density) {
                o() += "; " + shortest(s->density) + " points per square " +
                       html_text(s->unit.empty() ? unit_name() : s->unit);
            }
        }
    }

    // In density mode, only steps that hold a density are listed, each with its range; a single
    // value shows once. In verdict mode, every verdict is listed with its count, in the order of
    // kLooks.
    void legend() {
        o() += "<ul class=\"legend\" aria-label=\"Legend\">";
        if (in_.map == MapColour::density) {
            const std::string unit = unit_name();
            for (std::size_t k = 0; k < 5; ++k) {
                const auto& [low, high, any] = density_ranges_[k];
                if (any) {
                    o() += "<li>" + swatch(kDensityColours[k]) + shortest(low) +
                           (high > low ? " to " + shortest(high) : std::string()) + "</li>";
                }
            }
            o() += "<li>" + swatch("url(#p-nostats)") + "no statistics</li>";
            o() += "<li>(points per square " + html_text(unit) +
                   ", all returns; five steps "
                   "of as many tiles, lighter is denser)</li>";
        } else {
            for (const FileVerdict v :
                 {FileVerdict::pass, FileVerdict::warnings, FileVerdict::fails,
                  FileVerdict::unreadable, FileVerdict::unchecked}) {
                o() += "<li>" + swatch(look(v).pattern) + look(v).symbol + " " + look(v).label +
                       " (" + grouped(count(v)) + ")</li>";
            }
        }
        o() += "</ul>\n";
    }

    // Lists the files missing from the map with the reason: no header box, or another coordinate
    // system, whose value is then shown. When no extent could be drawn, every boxed file in the
    // majority system is listed as having no box to draw. Files whose header was not read are only
    // counted.
    void not_drawn(bool fits) {
        std::vector<std::string> other_crs, no_box;
        for (std::size_t i = 0; i < in_.files.size(); ++i) {
            const PageFile& file = in_.files[i];
            if (file.tile < 0) {
                continue; // its header was not read: it is in the table as not readable
            }
            // A file's tile number is used here unchecked; the constructor ignores tile numbers
            // past the delivery's tiles, but this line does not.
            const Tile& t = d_.tiles()[static_cast<std::size_t>(file.tile)];
            if (!has_box(t)) {
                no_box.push_back(file_link(i));
            } else if (!drawable(t)) {
                other_crs.push_back(file_link(i) + " (" + html_text(value_of(t, crs)) + ")");
            } else if (!fits) {
                no_box.push_back(file_link(i));
            }
        }
        // Every item is listed, with no kListed limit.
        const auto list = [&](const char* what, const std::vector<std::string>& items) {
            if (items.empty()) {
                return;
            }
            o() += "<p class=\"note\">Not drawn, " + std::string(what) + ": ";
            for (std::size_t k = 0; k < items.size(); ++k) {
                o() += (k ? ", " : "") + items[k];
            }
            o() += ".</p>\n";
        };
        list("in another coordinate system than the majority's", other_crs);
        list("without a header box to draw (no points, or bounds that are not a box)", no_box);
        uint64_t unread = 0;
        for (const PageFile& file : in_.files) {
            unread += file.tile < 0;
        }
        if (unread > 0) {
            o() += "<p class=\"note\">Not drawn either: " + grouped(unread) +
                   (unread == 1 ? " file" : " files") +
                   " whose header could not be read (in the table of the files).</p>\n";
        }
    }

    // Lists each rule that fires in any file's check, with the number of files, the total it
    // found, its severity and its title from the library's rule table.
    void rules() {
        o() += "<section id=\"rules\">\n<h2>Rules that fire</h2>\n";
        if (!in_.have_checks) {
            o() += "<p class=\"note\">No check results.</p>\n</section>\n";
            return;
        }
        struct Fired {
            uint64_t files = 0;
            uint64_t found = 0;
            bool error = false, warning = false;
        };
        // The keys view the ids in the input's RuleHit records, which outlive this map. A std::map
        // keeps the rows sorted by id.
        std::map<std::string_view, Fired> fired;
        for (const PageFile& file : in_.files) {
            if (file.check == nullptr) {
                continue;
            }
            for (const RuleHit& r : file.check->rules) {
                // A rule that is an error in one file and a warning in another gets both flags,
                // and is shown as "error and warning".
                Fired& f = fired[r.id];
                ++f.files;
                f.found += r.count;
                (r.error ? f.error : f.warning) = true;
            }
        }
        if (fired.empty()) {
            o() += "<p class=\"note\">No rule fires.</p>\n</section>\n";
            return;
        }
        uint32_t count = 0;
        // The library returns its rule table and writes the number of entries to `count`. The
        // search keeps the last entry with a matching id.
        const zandrel_rule* table = zandrel_rules(&count);
        o() += "<table id=\"rule-table\"><thead><tr><th>Rule</th><th>Severity</th><th "
               "class=\"n\">Files</th><th class=\"n\">Found</th><th>Meaning</th></tr></thead>"
               "<tbody>";
        for (const auto& [id, f] : fired) {
            const zandrel_rule* rule = nullptr;
            for (uint32_t k = 0; k < count; ++k) {
                if (id == table[k].id) {
                    rule = &table[k];
                }
            }
            const char* severity = f.error && f.warning ? "error and warning"
                                   : f.error            ? "\u2717 error"
                                                        : "! warning";
            // The rule's unit gets an "s" unless exactly one was found, so a unit of "point" with
            // 3 found reads "3 points". Ids the table lacks get no unit.
            o() +=
                "<tr data-rule=\"" + html_text(id) + "\"><td><span class=\"rule " +
                (f.error ? "e" : "w") + "\">" + html_text(id) + "</span></td><td>" + severity +
                "</td><td class=\"n\">" + grouped(f.files) + "</td><td class=\"n\">" +
                grouped(f.found) +
                (rule != nullptr ? " " + std::string(rule->unit) + (f.found == 1 ? "" : "s")
                                 : std::string()) +
                "</td><td>" +
                (rule != nullptr ? html_text(rule->title) : "a rule this zandrel does not know") +
                "</td></tr>";
        }
        o() += "</tbody></table>\n</section>\n";
    }

    // Writes the filter box, which stays hidden until the script shows it, and one row per file.
    // Each row has the id the map and links point to and the verdict the filter compares with. The
    // density column appears whenever there are statistics, even for files without any.
    void files() {
        o() += "<section id=\"files\">\n<h2>Files</h2>\n";
        o() += "<div id=\"filter\" class=\"filter\" hidden><label>Find <input id=\"filter-text\" "
               "type=\"search\" placeholder=\"name or rule\"></label><label>Verdict <select "
               "id=\"filter-verdict\"><option value=\"\">all</option>";
        for (const VerdictLook& l : kLooks) {
            o() += "<option value=\"" + std::string(l.key) + "\">" + l.label + "</option>";
        }
        o() += "</select></label><span id=\"filter-shown\" class=\"note\"></span></div>\n";
        const bool density = in_.have_stats;
        o() += "<table id=\"file-table\"><thead><tr><th class=\"n\">#</th><th>File</th><th "
               "class=\"n\">Points</th><th>Version</th><th>Format</th><th>Verdict</th><th>Rules "
               "that fire</th>";
        o() += density ? "<th class=\"n\">Density</th>" : "";
        o() += "</tr></thead><tbody>\n";
        for (std::size_t i = 0; i < in_.files.size(); ++i) {
            const PageFile& file = in_.files[i];
            const VerdictLook& l = look(verdicts_[i]);
            const std::string number = std::to_string(i + 1);
            o().append("<tr id=\"f").append(number).append("\" data-verdict=\"").append(l.key);
            o().append("\"><td class=\"n\">").append(number).append("</td><td class=\"name\">");
            put_html(o(), file.name);
            o() += "</td>";
            // A file with no header read has a dash for points, version and format. Its `data-v`
            // of −1 sorts it below every real count.
            if (file.tile >= 0) {
                const Tile& t = d_.tiles()[static_cast<std::size_t>(file.tile)];
                o().append("<td class=\"n\" data-v=\"").append(std::to_string(t.points));
                o().append("\">").append(grouped(t.points)).append("</td><td>");
                put_html(o(), d_.values(version).text(t.values[version]));
                o() += "</td><td>";
                put_html(o(), d_.values(point_format).text(t.values[point_format]));
                o() += "</td>";
            } else {
                o() += "<td class=\"n\" data-v=\"-1\">\u2013</td><td>\u2013</td><td>\u2013</td>";
            }
            o().append("<td class=\"v\"><i class=\"sw ").append(l.key).append("\"></i>");
            o().append(l.symbol).append(" ").append(l.label).append("</td><td>");
            // A file's own error is shown instead of its rules. A check with status "error" shows
            // its message before any rules.
            if (!file.error.empty()) {
                o() += html_text(file.error);
            } else if (file.check != nullptr) {
                if (file.check->status == "error") {
                    o() += html_text(file.check->error) + (file.check->rules.empty() ? "" : " ");
                }
                // Two passes put the errors first and the warnings after, each in the file's
                // order. Each rule's escaped message and count go into its title, shown on
                // pointing.
                for (const bool errors : {true, false}) {
                    for (const RuleHit& r : file.check->rules) {
                        if (r.error != errors) {
                            continue;
                        }
                        o().append(r.error ? "<span class=\"rule e\" title=\""
                                           : "<span class=\"rule w\" title=\"");
                        put_html(o(), r.message);
                        o().append(" (").append(grouped(r.count)).append(")\">");
                        put_html(o(), r.id);
                        o() += "</span>";
                    }
                }
            }
            o() += "</td>";
            if (density) {
                const FileStats* s = file.stats;
                if (s != nullptr && s->has_density) {
                    // `data-v` keeps the full density for sorting, while the cell shows it rounded
                    // to hundredths: 12.3456 shows as 12.35.
                    o() += "<td class=\"n\" data-v=\"" + shortest(s->density) + "\">" +
                           shortest(std::round(s->density * 100) / 100) + "</td>";
                } else {
                    o() += "<td class=\"n\" data-v=\"-1\">\u2013</td>";
                }
            }
            o() += "</tr>\n";
            // Streaming may hand over a piece between rows. In the table's own copy this does
            // nothing.
            piece_done();
        }
        o() += "</tbody></table>\n</section>\n";
    }

    // Added up over files whose statistics are marked ok: points per class value, shown as bars
    // scaled to the largest class. The value map keeps classes in ascending order.
    void classes() {
        if (!in_.have_stats) {
            return;
        }
        o() += "<section id=\"classes\">\n<h2>Classes of the points</h2>\n";
        std::map<unsigned, uint64_t> total;
        bool legacy = false, newer = false;
        uint64_t files = 0, points = 0;
        for (const PageFile& file : in_.files) {
            const FileStats* s = file.stats;
            if (s == nullptr || !s->ok) {
                continue;
            }
            ++files;
            for (const auto& [value, n] : s->classes) {
                total[value] += n;
                points += n;
            }
            if (file.tile >= 0) {
                const Tile& t = d_.tiles()[static_cast<std::size_t>(file.tile)];
                const std::string& format = value_of(t, point_format);
                // A format written as one digit from 0 to 5 counts as legacy, so "3" is legacy and
                // "10" is not.
                const bool old = format.size() == 1 && format[0] >= '0' && format[0] <= '5';
                (old ? legacy : newer) = true;
            }
        }
        if (total.empty()) {
            o() += "<p class=\"note\">No statistics of a file read.</p>\n</section>\n";
            return;
        }
        o() += "<p class=\"note\">" + grouped(points) + " points of " + grouped(files) +
               (files == 1 ? " file" : " files") + " with statistics, by class.</p>\n";
        uint64_t most = 0;
        for (const auto& [value, n] : total) {
            most = std::max(most, n);
        }
        const double row_h = 24, label_w = 300, bar_w = 560;
        const double height = row_h * static_cast<double>(total.size()) + 8;
        o() += "<svg class=\"bars\" viewBox=\"0 0 1000 ";
        put_coordinate(o(), height);
        o() += "\" role=\"img\" aria-label=\"Points by class\" style=\"width:100%;height:auto\">\n";
        double y = 4;
        for (const auto& [value, n] : total) {
            // Legacy names are used only when every counted file is legacy. If both kinds are
            // present and the two tables name a value differently, both names are shown, the newer
            // first.
            std::string name = class_name(value, legacy && !newer);
            if (legacy && newer && class_name(value, true) != class_name(value, false)) {
                name = class_name(value, false) + " / " + class_name(value, true);
            }
            // The share is of all counted points: 250 of 1000 shows as "25.0 %".
            const double share =
                points > 0 ? static_cast<double>(n) / static_cast<double>(points) : 0;
            // The largest class gets the full 560 units, and others get their share of that. Every
            // bar is at least 1 unit wide so that a tiny class still shows.
            const double len =
                most > 0 ? bar_w * static_cast<double>(n) / static_cast<double>(most) : 0;
            o() += "<g><text x=\"0\" y=\"";
            put_coordinate(o(), y + 16);
            o() += "\">" + std::to_string(value) + " " + html_text(name) + "</text><rect x=\"";
            put_coordinate(o(), label_w);
            o() += "\" y=\"";
            put_coordinate(o(), y + 3);
            o() += "\" width=\"";
            put_coordinate(o(), std::max(len, 1.0));
            o() += "\" height=\"";
            put_coordinate(o(), row_h - 6);
            o() += "\" fill=\"#3B528B\"><title>" + std::to_string(value) + " " + html_text(name) +
                   ": " + grouped(n) + " points</title></rect><text x=\"";
            put_coordinate(o(), label_w + std::max(len, 1.0) + 8);
            o() += "\" y=\"";
            put_coordinate(o(), y + 16);
            o() += "\">" + grouped(n) + " (" + fixed(share * 100, 1) + " %)</text></g>\n";
            y += row_h;
        }
        o() += "</svg>\n</section>\n";
    }

    // These three are references, so the Page and its copy in make() must not outlive the input
    // handed to make_page.
    const PageInput& in_;
    const Delivery& d_;
    const Findings& f_;
    std::vector<FileVerdict> verdicts_;
    // Indexed by the integer value of a FileVerdict, in the order of kLooks.
    std::array<uint64_t, 5> counts_{};
    // The value id of the coordinate system most tiles use, or empty when no value was ranked.
    std::optional<uint32_t> majority_;
    std::vector<int64_t> tile_file_; // by tile, its file's place, -1 for none
    // The four upper edges of the lower density steps; they are set only in density mode, by
    // density_steps().
    std::array<double, 4> density_edges_{};
    struct Range {
        double low = 0, high = 0;
        bool any = false;
    };
    // The lowest and highest density in each of the five steps, for the legend; `any` marks a step
    // that holds at least one.
    std::array<Range, 5> density_ranges_{};
    // The text made so far. When streaming, it is only what has not been handed over yet.
    std::string out_;
    const PagePut* put_ = nullptr;
};

} // namespace

void put_html(std::string& out, std::string_view bytes) {
    // Plain printable ASCII goes in runs; every other byte is looked at.
    const auto plain = [](unsigned char c) {
        return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    };
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = i;
        while (run < bytes.size() && plain(static_cast<unsigned char>(bytes[run]))) {
            ++run;
        }
        out.append(bytes.data() + i, run - i);
        i = run;
        // A run that reaches the end leaves nothing to decode, and decode_utf8 must not be called
        // at the end.
        if (i == bytes.size()) {
            break;
        }
        const auto [cp, n] = decode_utf8(bytes, i);
        if (n == 0) {
            put_hex(out, "\\x", static_cast<unsigned char>(bytes[i]), 2);
            ++i;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F) {
            put_hex(out, "\\x", cp, 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
                   (cp & 0xFFFE) == 0xFFFE) {
            put_hex(out, "\\u", cp, cp > 0xFFFF ? 6 : 4);
        } else if (cp == '&') {
            out += "&amp;";
        } else if (cp == '<') {
            out += "&lt;";
        } else if (cp == '>') {
            out += "&gt;";
        } else if (cp == '"') {
            out += "&quot;";
        } else if (cp == '\'') {
            out += "&#39;";
        } else {
            out.append(bytes.data() + i, n);
        }
        i += n;
    }
}

// The 8 spare bytes cover a few entities or escapes without a second allocation.
std::string html_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    put_html(out, bytes);
    return out;
}

// An unread header and a check with status "error" both count as not readable. Any status other
// than "error" or "fails" passes, with warnings when the check counted any.
FileVerdict verdict_of(const PageFile& file) {
    if (file.tile < 0) {
        return FileVerdict::unreadable;
    }
    if (file.check == nullptr) {
        return FileVerdict::unchecked;
    }
    const FileCheck& c = *file.check;
    if (c.status == "error") {
        return FileVerdict::unreadable;
    }
    if (c.status == "fails") {
        return FileVerdict::fails;
    }
    return c.warnings > 0 ? FileVerdict::warnings : FileVerdict::pass;
}

// Keeps the whole page in memory and returns it.
std::string make_page(const PageInput& page) {
    return Page(page, nullptr).make();
}

// Hands the page to `put` in pieces as they are made; nothing is returned.
void make_page(const PageInput& page, const PagePut& put) {
    Page(page, &put).make();
}

} // namespace zandrel
