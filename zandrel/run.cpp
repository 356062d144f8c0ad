#include "run.hpp"

#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zandrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The most bytes of finished outputs that wait for their turn before the workers wait too.
constexpr std::size_t kMostWaiting = 16 << 20;

// The line is first drawn after this long (quick runs stay clean), then at most every tick.
constexpr auto first_draw = 100ms;
constexpr auto tick = 100ms;

std::string size_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char out[32];
    std::snprintf(out, sizeof out, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return out;
}

std::string duration_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char out[32];
    if (s >= 3600) {
        std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
    }
    return out;
}

// The progress line on standard error: files and bytes done, the rate and the time left. The
// total of bytes comes from a background pass over the arguments' sizes.
class Progress {
  public:
    Progress(const FileNames& files, bool on)
        : files_(files.whole()), count_(files.count()), on_(on),
          escapes_(on && os::terminal_escapes(stderr)), start_(Clock::now()) {
        if (on_ && files_ != nullptr) {
            // Without a thread for it, the line goes on without the total of bytes.
            try {
                sizer_ = std::thread([this] { sum_sizes(); });
            } catch (const std::system_error&) {
            }
        }
    }
    ~Progress() {
        stop_ = true;
        if (sizer_.joinable()) {
            sizer_.join();
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void finished(std::uint64_t bytes) {
        done_files_.fetch_add(1, std::memory_order_relaxed);
        done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
    bool on() const { return on_; }

    // Draws the line when the first draw is due and a tick has passed since the last one.
    void maybe_draw() {
        const auto now = Clock::now();
        if (!on_ || now - start_ < first_draw || now - last_ < tick) {
            return;
        }
        last_ = now;
        shown_ = true;
        // The line is cut to the width, and clears the rest of the terminal's line: with an
        // escape where the terminal takes one, else with blanks up to the last column.
        const std::size_t width = os::terminal_width(stderr);
        std::string line = text(now);
        line.resize(std::min<std::size_t>(line.size(), width - 1));
        if (escapes_) {
            line = "\r" + line + "\x1b[K";
        } else {
            line = "\r" + line + std::string(width - 1 - line.size(), ' ');
        }
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    // Clears the line; the next draw still waits for its tick.
    void clear() {
        if (shown_) {
            if (escapes_) {
                std::fputs("\r\x1b[K", stderr);
            } else {
                const std::size_t width = os::terminal_width(stderr);
                std::fputs(("\r" + std::string(width - 1, ' ') + "\r").c_str(), stderr);
            }
            std::fflush(stderr);
            shown_ = false;
        }
    }

  private:
    void sum_sizes() {
        std::uint64_t total = 0;
        for (const std::string& f : *files_) {
            if (stop_) {
                return;
            }
            uint64_t size = 0;
            total += os::regular_file_size(f.c_str(), size) ? size : 0;
        }
        total_bytes_ = total;
        total_known_ = true;
    }

    std::string text(Clock::time_point now) const {
        const std::size_t files = done_files_.load(std::memory_order_relaxed);
        const double bytes = static_cast<double>(done_bytes_.load(std::memory_order_relaxed));
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? bytes / seconds : 0;
        // Without the count (names that come from a list as it is read), the files done alone.
        std::string out = "zandrel: " + std::to_string(files) +
                          (count_ ? "/" + std::to_string(*count_) : std::string()) + " files, " +
                          size_text(bytes);
        double left = -1;
        if (total_known_) {
            const double total = static_cast<double>(total_bytes_.load());
            out += " of " + size_text(total);
            if (rate > 0) {
                left = std::max(0.0, total - bytes) / rate;
            }
        } else if (files > 0 && count_) {
            left = seconds / static_cast<double>(files) * static_cast<double>(*count_ - files);
        }
        out += ", " + size_text(rate) + "/s";
        if (left >= 0) {
            out += ", " + duration_text(left) + " left";
        }
        return out;
    }

    const std::vector<std::string>* files_;  // the names whose sizes make the total, or none
    const std::optional<std::size_t> count_; // the files of the run, when known
    const bool on_;
    const bool escapes_; // the terminal clears a line on "\x1b[K"
    const Clock::time_point start_;
    Clock::time_point last_{};
    bool shown_ = false;
    std::atomic<std::size_t> done_files_{0};
    std::atomic<std::uint64_t> done_bytes_{0};
    std::atomic<std::uint64_t> total_bytes_{0};
    std::atomic<bool> total_known_{false};
    std::atomic<bool> stop_{false};
    std::thread sizer_;
};

// Finished outputs waiting for their turn, in a ring of `window` slots. The thread that finishes
// the next file to print becomes the printer: it commits and prints that file and every finished
// file after it, with the lock released while it commits, so that the other workers go on. A
// worker takes an index only within the window ahead of the printed ones, and, but for the next
// file to print, only while the outputs waiting hold less than kMostWaiting bytes, so memory
// stays small whatever the file count and whatever the files hold.
class Ordered {
  public:
    Ordered(std::size_t window, Progress& progress, bool share_terminal, bool immediate,
            const std::atomic<bool>* flush_while)
        : slots_(window), progress_(progress), share_terminal_(share_terminal),
          immediate_(immediate), flush_while_(flush_while) {}

    // Blocks until `index` fits in the window; false when the run is stopping. The next file to
    // print never waits, so the run always goes on.
    bool wait_for_room(std::size_t index) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return stopping() || (index < printed_ + slots_.size() &&
                                  (index == printed_ || waiting_bytes_ < kMostWaiting));
        });
        return !stopping();
    }
    // Stores the outcome of file `index`, and prints what is ready in order.
    void put(std::size_t index, FileOutcome outcome) {
        std::unique_lock lock(mutex_);
        waiting_bytes_ += outcome.output.size();
        slots_[index % slots_.size()] = std::move(outcome);
        if (printing_) {
            return; // the printer will reach it
        }
        printing_ = true;
        for (;;) {
            auto& next = slots_[printed_ % slots_.size()];
            if (!next.has_value() || stopping()) {
                break;
            }
            FileOutcome ready = std::move(*next);
            next.reset();
            waiting_bytes_ -= ready.output.size();
            lock.unlock();
            const bool shown = commit_and_print(ready);
            lock.lock();
            if (shown) {
                verdict_ = std::max(verdict_, ready.verdict);
            }
            ++printed_;
            room_.notify_all();
        }
        printing_ = false;
        room_.notify_all();
    }
    // Draws the progress line unless a result is being printed.
    void tick() {
        std::unique_lock lock(commit_mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            progress_.maybe_draw();
        }
    }
    bool stopping() const { return os::interrupted() != 0 || output_error_ != 0; }
    Verdict verdict() {
        std::lock_guard lock(mutex_);
        return verdict_;
    }
    int output_error() const { return output_error_; }

  private:
    // Commits the outcome and prints it; false when the run stopped before it.
    bool commit_and_print(FileOutcome& outcome) {
        std::lock_guard commit(commit_mutex_);
        if (outcome.commit) {
            if (stopping()) {
                return false; // an interrupted run starts no further write
            }
            try {
                outcome.commit(outcome);
            } catch (const std::exception&) {
                outcome.output.clear(); // no memory left even for its line
                outcome.verdict = trouble;
            }
        }
        if (share_terminal_) {
            progress_.clear();
        }
        if (immediate_) {
            // One write call a line, now: a run stopped by a signal names every file that it
            // changed.
            errno = 0;
            if (!os::write_unbuffered(stdout, outcome.output.data(), outcome.output.size())) {
                output_error_ = errno != 0 ? errno : EIO;
            }
        } else {
            std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
            // Before the progress line is drawn again; and now, rather than when the buffer is
            // full, while the run waits for more names.
            if (share_terminal_ || (flush_while_ != nullptr && flush_while_->load())) {
                std::fflush(stdout);
            }
        }
        return true;
    }

  public:
    // Waits for the commit in progress, if any, and its line, then ends the process as the
    // caught interrupt would have: the files being read are left as they are.
    [[noreturn]] void end_by_interrupt() {
        commit_mutex_.lock();
        progress_.clear();
        std::fflush(stdout);
        os::end_by_signal(os::interrupted());
    }

  private:
    std::mutex mutex_;
    std::mutex commit_mutex_; // held while a file is committed and printed
    std::condition_variable room_;
    std::vector<std::optional<FileOutcome>> slots_;
    std::size_t printed_ = 0;
    std::size_t waiting_bytes_ = 0; // the outputs in the slots
    bool printing_ = false;
    Verdict verdict_ = fine;
    std::atomic<int> output_error_{0};
    Progress& progress_;
    const bool share_terminal_;
    const bool immediate_;
    const std::atomic<bool>* flush_while_;
};

} // namespace

