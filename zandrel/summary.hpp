// `zandrel summary`: one report for all the files of a delivery, from their headers and VLRs:
// totals, the values of each property with the files that hold them, the files alone in a
// minority, shared GUIDs and file source ids, overlapping boxes, the files that could not be
// read; as text, or as one JSON object that is also a partial summary, which `--merge` combines
// with others into the summary of the whole; and the tile index as GeoJSON.
#pragma once

#include "commands.hpp"
#include "delivery.hpp"
#include "tile_index.hpp"

#include <cstddef>
#include <cstdio>
#include <istream>
#include <span>
#include <string>

namespace zandrel {

struct SummaryOptions {
    bool json = false;
    bool escape = false;  // names and texts shown with controls escaped (a terminal)
    double tolerance = 0; // overlaps count from an area above this
    std::string index;    // the GeoJSON file to write, "" for none
    std::string check;    // JSON Lines of `zandrel check --json` for the index, "" for none
    unsigned threads = 1; // that may work out the index's polygons
};

class Summary {
  public:
    explicit Summary(SummaryOptions options) : options_(std::move(options)) {}
    Summary(const Summary&) = delete;
    Summary& operator=(const Summary&) = delete;

    // Before any file is read: the check results are read and PROJ is loaded when the index is
    // asked for. False after a message on standard error.
    bool prepare();
    // Room for this many files.
    void expect(std::size_t files);
    // The work of one file, on any thread: its header and VLRs described; the outcome's commit,
    // run in the order of the files, adds it to the delivery. The output is empty.
    FileOutcome gather(const std::string& file);
    // Adds the files of the partial summaries, in their order. False after a message on
    // standard error.
    bool merge(std::span<const std::string> parts);
    // Writes the index (when asked) and then the report: the verdict of the delivery (2 when a
    // file could not be read or the index not written, 1 when the files do not agree, else 0).
    Verdict report(std::FILE* out);

    const Delivery& delivery() const { return delivery_; }

  private:
    SummaryOptions options_;
    Delivery delivery_;
    CheckResults checks_;
};

// The report of a delivery on `out`, as text or (options.json) as the JSON object that is a
// partial summary; with what became of the index when one was written.
void write_report(std::FILE* out, const Delivery& delivery, const Findings& findings,
                  const SummaryOptions& options, const IndexReport* index);

// Adds the files of one partial summary (the JSON object of `summary --json`) to `delivery`.
// "" when done, else what is wrong with it. An empty text is a summary of no file (a shard that
// got none).
std::string read_partial_summary(std::istream& in, Delivery& delivery);

} // namespace zandrel
