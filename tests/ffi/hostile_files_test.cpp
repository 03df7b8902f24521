// Hostile and unusual files: special files, bad paths, sizes at the 64 KiB
// view granularity, a sparse file of several GiB, degenerate contents, and
// files cut short by another writer while they are being planned.
//
// Every entry point must return promptly (each case runs under a deadline,
// so a hang fails instead of stalling the run), fail with a clear message
// where it fails, and where the three source modes succeed they must agree
// with each other and with partitioning on a handle.
//
// CI runs as root, which bypasses file permissions: a permission-denied
// case cannot be produced there, so there is none in the table.
#include <vorlane.h>

#include "platform/platform_seam.h"
#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vorlane::platform::testing::Call;
using vorlane::platform::testing::Op;
using vorlane::platform::testing::ScopedHook;
using vorlane::test::count_open_fds;
using vorlane::test::TempDir;

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kSentinel = 0x5A5A5A5A5A5A5A5AULL;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
using vorlane::test::kCrlf;
const std::string kPrefix = "range planning failed: ";

using vorlane::test::error_text;

// Runs `body` on a thread of its own and waits at most `limit` for it. A
// body that hangs is abandoned (its thread detached) and reported. A body
// that finishes is joined: its thread still tears down its thread-local
// state after the future is ready, and a detached thread doing so while the
// process exits shows up as a leak under LeakSanitizer.
bool finishes_within(std::chrono::seconds limit, std::function<void()> body) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
    std::future<void> done = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        runner.detach();
        return false;
    }
    runner.join();
    done.get();
    return true;
}

// Generous: this catches hangs, it does not measure speed.
constexpr std::chrono::seconds kDeadline{120};

// "record NNNNN\r\n" lines cut to exactly `size` bytes.
std::string records_of_size(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "record " + std::to_string(10000 + i) + "\r\n";
    text.resize(size);
    return text;
}

struct PlanOutcome {
    int32_t status;
    std::uint64_t count;
    Spans ranges;
    std::string error;
    bool array_untouched_past_count;
};

PlanOutcome plan_ranges(const std::string& path, int32_t mode, std::uint64_t n) {
    std::vector<ByteRange> array(64, ByteRange{kSentinel, kSentinel});
    std::uint64_t count = kSentinel;
    const int32_t status = vorlane_plan_partition_ranges(path.c_str(), n, kCrlf, 2, mode, 65536, array.data(),
                                                         array.size(), &count);
    PlanOutcome out{status, count, {}, error_text(), true};
    const std::uint64_t written = status == 0 ? count : 0;
    for (std::uint64_t i = 0; i < array.size(); ++i) {
        if (i < written)
            out.ranges.emplace_back(array[i].start, array[i].end);
        else if (array[i].start != kSentinel || array[i].end != kSentinel)
            out.array_untouched_past_count = false;
    }
    return out;
}

// The current plan's chunks, checked to tile the file with none empty;
// when `delimited`, each but the last must end with a line feed.
Spans checked_chunks(const MappedFile* handle, std::uint64_t length, bool delimited) {
    Spans out;
    ChunkView first{}, view{};
    if (vorlane_get_chunk(handle, 0, &first) != 0) {
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(error_text(), "chunk index out of bounds");
        return out;
    }
    std::uint64_t expected_start = 0;
    for (std::uint64_t i = 0; vorlane_get_chunk(handle, i, &view) == 0; ++i) {
        const auto start = static_cast<std::uint64_t>(view.data - first.data);
        EXPECT_EQ(start, expected_start) << "chunk " << i;
        EXPECT_GT(view.len, 0u) << "chunk " << i;
        out.emplace_back(start, start + view.len);
        expected_start = start + view.len;
    }
    EXPECT_EQ(error_text(), "chunk index out of bounds");  // the lookup one past the end
    EXPECT_EQ(expected_start, length);
    if (delimited) {
        for (std::size_t i = 0; i + 1 < out.size(); ++i)
            EXPECT_EQ(first.data[out[i].second - 1], '\n') << "chunk " << i;
    }
    return out;
}