FileNames::FileNames(std::vector<std::string> given, NameReader* list)
    : given_(std::move(given)), list_(list), list_ended_(list == nullptr) {}

bool FileNames::next_of_list(std::string& name) {
    if (!ahead_.empty()) {
        name = std::move(ahead_.front());
        ahead_.pop_front();
        return true;
    }
    if (list_ended_ || !list_->next(name)) {
        list_ended_ = true;
        return false;
    }
    return true;
}

bool FileNames::take(std::string& name, std::size_t& index) {
    std::lock_guard lock(mutex_);
    if (taken_ < given_.size()) {
        name = given_[taken_]; // a copy: the progress line reads them meanwhile
    } else if (!next_of_list(name)) {
        return false;
    }
    index = taken_++;
    return true;
}

void FileNames::read_ahead(std::size_t n) {
    std::lock_guard lock(mutex_);
    while (!list_ended_ && given_.size() + ahead_.size() < n) {
        std::string name;
        if (!list_->next(name)) {
            list_ended_ = true;
            break;
        }
        ahead_.push_back(std::move(name));
    }
}

std::optional<std::size_t> FileNames::count() const {
    std::lock_guard lock(mutex_);
    if (!list_ended_) {
        return std::nullopt;
    }
    return given_.size() + ahead_.size() + (taken_ > given_.size() ? taken_ - given_.size() : 0);
}

