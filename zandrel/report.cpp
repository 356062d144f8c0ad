#include "report.hpp"

#include "messages.hpp"

#include <Zandrel_LiDAR.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>

namespace zandrel {

namespace {

std::filesystem::path utf8_path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Opens a file of results for reading: a regular file or a pipe, not a folder. False after a
// message.
bool open_results(const std::string& name, const char* what, std::ifstream& in) {
    std::error_code ec;
    if (std::filesystem::is_directory(utf8_path(name), ec)) {
        std::fprintf(stderr, "zandrel: cannot read the %s %s: it is a folder\n", what,
                     name.c_str());
        return false;
    }
    in.open(utf8_path(name), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zandrel: cannot read the %s %s: %s\n", what, name.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The quick check of a file (no point record read), through the library's check.
std::unique_ptr<FileCheck> quick_check(const std::string& file) {
    auto check = std::make_unique<FileCheck>();
    zandrel_check_report* r = nullptr;
    const int status = zandrel_check(file.c_str(), ZANDREL_CHECK_QUICK, 1, nullptr, 0, &r);
    check->quick = true;
    if (r == nullptr) {
        const zandrel_header none{};
        check->status = "error";
        check->error = error_message(status, none);
        return check;
    }
    check->errors = r->errors;
    check->warnings = r->warnings;
    check->status = status != ZANDREL_OK ? "error" : r->errors > 0 ? "fails" : "ok";
    if (status != ZANDREL_OK) {
        check->error = error_message(status, r->header, r->detail);
    }
    // The ids and messages in one text that the check holds, the rules pointing into it.
    auto texts = std::make_shared<std::string>();
    for (uint32_t i = 0; i < r->finding_count; ++i) {
        const zandrel_finding& f = r->findings[i];
        texts->append(f.id, strnlen(f.id, sizeof f.id));
        texts->append(f.message, strnlen(f.message, sizeof f.message));
    }
    const std::string_view all = *texts;
    std::size_t at = 0;
    for (uint32_t i = 0; i < r->finding_count; ++i) {
        const zandrel_finding& f = r->findings[i];
        const std::size_t id = strnlen(f.id, sizeof f.id);
        const std::size_t message = strnlen(f.message, sizeof f.message);
        check->rules.push_back(RuleHit{all.substr(at, id), f.severity == ZANDREL_SEVERITY_ERROR,
                                       f.count, all.substr(at + id, message)});
        at += id + message;
    }
    check->texts = std::move(texts);
    zandrel_check_free(r);
    return check;
}

// The page's name must not be that of a point cloud, nor of anything but a file.
bool page_name_fits(const std::string& page) {
    std::string lower = page;
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower.ends_with(".las") || lower.ends_with(".laz")) {
        std::fprintf(stderr,
                     "zandrel: the page %s would take the name of a point cloud: name an HTML "
                     "file\n",
                     page.c_str());
        return false;
    }
    std::error_code ec;
    const std::filesystem::file_status was = std::filesystem::status(utf8_path(page), ec);
    if (std::filesystem::exists(was) && !std::filesystem::is_regular_file(was)) {
        std::fprintf(stderr, "zandrel: the page %s is not a regular file\n", page.c_str());
        return false;
    }
    return true;
}

// Writes the pieces of a file handed to it in their order, on a thread of its own when one can
// be had (the file is then written while the next piece is made; at most two pieces wait).
class PieceWriter {
  public:
    explicit PieceWriter(std::ofstream& out) : out_(out) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Written here, piece by piece.
        }
    }
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Takes the text of `piece`, which is left empty.
    void put(std::string& piece) {
        if (!thread_.joinable()) {
            write(piece);
            piece.clear();
            return;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return waiting_.size() < 2; });
        waiting_.push_back(std::move(piece));
        piece = std::move(spare_); // the memory of a piece written, when there is one
        piece.clear();
        ready_.notify_one();
    }
    // Once every piece is written: the error of the first write that failed, 0 when none.
    int finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                done_ = true;
            }
            ready_.notify_one();
            thread_.join();
        }
        return failed_;
    }

  private:
    void write(const std::string& piece) {
        if (out_) {
            out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            failed_ = out_ ? 0 : errno;
        }
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !waiting_.empty() || done_; });
            if (waiting_.empty()) {
                return;
            }
            std::string piece = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            write(piece);
            lock.lock();
            spare_ = std::move(piece);
            room_.notify_one();
        }
    }

    std::ofstream& out_;
    int failed_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> waiting_;
    std::string spare_;
    bool done_ = false;
    std::thread thread_;
};