// Every entry point over a file that opens. Returns the handle's pattern
// partitions, which the three path-based modes must reproduce.
void check_file_that_opens(const std::string& path) {
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr) << error_text();
    EXPECT_EQ(vorlane_last_error(), nullptr);

    // The length: one fixed chunk as long as the file (none when empty).
    ChunkView whole{};
    const std::uint64_t one = vorlane_scan_fixed(handle, UINT64_MAX);
    const std::uint64_t length = one == 1 && vorlane_get_chunk(handle, 0, &whole) == 0 ? whole.len : 0;
    EXPECT_LE(one, 1u);

    // Targets just short of a quarter, so a sparse file is scanned only
    // near its line feeds.
    const std::uint64_t target = length / 4 > 200 ? length / 4 - 200 : 1;
    const std::uint64_t fixed_size = std::max<std::uint64_t>(1, length / 4);
    struct HandleCall {
        const char* name;
        std::function<std::uint64_t()> plan;
        bool delimited;
    };
    const std::vector<HandleCall> calls = {
        {"scan_fixed", [&] { return vorlane_scan_fixed(handle, fixed_size); }, false},
        {"scan_chunks", [&] { return vorlane_scan_chunks(handle, target); }, true},
        {"scan_chunks_ex", [&] { return vorlane_scan_chunks_ex(handle, target, '\n'); }, true},
        {"scan_chunks_pattern", [&] { return vorlane_scan_chunks_pattern(handle, target, kCrlf, 2); }, true},
        {"partition_records", [&] { return vorlane_partition_records(handle, 4, '\n'); }, true},
        {"partition_records_pattern", [&] { return vorlane_partition_records_pattern(handle, 4, kCrlf, 2); },
         true},
    };
    Spans partitions;
    for (const HandleCall& call : calls) {
        SCOPED_TRACE(call.name);
        const std::uint64_t count = call.plan();
        EXPECT_EQ(vorlane_last_error(), nullptr);
        const Spans chunks = checked_chunks(handle, length, call.delimited);
        EXPECT_EQ(count, chunks.size());
        partitions = chunks;  // the last call's: pattern partitions
    }
    vorlane_free(handle);

    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE("source mode " + std::to_string(mode));
        const PlanOutcome got = plan_ranges(path, mode, 4);
        EXPECT_EQ(got.status, 0) << got.error;
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.ranges, partitions);
        EXPECT_TRUE(got.array_untouched_past_count);
    }
}

// Every entry point over a path that cannot be opened: `os_error` and its
// system text are what modes 1 and 2 report.
void check_path_that_fails(const std::string& path, int os_error, const std::string& os_text) {
    EXPECT_EQ(vorlane_open(path.c_str()), nullptr);
    EXPECT_EQ(error_text(), "failed to open or map file");
    const std::string expected[] = {
        kPrefix + "failed to open or map file",
        kPrefix + os_text + " (os error " + std::to_string(os_error) + ")",
        kPrefix + os_text + " (os error " + std::to_string(os_error) + ")",
    };
    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE("source mode " + std::to_string(mode));
        const PlanOutcome got = plan_ranges(path, mode, 4);
        EXPECT_EQ(got.status, -1);
        EXPECT_EQ(got.error, expected[mode]);
        EXPECT_EQ(got.count, kSentinel);
        EXPECT_TRUE(got.array_untouched_past_count);
    }
}

// A file that reports size 0 but is not empty fails the same way in every
// entry point that opens a path.
void check_special_file(const std::string& path, const std::string& message) {
    EXPECT_EQ(vorlane_open(path.c_str()), nullptr);
    EXPECT_EQ(error_text(), message);
    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE("source mode " + std::to_string(mode));
        const PlanOutcome got = plan_ranges(path, mode, 4);
        EXPECT_EQ(got.status, -1);
        EXPECT_EQ(got.error, kPrefix + message);
        EXPECT_EQ(got.count, kSentinel);
    }
}

constexpr const char* kHasContent = "file reports size 0 but has content";
constexpr const char* kNotPositional = "file reports size 0 and cannot be read at an offset";

struct HostileCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // builds it, returns the path
    int os_error;                                     // 0: the file opens
    const char* os_text;                              // the system's text for os_error, or the message
                                                      // of a size-0 file that is not empty (os_error -1)
};

