// The per-file work of each subcommand: one library call, and its result as text or as one JSON
// object, with the verdict that feeds the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zandrel {

// Exit statuses, as diff and grep give them; a run ends with the largest of its files'.
enum Verdict : int { fine = 0, differs = 1, trouble = 2 };

struct Settings {
    bool json = false;
    bool exact = false;     // bounds match bit for bit
    bool dry_run = false;   // rebuild writes nothing
    bool escape = false;    // names and file texts shown with controls escaped (a terminal)
    bool whole_wkt = false; // info shows the whole WKT text, not its first line
    unsigned threads = 1;   // threads that may decode the chunks of one compressed file
    bool quick = false;     // check: only what needs no point record
    bool lbs = false;       // check: the delivery profile's rules as well
    bool strict = false;    // check: a warning fails a file
    std::vector<std::string> ignore{}; // check: rules not checked
    bool stats = false;                // check: the statistics too, from the same pass
    double cell = 1.0;                 // stats: the density grid's cell
    bool withheld = false;             // stats: withheld points count in the density
};

// What one file gave: the output (whole lines), the verdict and the file's size in bytes.
struct FileOutcome {
    std::string output;
    Verdict verdict = fine;
    std::uint64_t bytes = 0;
    // The part of the work that must be done in the order of the files, one file at a time,
    // right before its output is printed (the rebuild's write); it sets output and verdict.
    std::function<void(FileOutcome&)> commit;
};

// The outcome of a file whose work failed for want of memory or of another resource: `what`
// names it.
FileOutcome failed_outcome(const std::string& file, const std::string& what,
                           const Settings& settings);

FileOutcome info_file(const std::string& file, std::size_t index, const Settings& settings);
FileOutcome verify_file(const std::string& file, std::size_t index, const Settings& settings);
FileOutcome rebuild_file(const std::string& file, std::size_t index, const Settings& settings);
FileOutcome check_file(const std::string& file, std::size_t index, const Settings& settings);
FileOutcome stats_file(const std::string& file, std::size_t index, const Settings& settings);

// Whether a rule has the id `id` ("P03").
bool rule_known(const std::string& id);

} // namespace zandrel
