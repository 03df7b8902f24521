// The windowed source, view by view: which views it maps (offset and
// length), when it reuses the current one, what a failed move leaves behind,
// and in which order it lets go of the old view and its handles.
// With a 64 KiB window every view is 128 KiB (the window past the next
// 64 KiB boundary) unless the file ends first.
#include "source/windowed_source.h"

#include "source/fake_source.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vorlane {
namespace {

using platform::testing::Op;
using test::PlatformCall;
using test::PlatformLog;
using Calls = std::vector<PlatformCall>;

constexpr std::uint64_t kFileBytes = 1000000;

PlatformCall map_view(std::uint64_t offset, std::uint64_t length) { return {Op::kMapView, offset, length}; }
PlatformCall unmap_view(std::uint64_t length) { return {Op::kUnmapView, 0, length}; }

class WindowedSourceViews : public ::testing::Test {
protected:
    void SetUp() override {
        data_.resize(kFileBytes);
        // Position-dependent bytes, so a copy from the wrong offset shows.
        for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 131) ^ (i >> 11));
        path_ = dir_.write("data", data_);
    }

    std::unique_ptr<WindowedSource> open(std::uint64_t window_bytes) {
        auto opened = WindowedSource::open(path_, window_bytes);
        if (auto* error = std::get_if<SourceError>(&opened)) {
            ADD_FAILURE() << error->display();
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<WindowedSource>>(opened));
    }

    // Reads and checks the bytes; returns the count.
    std::uint64_t read(const WindowedSource& source, std::uint64_t offset, std::uint64_t size) {
        std::vector<std::uint8_t> buffer(size);
        const ReadResult result = source.read_at(offset, buffer);
        if (auto* error = std::get_if<SourceError>(&result)) {
            ADD_FAILURE() << "read of " << size << " at " << offset << ": " << error->display();
            return 0;
        }
        const std::uint64_t count = std::get<std::uint64_t>(result);
        EXPECT_EQ(std::memcmp(buffer.data(), data_.data() + offset, count), 0)
            << "wrong bytes for " << size << " at " << offset;
        return count;
    }

    test::TempDir dir_;
    std::string data_;
    std::string path_;
};

TEST_F(WindowedSourceViews, WorkedExample) {
    auto source = open(65536);
    ASSERT_TRUE(source);
    PlatformLog log;

    EXPECT_EQ(read(*source, 200000, 4096), 4096u);
    EXPECT_EQ(log.calls, (Calls{map_view(196608, 131072)}));

    // Inside the view: nothing is mapped.
    log.calls.clear();
    EXPECT_EQ(read(*source, 264000, 4096), 4096u);
    EXPECT_EQ(log.calls, Calls{});

    // The next view is mapped before the last one is let go.
    log.calls.clear();
    EXPECT_EQ(read(*source, 340000, 4096), 4096u);
    EXPECT_EQ(log.calls, (Calls{map_view(327680, 131072), unmap_view(131072)}));

    // Cut at the end of the file.
    log.calls.clear();
    EXPECT_EQ(read(*source, 990000, 65536), 10000u);
    EXPECT_EQ(log.calls, (Calls{map_view(983040, 16960), unmap_view(131072)}));
}