// Writes what `make` hands to the function it is given into `path` through `path.part`, renamed
// into place once whole: "" when done, else why not. Through a symbolic link, the file it names
// is replaced, not the link.
template <class Make> std::string write_whole(const std::string& path, Make make) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = utf8_path(path);
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        target = fs::weakly_canonical(target, ec);
    }
    fs::path part = target;
    part += ".part";
    fs::remove(part, ec);
    std::string why;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            return std::string("it cannot be created (") + std::strerror(errno) + ")";
        }
        // The error of the first write that fails (the making of the page goes on to its end).
        int failed = 0;
        try {
            PieceWriter writer(out);
            make([&writer](std::string& piece) { writer.put(piece); });
            failed = writer.finish();
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        } catch (const std::exception& e) {
            why = e.what(); // a thread that cannot be had
        }
        if (why.empty() && out) {
            out.flush();
            failed = out ? 0 : errno;
        }
        if (why.empty() && !out) {
            why = std::string("it cannot be written (") + std::strerror(failed) + ")";
        }
        out.close();
        if (why.empty() && out.fail()) {
            why = std::string("it cannot be written (") + std::strerror(errno) + ")";
        }
    }
    if (why.empty()) {
        fs::rename(part, target, ec);
        if (ec) {
            why = ec.message();
        }
    }
    if (!why.empty()) {
        fs::remove(part, ec);
    }
    return why;
}

} // namespace

Report::Report(ReportOptions options) : options_(std::move(options)), summary_(SummaryOptions{}) {}

Report::~Report() {
    if (check_reader_.joinable()) {
        check_reader_.join();
    }
}

bool Report::prepare() {
    if (!page_name_fits(options_.page)) {
        return false;
    }
    if (options_.map == MapColour::density && options_.stats.empty()) {
        std::fputs("zandrel: --map density needs the statistics (--stats)\n", stderr);
        return false;
    }
    const auto read = [](const std::string& name, const char* what, auto reader, auto& into) {
        std::ifstream in;
        if (!open_results(name, what, in)) {
            return false;
        }
        if (const std::string why = reader(in, into); !why.empty()) {
            std::fprintf(stderr, "zandrel: the %s %s, %s\n", what, name.c_str(), why.c_str());
            return false;
        }
        return true;
    };
    if (!options_.stats.empty() && !read(options_.stats, "statistics", read_stats_lines, stats_)) {
        return false;
    }
    if (!options_.check.empty()) {
        check_in_ = std::make_unique<std::ifstream>();
        if (!open_results(options_.check, "check results", *check_in_)) {
            return false;
        }
        try {
            check_reader_ =
                std::thread([this] { check_error_ = read_check_lines(*check_in_, checks_); });
        } catch (const std::system_error&) {
            // No thread to be had: read them now.
            check_error_ = read_check_lines(*check_in_, checks_);
        }
    }
    return true;
}

