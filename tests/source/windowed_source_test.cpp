// The windowed source, view by view: which views it maps (offset and
// length), when it reuses the current one, when it maps the next view over
// the last, and in which order it lets go of the old view and its handles.
// With a 64 KiB window every view is 128 KiB (the window past the next
// 64 KiB boundary) unless the file ends first.
#include "source/windowed_source.h"

#include "source/fake_source.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>

namespace vorlane {
namespace {

using platform::testing::Op;
using test::PlatformCall;
using test::PlatformLog;
using Calls = std::vector<PlatformCall>;

constexpr std::uint64_t kFileBytes = 1000000;

PlatformCall map_view(std::uint64_t offset, std::uint64_t length) { return {Op::kMapView, offset, length}; }
PlatformCall map_view_over(std::uint64_t offset, std::uint64_t length) {
    return {Op::kMapViewOver, offset, length};
}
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

    // A view of the same length goes over the addresses of the last one.
    log.calls.clear();
    EXPECT_EQ(read(*source, 340000, 4096), 4096u);
    EXPECT_EQ(log.calls, (Calls{map_view_over(327680, 131072)}));

    // Cut at the end of the file: another length, so a new view is mapped
    // before the old one is let go.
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
    EXPECT_EQ(log.calls, (Calls{map_view_over(262144, 131072)}));

    log.calls.clear();
    EXPECT_EQ(read(*source, 262143, 1), 1u);  // one byte before the new view
    EXPECT_EQ(log.calls, (Calls{map_view_over(196608, 131072)}));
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

// A failed map of a new view keeps the old one; a failed map over the old
// view has already let it go, so the next read maps afresh. Either way the
// caller's buffer is untouched and the read reports the system's error.
TEST_F(WindowedSourceViews, FailedMoveReportsTheErrorAndLeavesAUsableSource) {
    const struct {
        const char* name;
        std::uint64_t offset;
        Calls failed;  // the calls of the failed read
        Calls back;    // the calls of a read inside the first view afterwards
    } cases[] = {
        {"new view", 990000, Calls{map_view(983040, 16960)}, Calls{}},
        {"view over the last", 500000, Calls{map_view_over(458752, 131072), unmap_view(131072)},
         Calls{map_view(196608, 131072)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = open(65536);
        ASSERT_TRUE(source);
        ASSERT_EQ(read(*source, 200000, 4096), 4096u);  // view of 131072 at 196608
        {
            PlatformLog log;
            log.fail = [](const PlatformCall& call) {
                return call.op == Op::kMapView || call.op == Op::kMapViewOver ? ENOMEM : 0;
            };
            std::vector<std::uint8_t> buffer(4096, 0xA5);
            const ReadResult result = source->read_at(c.offset, buffer);
            ASSERT_TRUE(std::holds_alternative<SourceError>(result));
            EXPECT_EQ(std::get<SourceError>(result), SourceError::os(ENOMEM));
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(4096, 0xA5));
            EXPECT_EQ(log.calls, c.failed);
        }
        PlatformLog log;
        EXPECT_EQ(read(*source, 210000, 4096), 4096u);
        EXPECT_EQ(log.calls, c.back);
        EXPECT_EQ(read(*source, c.offset, 4096), std::min<std::uint64_t>(4096, kFileBytes - c.offset));
    }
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