std::vector<HostileCase> hostile_cases() {
    return {
        // A FIFO opens at once (non-blocking) and, like a device or a
        // /proc file, reports size 0. Only a file that a positional read
        // finds empty plans as empty.
        {"FIFO without a writer",
         [](const TempDir& d) {
             const std::string p = d.file("fifo");
             if (::mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
             return p;
         },
         -1, kNotPositional},
        {"directory", [](const TempDir& d) { return d.path().string(); }, EISDIR, "Is a directory"},
        {"/dev/null", [](const TempDir&) { return std::string("/dev/null"); }, 0, nullptr},
        {"/dev/zero", [](const TempDir&) { return std::string("/dev/zero"); }, -1, kHasContent},
        {"/proc/self/status", [](const TempDir&) { return std::string("/proc/self/status"); }, -1,
         kHasContent},
        {"symlink loop",
         [](const TempDir& d) {
             const std::string a = d.file("loop_a"), b = d.file("loop_b");
             if (::symlink(b.c_str(), a.c_str()) != 0 || ::symlink(a.c_str(), b.c_str()) != 0)
                 ADD_FAILURE() << "symlink failed";
             return a;
         },
         ELOOP, "Too many levels of symbolic links"},
        {"name longer than NAME_MAX", [](const TempDir& d) { return d.file(std::string(NAME_MAX + 1, 'n')); },
         ENAMETOOLONG, "File name too long"},
        {"path longer than PATH_MAX",
         [](const TempDir& d) {
             std::string p = d.path().string();
             while (p.size() <= PATH_MAX) p += "/component";
             return p;
         },
         ENAMETOOLONG, "File name too long"},
        {"dangling symlink",
         [](const TempDir& d) {
             const std::string link = d.file("dangling");
             if (::symlink(d.file("missing").c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink failed";
             return link;
         },
         ENOENT, "No such file or directory"},
        {"65,535 bytes", [](const TempDir& d) { return d.write("f65535", records_of_size(65535)); }, 0,
         nullptr},
        {"65,536 bytes", [](const TempDir& d) { return d.write("f65536", records_of_size(65536)); }, 0,
         nullptr},
        {"65,537 bytes", [](const TempDir& d) { return d.write("f65537", records_of_size(65537)); }, 0,
         nullptr},
        // Mostly holes: a record end a little after each quarter target, so
        // every walk reads only near them.
        {"sparse file of 5 GiB",
         [](const TempDir& d) {
             const std::uint64_t size = 5 * kGiB;
             std::vector<std::pair<std::uint64_t, std::string>> bytes;
             for (std::uint64_t i = 1; i < 4; ++i) bytes.emplace_back(i * size / 4 + 100, "\r\n");
             return d.write_sparse("sparse", size, bytes);
         },
         0, nullptr},
        {"no delimiter at all", [](const TempDir& d) { return d.write("nodelim", std::string(100000, 'x')); },
         0, nullptr},
        {"only delimiters",
         [](const TempDir& d) {
             std::string text;
             for (int i = 0; i < 5000; ++i) text += "\r\n";
             return d.write("onlydelim", text);
         },
         0, nullptr},
    };
}

TEST(HostileFiles, EveryEntryPointReturnsPromptlyAndTheModesAgree) {
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.make(dir);
        const std::size_t fds = count_open_fds();
        const bool finished = finishes_within(kDeadline, [c, path] {
            SCOPED_TRACE(c.name);
            if (c.os_error == 0)
                check_file_that_opens(path);
            else if (c.os_error < 0)
                check_special_file(path, c.os_text);
            else
                check_path_that_fails(path, c.os_error, c.os_text);
        });
        ASSERT_TRUE(finished) << c.name << " did not return within " << kDeadline.count() << " s";
        EXPECT_EQ(count_open_fds(), fds);
    }
}

// A writer keeps the FIFO open and has queued bytes: the size-0 probe must
// neither hang, nor take the bytes from the reader they were meant for.
TEST(HostileFiles, FifoWithAWriterFailsEverywhereAndLosesNothing) {
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // both ends
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "queued\n", 7), 7);
    const std::size_t fds = count_open_fds();
    ASSERT_TRUE(finishes_within(kDeadline, [&] { check_special_file(path, kNotPositional); }));
    EXPECT_EQ(count_open_fds(), fds);
    char buffer[16];
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 7);
    ::close(fd);
}

// Linux file names are bytes: a name that is not UTF-8 is a valid name.
// Only when no file has the exact bytes is the replaced form opened.
TEST(HostileFiles, PathBytesAreOpenedAsGivenBeforeTheirReplacement) {
    TempDir dir;
    const std::string raw = dir.file("caf\xE9.csv");
    const std::string replaced_name = "caf\xEF\xBF\xBD.csv";
    const auto length_through_every_entry = [&]() -> std::uint64_t {
        MappedFile* handle = vorlane_open(raw.c_str());
        if (handle == nullptr) return 0;
        const std::uint64_t length = vorlane_scan_fixed(handle, std::uint64_t{1} << 40) == 1 ? [&] {
            ChunkView view{};
            EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), 0);
            return view.len;
        }() : 0;
        vorlane_free(handle);
        for (const int32_t mode : {0, 1, 2}) {
            const PlanOutcome got = plan_ranges(raw, mode, 1);
            EXPECT_EQ(got.status, 0) << "mode " << mode << ": " << got.error;
            EXPECT_EQ(got.ranges, (Spans{{0, length}})) << "mode " << mode;
        }
        return length;
    };

    dir.write("caf\xE9.csv", "raw bytes\n");
    EXPECT_EQ(length_through_every_entry(), 10u);
    dir.write(replaced_name, "replaced\n");
    EXPECT_EQ(length_through_every_entry(), 10u);  // the exact name wins
    ASSERT_EQ(::unlink(raw.c_str()), 0);
    EXPECT_EQ(length_through_every_entry(), 9u);  // callers relying on the replacement
    ASSERT_EQ(::unlink(dir.file(replaced_name).c_str()), 0);
    check_path_that_fails(raw, ENOENT, "No such file or directory");
}