FileOutcome Report::gather(const std::string& file) {
    FileOutcome out = summary_.gather(file);
    std::shared_ptr<FileCheck> quick;
    if (options_.check.empty()) {
        try {
            quick = quick_check(file);
        } catch (const std::bad_alloc&) {
            quick = std::make_shared<FileCheck>();
            quick->status = "error";
            quick->error = "out of memory";
        }
        if (quick->status != "ok") {
            out.verdict = std::max(out.verdict, quick->status == "fails" ? differs : trouble);
        }
    }
    auto summarise = std::move(out.commit);
    out.commit = [this, file, quick, summarise](FileOutcome& outcome) {
        const std::size_t before = summary_.delivery().tiles().size();
        const std::size_t unread = summary_.delivery().unreadable().size();
        summarise(outcome);
        PageFile page_file;
        page_file.name = file;
        if (summary_.delivery().tiles().size() > before) {
            page_file.tile = static_cast<int64_t>(before);
        } else if (summary_.delivery().unreadable().size() > unread) {
            page_file.error = summary_.delivery().unreadable().back().error;
        }
        if (quick) {
            own_checks_.push_back(std::make_unique<FileCheck>(std::move(*quick)));
            page_file.check = own_checks_.back().get();
        }
        files_.push_back(std::move(page_file));
        outcome.output.clear();
    };
    return out;
}

Verdict Report::finish(std::FILE* out) {
    if (check_reader_.joinable()) {
        check_reader_.join();
    }
    if (!check_error_.empty()) {
        std::fprintf(stderr, "zandrel: the check results %s, %s\n", options_.check.c_str(),
                     check_error_.c_str());
        return trouble;
    }
    // The results given are matched by the files' names as given to this run.
    for (PageFile& file : files_) {
        if (!options_.check.empty()) {
            const auto found = checks_.find(file.name);
            file.check = found == checks_.end() ? nullptr : &found->second;
        }
        if (!options_.stats.empty()) {
            const auto found = stats_.find(file.name);
            file.stats = found == stats_.end() ? nullptr : &found->second;
        }
    }
    const Findings findings = find(summary_.delivery(), 0);
    PageInput input{summary_.delivery(), findings, files_, {}, false, false, false, {}, {}};
    input.title = options_.title;
    input.quick = options_.check.empty();
    input.have_checks = true;
    input.have_stats = !options_.stats.empty();
    input.map = options_.map;
    if (!findings.ranked[crs].empty()) {
        const CrsSource& source = summary_.delivery().crs_source(findings.ranked[crs][0]);
        if (source.known()) {
            input.unit = crs_unit(source.epsg, source.wkt);
        }
    }
    Verdict verdict = findings.anything() ? differs : fine;
    uint64_t counts[5] = {};
    for (const PageFile& file : files_) {
        const FileVerdict v = verdict_of(file);
        ++counts[static_cast<int>(v)];
        if (v == FileVerdict::fails) {
            verdict = std::max(verdict, differs);
        } else if (v == FileVerdict::unreadable) {
            verdict = trouble;
        }
    }
    // The page never takes the place of a file it shows (one named without .las or .laz).
    // A file that is the page has the page's size: only the files of that size, and those whose
    // header could not be read, are compared with it.
    std::error_code ec;
    if (std::filesystem::exists(utf8_path(options_.page), ec)) {
        std::error_code size_ec;
        const uintmax_t page_size = std::filesystem::file_size(utf8_path(options_.page), size_ec);
        for (const PageFile& file : files_) {
            if (!size_ec && file.tile >= 0 &&
                summary_.delivery().tiles()[static_cast<std::size_t>(file.tile)].bytes !=
                    page_size) {
                continue;
            }
            if (std::filesystem::equivalent(utf8_path(options_.page), utf8_path(file.name), ec)) {
                std::fprintf(stderr, "zandrel: the page %s is one of the files: not written\n",
                             options_.page.c_str());
                return trouble;
            }
        }
    }
    const auto make = [&input](const std::function<void(std::string&)>& put) {
        make_page(input, put);
    };
    if (const std::string why = write_whole(options_.page, make); !why.empty()) {
        std::fprintf(stderr, "zandrel: cannot write the page %s: %s\n", options_.page.c_str(),
                     why.c_str());
        return trouble;
    }
    std::fprintf(
        out,
        "%s: %zu %s: %llu pass, %llu with warnings, %llu fail, %llu not readable, "
        "%llu not checked\n",
        options_.page.c_str(), files_.size(), files_.size() == 1 ? "file" : "files",
        static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
        static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
        static_cast<unsigned long long>(counts[4]));
    return verdict;
}

} // namespace zandrel