TEST_F(WindowedSourceViews, ViewStartsAtThe64KiBBoundaryAtOrBeforeTheOffset) {
    const struct {
        std::uint64_t offset;
        PlatformCall view;
    } cases[] = {
        {65535, map_view(0, 131072)},
        {65536, map_view(65536, 131072)},
        {0, map_view(0, 131072)},
        {999999, map_view(983040, 16960)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
        auto source = open(65536);
        ASSERT_TRUE(source);
        PlatformLog log;
        EXPECT_EQ(read(*source, c.offset, 1), 1u);
        EXPECT_EQ(log.calls, Calls{c.view});
    }
}

TEST_F(WindowedSourceViews, ReadReachingOneBytePastEitherEndOfTheViewMovesIt) {
    auto source = open(65536);
    ASSERT_TRUE(source);
    ASSERT_EQ(read(*source, 200000, 4096), 4096u);  // view [196608, 327680)
    PlatformLog log;

    EXPECT_EQ(read(*source, 327580, 100), 100u);  // ends on the view's last byte
    EXPECT_EQ(read(*source, 196608, 10), 10u);    // starts on its first
    EXPECT_EQ(log.calls, Calls{});

    EXPECT_EQ(read(*source, 327580, 101), 101u);
    EXPECT_EQ(log.calls, (Calls{map_view(262144, 131072), unmap_view(131072)}));

    log.calls.clear();
    EXPECT_EQ(read(*source, 262143, 1), 1u);  // one byte before the new view
    EXPECT_EQ(log.calls, (Calls{map_view(196608, 131072), unmap_view(131072)}));
}

TEST_F(WindowedSourceViews, ReadLongerThanTheWindowMapsAViewOfItsOwnLength) {
    auto source = open(65536);
    ASSERT_TRUE(source);
    ASSERT_EQ(read(*source, 200000, 4096), 4096u);
    PlatformLog log;
    EXPECT_EQ(read(*source, 400000, 200000), 200000u);
    EXPECT_EQ(log.calls, (Calls{map_view(393216, 6784 + 200000), unmap_view(131072)}));
}

TEST_F(WindowedSourceViews, WindowLargerThanTheFileMapsToTheEnd) {
    auto source = open(4u << 20);
    ASSERT_TRUE(source);
    PlatformLog log;
    EXPECT_EQ(read(*source, 300000, 10), 10u);
    EXPECT_EQ(log.calls, (Calls{map_view(262144, kFileBytes - 262144)}));

    log.calls.clear();
    EXPECT_EQ(read(*source, 262144, 100000), 100000u);
    EXPECT_EQ(read(*source, 999990, 4096), 10u);
    EXPECT_EQ(log.calls, Calls{});

    EXPECT_EQ(read(*source, 1000, 10), 10u);
    EXPECT_EQ(log.calls, (Calls{map_view(0, kFileBytes), unmap_view(kFileBytes - 262144)}));
}

TEST_F(WindowedSourceViews, WindowNearTheLargestLengthMapsToTheEnd) {
    // window_bytes + 64 KiB is past 2^64 - 1: the view still runs to the
    // end of the file rather than wrapping to a small one.
    auto source = open(UINT64_MAX - 100);
    ASSERT_TRUE(source);
    PlatformLog log;
    EXPECT_EQ(read(*source, 65536 + 5000, 4096), 4096u);
    EXPECT_EQ(log.calls, (Calls{map_view(65536, kFileBytes - 65536)}));
}

// A failed move keeps the old view, mapped and installed, whether the new
// view was to have the old one's length or not: the caller's buffer is
// untouched, the read reports the system's error, and a read inside the old
// view afterwards needs no system call.
TEST_F(WindowedSourceViews, FailedMoveReportsTheErrorAndKeepsTheOldView) {
    const struct {
        const char* name;
        std::uint64_t offset;
        PlatformCall failed;  // the only call of the failed read
    } cases[] = {
        {"view of another length", 990000, map_view(983040, 16960)},
        {"view of the same length", 500000, map_view(458752, 131072)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = open(65536);
        ASSERT_TRUE(source);
        ASSERT_EQ(read(*source, 200000, 4096), 4096u);  // view of 131072 at 196608
        {
            PlatformLog log;
            log.fail = [](const PlatformCall& call) { return call.op == Op::kMapView ? ENOMEM : 0; };
            std::vector<std::uint8_t> buffer(4096, 0xA5);
            const ReadResult result = source->read_at(c.offset, buffer);
            ASSERT_TRUE(std::holds_alternative<SourceError>(result));
            EXPECT_EQ(std::get<SourceError>(result), SourceError::os(ENOMEM));
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(4096, 0xA5));
            EXPECT_EQ(log.calls, Calls{c.failed});
        }
        PlatformLog log;
        EXPECT_EQ(read(*source, 210000, 4096), 4096u);
        EXPECT_EQ(log.calls, Calls{});
        EXPECT_EQ(read(*source, c.offset, 4096), std::min<std::uint64_t>(4096, kFileBytes - c.offset));
    }
}

// Where the source shows the byte at `offset` (mapping a view if needed),
// or null if the read fails.
const std::uint8_t* shown_at(const WindowedSource& source, std::uint64_t offset) {
    const std::uint8_t* at = nullptr;
    const auto result = source.read_in_place(offset, 1, [&](ByteSpan bytes) { at = bytes.data(); });
    if (!result || !std::holds_alternative<std::uint64_t>(*result)) return nullptr;
    return at;
}

// The first byte of the view a read at `offset` maps afresh: such a view
// starts at the 64 KiB boundary at or before the offset.
const std::uint8_t* new_view_at(const WindowedSource& source, std::uint64_t offset) {
    const std::uint8_t* at = shown_at(source, offset);
    return at ? at - (offset & (kViewAlignmentBytes - 1)) : nullptr;
}

// Whether [address, address + length) is mapped, whatever maps it.
bool is_mapped(const void* address, std::size_t length) {
    std::vector<unsigned char> pages(length / 4096 + 1);
    return ::mincore(const_cast<void*>(address), length, pages.data()) == 0;
}

// The host's side of a failed move: its other threads may map at any moment,
// and whatever they map must outlive every later call of the source. At the
// failure, a host thread asks for the view's own addresses without
// replacing anything (refused: they are still the source's, no hole was
// left) and maps a page of its own wherever the system puts it. The source
// then serves from the old view where it lies, moves on and goes away: it
// lets go of each of its views once and of nothing else, and the host's
// page still holds what the host wrote.
TEST_F(WindowedSourceViews, FailedMoveLeavesNoHoleAndLetsGoOfOnlyItsOwnViews) {
    auto source = open(65536);
    ASSERT_TRUE(source);
    const std::uint8_t* first = new_view_at(*source, 200000);  // 131072 bytes at 196608
    ASSERT_NE(first, nullptr);
    // The views the source holds, as the test learns them; a new view lands
    // at addresses apart from the current one's, since both are mapped for a
    // moment.
    std::multiset<const void*> held{first};
    const std::uint8_t* current = first;
    std::vector<const void*> strays;  // let go, but not held by the source

    constexpr std::size_t kHostBytes = 4096;
    void* host_page = MAP_FAILED;
    void* over_view = MAP_FAILED;
    int over_view_error = 0;
    bool failed = false;
    {
        platform::testing::ScopedHook hook([&](const platform::testing::Call& call) {
            if (call.op == Op::kUnmapView) {
                const auto it = held.find(call.address);
                if (it == held.end())
                    strays.push_back(call.address);
                else
                    held.erase(it);
            }
            if (call.op != Op::kMapView || failed) return 0;
            failed = true;
            std::thread([&] {
                over_view = ::mmap(const_cast<std::uint8_t*>(first), 131072, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                over_view_error = errno;
                host_page =
                    ::mmap(nullptr, kHostBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (host_page != MAP_FAILED) std::memset(host_page, 0x5C, kHostBytes);
            }).join();
            return ENOMEM;
        });

        std::vector<std::uint8_t> buffer(4096);
        EXPECT_TRUE(std::holds_alternative<SourceError>(source->read_at(500000, buffer)));
        ASSERT_TRUE(failed);
        ASSERT_NE(host_page, MAP_FAILED);
        EXPECT_EQ(over_view, MAP_FAILED);
        EXPECT_EQ(over_view_error, EEXIST);
        // Whatever the host managed to map over the view is the host's now.
        if (over_view != MAP_FAILED) std::memset(over_view, 0x5C, 131072);

        EXPECT_EQ(shown_at(*source, 300000), first + (300000 - 196608));
        EXPECT_EQ(read(*source, 250000, 4096), 4096u);
        for (const std::uint64_t offset : {500000u, 990000u, 0u, 500000u}) {
            const std::uint8_t* base = new_view_at(*source, offset);
            ASSERT_NE(base, nullptr);
            ASSERT_NE(base, current);
            held.insert(base);
            current = base;
            EXPECT_EQ(read(*source, offset, 4096), std::min<std::uint64_t>(4096, kFileBytes - offset));
        }
        source.reset();
    }

    EXPECT_EQ(strays, std::vector<const void*>{});
    EXPECT_EQ(held, std::multiset<const void*>{});  // all five views let go
    for (void* host : {host_page, over_view}) {
        if (host == MAP_FAILED) continue;
        ASSERT_TRUE(is_mapped(host, kHostBytes)) << "the host's mapping at " << host << " was taken away";
        EXPECT_EQ(static_cast<const unsigned char*>(host)[0], 0x5C);
        ::munmap(host, host == host_page ? kHostBytes : 131072);
    }
}

// The same with a refusal of the system's own: under an address-space limit
// that leaves no room for a second view, the system refuses the next view,
// and the old one stays mapped and in use.
TEST_F(WindowedSourceViews, ViewTheSystemRefusesLeavesTheOldOneInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime maps memory of its own at any time";
#endif
    auto source = open(65536);
    ASSERT_TRUE(source);
    ASSERT_EQ(read(*source, 200000, 4096), 4096u);  // view of 131072 at 196608
    // Run in a child process, so the limit binds nothing else. Its exit
    // status names the step that went wrong: 2 the limit, 3 the refused
    // read, 4 the read from the old view, 5 its bytes.
    const auto refuse_then_read_old_view = [&]() -> int {
        std::vector<std::uint8_t> buffer(4096);
        std::uint64_t held_pages = 0;
        std::ifstream("/proc/self/statm") >> held_pages;
        // 64 KiB more than the process holds: less than any view here.
        const rlim_t room = held_pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 65536;
        const rlimit limit{room, room};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        if (source->read_at(500000, buffer) != ReadResult{SourceError::os(ENOMEM)}) return 3;
        if (source->read_at(300000, buffer) != ReadResult{std::uint64_t{4096}}) return 4;
        return std::memcmp(buffer.data(), data_.data() + 300000, 4096) == 0 ? 0 : 5;
    };
    EXPECT_EXIT(_exit(refuse_then_read_old_view()), ::testing::ExitedWithCode(0), "");
}

// Which of the given descriptors are open, without opening anything.
std::set<int> open_fds_among(std::initializer_list<int> fds) {
    std::set<int> open;
    for (int fd : fds)
        if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
    return open;
}

std::set<int> all_open_fds() {
    std::set<int> open;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
    return open;
}

TEST_F(WindowedSourceViews, DestructionUnmapsTheViewThenClosesMappingThenFile) {
    // Tell the file's descriptor from the mapping object's: the file is the
    // one that is new when the mapping object is about to be created.
    const std::set<int> before = all_open_fds();
    int file_fd = -1;
    std::unique_ptr<WindowedSource> source;
    {
        PlatformLog log;
        log.fail = [&](const PlatformCall& c) {
            if (c.op == Op::kMap) {
                for (int fd : all_open_fds())
                    if (!before.count(fd)) file_fd = fd;
            }
            return 0;
        };
        source = open(65536);
        ASSERT_TRUE(source);
    }
    ASSERT_NE(file_fd, -1);
    int mapping_fd = -1;
    for (int fd : all_open_fds())
        if (!before.count(fd) && fd != file_fd) mapping_fd = fd;
    ASSERT_NE(mapping_fd, -1);
    ASSERT_EQ(read(*source, 200000, 4096), 4096u);

    std::vector<std::set<int>> open_at_close;
    PlatformLog log;
    log.fail = [&](const PlatformCall& c) {
        if (c.op == Op::kClose) open_at_close.push_back(open_fds_among({file_fd, mapping_fd}));
        return 0;
    };
    source.reset();
    EXPECT_EQ(log.calls, (Calls{unmap_view(131072), {Op::kClose}, {Op::kClose}}));
    EXPECT_EQ(open_at_close, (std::vector<std::set<int>>{{file_fd, mapping_fd}, {file_fd}}));
    EXPECT_EQ(open_fds_among({file_fd, mapping_fd}), std::set<int>{});
}

// Reads on one source from several threads are serialised on its view
// lock: every thread gets its own bytes while the view moves under it.
class WindowedSourceThreads : public WindowedSourceViews {};

TEST_F(WindowedSourceThreads, SharedSourceGivesEachReaderItsOwnBytes) {
    auto source = open(65536);
    ASSERT_TRUE(source);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> buffer(3000);
            for (std::uint64_t k = 0; k < 200; ++k) {
                const std::uint64_t offset =
                    (k * 7919 + static_cast<std::uint64_t>(t) * 250007) % (kFileBytes - buffer.size());
                const ReadResult r = source->read_at(offset, buffer);
                if (!std::holds_alternative<std::uint64_t>(r) ||
                    std::get<std::uint64_t>(r) != buffer.size() ||
                    std::memcmp(buffer.data(), data_.data() + offset, buffer.size()) != 0)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vorlane