// ---- Files cut short by another writer ---------------------------------------

std::string lines_file_contents() {
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text +=
            "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 31 % 70), '.') + "\r\n";
    return text;
}

// Positional reads see a shorter file as end of data: the call returns,
// with ranges that still tile the length it started with and break only
// after real record ends, or with an error.
TEST(HostileFiles, TruncatedWhilePlanningWithPositionalReadsReturnsCleanly) {
    TempDir dir;
    const std::string original = lines_file_contents();
    const std::string path = dir.write("shrinking", original);
    const std::uint64_t length = original.size();
    struct Cut {
        int at_read;       // truncate just before this read (1-based)
        std::uint64_t to;  // new size
    };
    const Cut cuts[] = {{1, 0}, {3, length / 2}, {9, length / 3}, {20, length - 10}, {28, 4096}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE("cut to " + std::to_string(cut.to) + " before read " + std::to_string(cut.at_read));
        dir.write("shrinking", original);
        const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const std::size_t fds = count_open_fds();
        int reads = 0;
        bool truncated = false;
        PlanOutcome got{};
        const bool finished = finishes_within(kDeadline, [&] {
            const ScopedHook hook([&](const Call& call) {
                if (call.op == Op::kRead && ++reads == cut.at_read)
                    truncated = ::ftruncate(writer, static_cast<off_t>(cut.to)) == 0;
                return 0;
            });
            got = plan_ranges(path, 2, 32);
        });
        ASSERT_TRUE(finished) << "planning did not return";
        ::close(writer);
        EXPECT_TRUE(truncated);
        EXPECT_EQ(count_open_fds(), fds - 1);
        if (got.status != 0) {
            EXPECT_EQ(got.status, -1);
            EXPECT_EQ(got.error.rfind(kPrefix, 0), 0u) << got.error;
            continue;
        }
        ASSERT_FALSE(got.ranges.empty());
        std::uint64_t start = 0;
        for (std::size_t i = 0; i < got.ranges.size(); ++i) {
            const auto [s, e] = got.ranges[i];
            EXPECT_EQ(s, start);
            EXPECT_GT(e, s);
            if (i + 1 < got.ranges.size()) {
                EXPECT_EQ(original.substr(e - 2, 2), "\r\n") << "boundary " << e;
            }
            start = e;
        }
        EXPECT_EQ(start, length);
    }
}

// A mapped file that shrinks under its mapping raises SIGBUS when a page
// past the new end is touched, as with any memory-mapped reader: shown in
// a child process, for a handle's chunk and for path-based planning in
// modes 0 and 1 (the file is cut just before its pages are mapped).
TEST(HostileFiles, MappedFileTruncatedUnderneathRaisesSigbusInTheHost) {
    TempDir dir;
    const std::string original = records_of_size(3 * 65536);
    const std::string path = dir.file("mapped");
    struct Way {
        const char* name;
        std::function<void()> touch;  // runs in the child, after the file is set up
    };
    const auto cut_to_zero = [&] {
        const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer < 0 || ::ftruncate(writer, 0) != 0) ::_exit(3);
        ::close(writer);
    };
    const std::vector<Way> ways = {
        {"chunk of a handle",
         [&] {
             MappedFile* handle = vorlane_open(path.c_str());
             if (handle == nullptr || vorlane_scan_fixed(handle, 4096) == 0) ::_exit(2);
             ChunkView chunk{};
             if (vorlane_get_chunk(handle, 40, &chunk) != 0) ::_exit(2);
             cut_to_zero();
             volatile std::uint8_t byte = chunk.data[0];
             (void)byte;
         }},
        {"mode 0",
         [&] {
             const ScopedHook hook([&](const Call& call) {
                 if (call.op == Op::kMapView) cut_to_zero();
                 return 0;
             });
             plan_ranges(path, 0, 8);
         }},
        {"mode 1",
         [&] {
             const ScopedHook hook([&](const Call& call) {
                 if (call.op == Op::kMapView) cut_to_zero();
                 return 0;
             });
             plan_ranges(path, 1, 8);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        dir.write("mapped", original);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The default action, whatever handler a sanitizer installed.
            std::signal(SIGBUS, SIG_DFL);
            way.touch();
            ::_exit(0);  // no signal: the caveat did not show
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGBUS);
    }
}

}  // namespace
