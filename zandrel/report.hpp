// `zandrel report`: one self-contained HTML5 page that shows a delivery to people who would
// rather look than read JSON Lines: the verdict at the top, the delivery's properties as the
// summary gives them, a map of the tiles coloured by verdict (or by point density), the rules
// that fire, the files, and the class histogram when statistics are given. The page needs no
// network and no script to be read; a little inline script sorts and filters the file table.
#pragma once

#include "commands.hpp"
#include "crs_names.hpp"
#include "delivery.hpp"
#include "summary.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zandrel {

// A rule that fired in a file, as `zandrel check --json` lists it. Its texts are held by the
// table of checks it was read into (see FileChecks), or by the check made here (FileCheck::texts).
struct RuleHit {
    std::string_view id;
    bool error = true; // severity error, else warning
    uint64_t count = 0;
    std::string_view message;
};

// A file's check: "ok", "fails" or "error" (it could not be checked, `error` says why), and the
// rules that fired.
struct FileCheck {
    std::string status;
    std::string error;
    bool quick = false; // only what needs no point record
    uint64_t errors = 0;
    uint64_t warnings = 0;
    std::pmr::vector<RuleHit> rules;
    std::shared_ptr<const std::string> texts; // the ids and messages of a check made here
};

// The checks of a delivery by the file's name as the check gave it (its exact bytes, from
// file_base64 where there is one). Their names, rules and messages, tens of thousands of small
// texts, are held in blocks of the table's own, taken as they fill and given back together.
class FileChecks {
  public:
    using Entry = std::pair<std::string_view, FileCheck>;
    using const_iterator = std::vector<Entry>::const_iterator;

    FileChecks() = default;
    FileChecks(const FileChecks&) = delete;
    FileChecks& operator=(const FileChecks&) = delete;

    // Where the names and rules of the checks read into the table are held.
    std::pmr::memory_resource* memory() { return &memory_; }
    // A copy of `text` in that memory.
    std::string_view keep(std::string_view text);

    // The check of a file, which the table must hold (else std::out_of_range).
    const FileCheck& operator[](std::string_view name) const;
    // The file's check, in place of the one it had; `name` is kept by the table.
    void insert_or_assign(std::string_view name, FileCheck check);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    std::size_t size() const { return entries_.size(); }
    // In the order the files first came.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    // The slot that holds `name`, or the empty one where it goes.
    std::size_t slot_of(std::string_view name) const;

    // Declared first: the checks that hold its memory go before it.
    std::pmr::monotonic_buffer_resource memory_;
    std::vector<Entry> entries_;
    // By the hash of the name, open addressing: the entry's place + 1, 0 for none. A power of
    // two, never more than half full.
    std::vector<std::size_t> slots_;
};

// What a page shows of a file's line of `zandrel stats --json`.
struct FileStats {
    bool ok = false;
    uint64_t points = 0;
    std::vector<std::pair<unsigned, uint64_t>> classes; // class value, points; by value
    bool has_density = false;
    double density = 0; // points of all returns per square unit
    std::string unit;   // of the density grid's cell
};
using FileStatsTable = std::unordered_map<std::string, FileStats>;

// Readers of JSON Lines (blank lines skipped, a later line for the same file wins): "" when
// done, else what is wrong and on which line. A line is at most 16 MiB.
std::string read_check_lines(std::istream& in, FileChecks& out);
std::string read_stats_lines(std::istream& in, FileStatsTable& out);

// Bytes from a file (a name, a header text, a message) as HTML text, safe in an element and in a
// quoted attribute: & < > " ' as references, control characters and bytes that are not UTF-8
// as visible escapes (\x01, \xFF, \u0085), so that nothing a file holds is ever markup.
std::string html_text(std::string_view bytes);
// The same, appended to `out`.
void put_html(std::string& out, std::string_view bytes);

// What a file is on the page.
enum class FileVerdict { pass, warnings, fails, unreadable, unchecked };

// What the tiles of the map are coloured by.
enum class MapColour { verdict, density };

// One file of the page, in the order of the run.
struct PageFile {
    std::string name;
    int64_t tile = -1; // its place among the delivery's tiles, -1 when its header was not read
    std::string error; // why its header could not be read
    const FileCheck* check = nullptr; // none: not checked
    const FileStats* stats = nullptr;
};

// The verdict of a file: not readable when its header or its check could not be read.
FileVerdict verdict_of(const PageFile& file);

struct PageInput {
    const Delivery& delivery;
    const Findings& findings;
    std::span<const PageFile> files;
    std::string title;
    bool quick = false;       // the checks were made here, headers only
    bool have_checks = false; // check results were given or made
    bool have_stats = false;
    MapColour map = MapColour::verdict;
    std::optional<CrsUnit> unit; // of the majority's coordinate system, when known
};

// The whole page.
std::string make_page(const PageInput& page);
// The same, handed to `put` in pieces of about a MiB as it is made: `put` takes the text of the
// string it is given and leaves it empty.
void make_page(const PageInput& page, const std::function<void(std::string&)>& put);

struct ReportOptions {
    std::string page;  // the HTML file to write
    std::string title; // "" for one made from the files
    std::string check; // JSON Lines of `zandrel check --json`, "" to check here with --quick
    std::string stats; // JSON Lines of `zandrel stats --json`, "" for none
    MapColour map = MapColour::verdict;
};

class Report {
  public:
    explicit Report(ReportOptions options);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // Before any file is read: the page's name is checked, the statistics are read, and the
    // check results are read on a thread of their own while the files are (what is wrong with
    // them is said by finish). False after a message on standard error.
    bool prepare();
    // The work of one file, on any thread: its header and VLRs described as the summary does,
    // and without check results its quick check; the commit, run in the order of the files,
    // adds it to the page. The output is empty.
    FileOutcome gather(const std::string& file);
    // Writes the page (through a file beside it, renamed into place once whole) and one line on
    // `out` that counts the verdicts: the status of the run (2 when a file or its check could
    // not be read or the page not written, 1 when a file fails or the delivery is not uniform).
    Verdict finish(std::FILE* out);

  private:
    ReportOptions options_;
    Summary summary_;
    FileChecks checks_;
    std::unique_ptr<std::ifstream> check_in_;
    std::thread check_reader_;
    std::string check_error_; // what is wrong with the check results, once read
    FileStatsTable stats_;
    std::vector<PageFile> files_;
    // The checks made here (--quick), one a file; their addresses stay put.
    std::vector<std::unique_ptr<FileCheck>> own_checks_;
};

} // namespace zandrel
