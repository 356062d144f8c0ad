// Runs the per-file work on a pool of threads and prints each file's output in the order of the
// arguments, as soon as it and every file before it are done; optionally with a progress line.
#pragma once

#include "commands.hpp"
#include "file_list.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zandrel {

// The names of a run, handed to the workers one at a time in their order: the names given, then
// those that a file list brings as it is read, so that work starts as the names arrive and the
// list is never held whole.
class FileNames {
  public:
    explicit FileNames(std::vector<std::string> given, NameReader* list = nullptr);

    // The next name and its place in the run; false when no name is left. Called by every
    // worker; a worker may wait here for the list to bring a name.
    bool take(std::string& name, std::size_t& index);
    // Reads names of the list ahead, until the run holds `n` names or the list ends: for a list
    // that never makes a read wait (a regular file), so that count() may be known at once.
    void read_ahead(std::size_t n);
    // How many names the run has, when that is known before they are all taken.
    std::optional<std::size_t> count() const;
    // The names given, when they are the whole run (for the progress line's total of bytes).
    const std::vector<std::string>* whole() const;

  private:
    bool next_of_list(std::string& name);

    mutable std::mutex mutex_;
    std::vector<std::string> given_;
    NameReader* list_;
    std::deque<std::string> ahead_; // names of the list read ahead
    std::size_t taken_ = 0;
    bool list_ended_ = false;
};

struct RunOptions {
    unsigned jobs = 1;
    bool progress = false;  // the self-updating line on standard error
    bool immediate = false; // each file's output written at once, with one write call
    // While it holds true (a worker waits for the names of a list), each output is flushed as
    // soon as it is printed, so that what is done shows before more names come.
    const std::atomic<bool>* flush_while = nullptr;
};

using Work = std::function<FileOutcome(const std::string& file, std::size_t index)>;

// How a run ended.
struct RunEnd {
    Verdict verdict = fine; // the largest verdict of the files reported
    int output_error = 0;   // the error number of a failed immediate write, 0 when none
    int signal = 0;         // the interrupt that stopped the run, 0 when none
};

// Works on every file with up to `options.jobs` threads: as many as can be started, down to the
// calling thread alone. The commits of the outcomes (see FileOutcome) run one at a time in the
// order of the files, each just before its output is printed. A run stops taking files after an
// interrupt caught by os::catch_interrupts or a failed immediate write; the files it did not
// commit are left as they are.
RunEnd run_files(FileNames& files, const RunOptions& options, const Work& work);

} // namespace zandrel