const std::vector<std::string>* FileNames::whole() const {
    return list_ == nullptr ? &given_ : nullptr;
}

RunEnd run_files(FileNames& files, const RunOptions& options, const Work& work) {
    // Every worker but this thread, as long as names come; without the count, as many as asked.
    const std::optional<std::size_t> count = files.count();
    const std::size_t jobs = std::clamp<std::size_t>(
        options.jobs, 1, std::max<std::size_t>(count.value_or(SIZE_MAX), 1));
    Progress progress(files, options.progress);
    const bool share_terminal = progress.on() && os::same_terminal(stdout, stderr);
    Ordered ordered(std::max<std::size_t>(64, 16 * jobs), progress, share_terminal,
                    options.immediate, options.flush_while);

    // This thread is one of the workers; the others are started for -j above 1, as many as the
    // system gives.
    const auto worker = [&] {
        std::string file;
        for (std::size_t i; files.take(file, i);) {
            if (!ordered.wait_for_room(i)) {
                return;
            }
            FileOutcome outcome;
            try {
                outcome = work(file, i);
            } catch (const std::exception&) {
                outcome.verdict = trouble; // no memory left even for its line
            }
            progress.finished(outcome.bytes);
            ordered.put(i, std::move(outcome));
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(jobs - 1);
    for (std::size_t j = 1; j < jobs; ++j) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // no more threads: the ones started, and this one, do the work
        }
    }
    // The progress line is drawn by a thread of its own, so that it moves on during long files;
    // the same thread ends a run that writes as soon as an interrupt is caught and the write in
    // progress is done. Without such a thread there is no line, and an interrupt stops the run
    // between two files.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread ticker;
    if (progress.on() || options.immediate) {
        try {
            ticker = std::thread([&] {
                std::unique_lock lock(done_mutex);
                while (!done_changed.wait_for(lock, tick / 2, [&] { return done; })) {
                    lock.unlock();
                    if (options.immediate && os::interrupted() != 0) {
                        ordered.end_by_interrupt();
                    }
                    ordered.tick();
                    lock.lock();
                }
            });
        } catch (const std::system_error&) {
        }
    }
    worker();
    for (std::thread& t : pool) {
        t.join();
    }
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_changed.notify_all();
    if (ticker.joinable()) {
        ticker.join();
    }
    progress.clear();
    return {ordered.verdict(), ordered.output_error(), os::interrupted()};
}

} // namespace zandrel
