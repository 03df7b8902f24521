// The three real byte sources run through one suite on real files: the
// same reads must give the same bytes, and every source must keep the same
// read_at contract and release what it opened on every path.
#include "source/mmap_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"

#include "source/fake_source.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <type_traits>

#include <unistd.h>

namespace vorlane {
namespace {

using platform::testing::Op;
using test::count_open_fds;
using test::PlatformLog;
using test::TempDir;

using OpenResult = std::variant<std::unique_ptr<ByteSource>, SourceError>;

// Converts an open result for one concrete source into the shared ByteSource result, so that the
// three modes can return one type. An error is copied through as it is; a success moves its
// pointer into a base-class pointer.
template <class Source>
OpenResult widen(std::variant<std::unique_ptr<Source>, SourceError> opened) {
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    return std::unique_ptr<ByteSource>(std::move(std::get<std::unique_ptr<Source>>(opened)));
}

// Each mode is a type parameter of the suite. It supplies an open call and the error expected when
// an open fails. It also sets three expectations: whether mapped_bytes() has a value, whether
// read_in_place() has a value, and how many descriptors stay open after opening an empty file.
struct MmapMode {
    static OpenResult open(const std::string& path) { return widen(MmapSource::open(path)); }
    // Mode 0 gives every open failure the same message, with the system's
    // number behind it.
    static SourceError open_error(int n) { return SourceError::fixed(kFailedToOpenOrMap, n); }
    static constexpr bool kMapsWholeFile = true;
    static constexpr bool kShowsInPlace = false;  // its whole mapping is the in-place view
    // The test for empty files counts descriptors against this: the mapping source keeps none open
    // once an empty file is opened.
    static constexpr std::size_t kFdsHeldForEmptyFile = 0;
};

struct WindowedMode {
    // 65536 is the smallest window WindowedSource::open accepts; a 65535-byte window is refused in
    // the test near the end of this file.
    static OpenResult open(const std::string& path) { return widen(WindowedSource::open(path, 65536)); }
    static SourceError open_error(int error_number) { return SourceError::os(error_number); }
    static constexpr bool kMapsWholeFile = false;
    static constexpr bool kShowsInPlace = true;
    static constexpr std::size_t kFdsHeldForEmptyFile = 1;  // the file, no mapping object
};

struct PreadMode {
    static OpenResult open(const std::string& path) { return widen(PreadSource::open(path)); }
    static SourceError open_error(int error_number) { return SourceError::os(error_number); }
    static constexpr bool kMapsWholeFile = false;
    static constexpr bool kShowsInPlace = false;
    static constexpr std::size_t kFdsHeldForEmptyFile = 1;
};

// Reports a non-fatal failure and returns nullptr instead of asserting, because gtest's ASSERT
// macros can only be used in functions returning void. Callers stop the test with
// ASSERT_TRUE(source).
template <class Mode>
std::unique_ptr<ByteSource> must_open(const std::string& path) {
    OpenResult opened = Mode::open(path);
    if (const auto* error = std::get_if<SourceError>(&opened)) {
        ADD_FAILURE() << "open failed: " << error->display();
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ByteSource>>(opened));
}

// Seeded so that every run writes the same bytes and a failure repeats. Each char keeps only the
// low bits of a 64-bit draw.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The fixture's TempDir gives each test its own directory. dir.write returns the path of the file
// it wrote.
template <class Mode>
class ByteSources : public ::testing::Test {
protected:
    TempDir dir;
};

// Names the typed instances Mmap, Windowed and Pread in test output instead of numbers. Any other
// type falls through to Pread.
struct ModeNames {
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, MmapMode>) return "Mmap";
        if (std::is_same_v<T, WindowedMode>) return "Windowed";
        return "Pread";
    }
};

using Modes = ::testing::Types<MmapMode, WindowedMode, PreadMode>;
TYPED_TEST_SUITE(ByteSources, Modes, ModeNames);

// Buffers are filled with this before each read, so any byte written past the returned count shows
// up as changed.
constexpr std::uint8_t kUntouched = 0xA5;

TYPED_TEST(ByteSources, ReadsReturnTheFileBytes) {
    // 200000 bytes is three full 64 KiB views (196608 bytes) plus 3392, so the reads below cross
    // view boundaries and reach a partial last view.
    const std::string data = random_bytes(200000, 7);
    auto source = must_open<TypeParam>(this->dir.write("data", data));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->len(), 200000u);
    EXPECT_NE(source->len(), 0u);
    const auto whole = source->mapped_bytes();
    // The mapping source must expose the whole file, and the other two must not.
    ASSERT_EQ(whole.has_value(), TypeParam::kMapsWholeFile);
    if (whole) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole->data()), whole->size()), data);
    }

    // Offsets around the 64 KiB view boundaries, backwards moves, a read of
    // the whole file and reads clipped at the end.
    const struct {
        std::uint64_t offset, size;
    } reads[] = {{0, 1},        {0, 4096},       {65535, 2},    {65536, 65536}, {100000, 70000},
                 {1, 3},        {131071, 1},     {199999, 1},   {0, 200000},    {196000, 8192},
                 {150000, 100}, {199990, 65536}, {65530, 4096}, {120000, 80000}};
    for (const auto& r : reads) {
        SCOPED_TRACE(::testing::Message() << r.size << " bytes at " << r.offset);
        // The span given to read_at is r.size long, and the 16 extra sentinel bytes after it catch
        // writes past the span. Each byte from count to the buffer's end is checked.
        std::vector<std::uint8_t> buffer(r.size + 16, kUntouched);
        const ReadResult result = source->read_at(r.offset, std::span<std::uint8_t>(buffer.data(), r.size));
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
        const std::uint64_t count = std::get<std::uint64_t>(result);
        // The count is clipped at the end of the file. For example, {199990, 65536} gives 10,
        // {196000, 8192} gives 4000, and {120000, 80000} ends exactly at 200000.
        ASSERT_EQ(count, std::min<std::uint64_t>(r.size, data.size() - r.offset));
        EXPECT_EQ(std::memcmp(buffer.data(), data.data() + r.offset, count), 0);
        for (std::size_t i = count; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " past the count was written";

        // The same bytes shown in place, where the source can.
        std::string shown;
        std::size_t shows = 0;
        // Where a source shows bytes in place, the callback must run exactly once with all count
        // bytes. A read that crosses a 64 KiB boundary, such as 70000 bytes at 100000, still has
        // to arrive as one span.
        const auto in_place = source->read_in_place(r.offset, r.size, [&](ByteSpan bytes) {
            shown.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            ++shows;
        });
        ASSERT_EQ(in_place.has_value(), TypeParam::kShowsInPlace);
        if (in_place) {
            ASSERT_TRUE(std::holds_alternative<std::uint64_t>(*in_place));
            EXPECT_EQ(std::get<std::uint64_t>(*in_place), count);
            EXPECT_EQ(shows, 1u);
            EXPECT_EQ(shown, data.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(count)));
        }
    }
}

TYPED_TEST(ByteSources, ReadsOutsideTheFileOrIntoNothingTouchNothing) {
    auto source = must_open<TypeParam>(this->dir.write("hello", "hello world"));
    ASSERT_TRUE(source);
    // The largest offset makes offset + size overflow 64 bits. It must still give a count of 0
    // rather than wrap around into the file.
    const struct {
        const char* name;
        std::uint64_t offset, size;
    } cases[] = {
        {"empty buffer", 0, 0},
        {"offset at len", 11, 8},
        {"offset past len", 12, 8},
        {"largest offset", UINT64_MAX, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(8, kUntouched);
        // A fresh log around each read. Expecting no recorded calls means these reads are answered
        // without any platform call.
        PlatformLog log;
        const ReadResult result = source->read_at(c.offset, std::span<std::uint8_t>(buffer.data(), c.size));
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
        EXPECT_EQ(std::get<std::uint64_t>(result), 0u);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, kUntouched));
        EXPECT_EQ(log.calls, std::vector<test::PlatformCall>{});
    }

    // A request past the end is clipped to the bytes that are there.
    std::vector<std::uint8_t> buffer(100, kUntouched);
    // The file is 11 bytes long, so a 100-byte read at 6 gets 11 - 6 = 5 bytes, and bytes 5..99
    // keep their fill.
    const ReadResult result = source->read_at(6, buffer);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
    ASSERT_EQ(std::get<std::uint64_t>(result), 5u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "world");
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 5, buffer.end()),
              std::vector<std::uint8_t>(95, kUntouched));
}

TYPED_TEST(ByteSources, EmptyFile) {
    const std::string path = this->dir.write("empty", "");
    // Descriptors are counted before the source exists. The inner block then checks what the open
    // source holds, and the line after it checks that destruction gave everything back.
    const std::size_t fds_before = count_open_fds();
    {
        PlatformLog log;
        auto source = must_open<TypeParam>(path);
        ASSERT_TRUE(source);
        // No mapping object and no view for an empty file, in any mode.
        EXPECT_EQ(log.count(Op::kMap), 0u);
        EXPECT_EQ(log.count(Op::kMapView), 0u);
        EXPECT_EQ(count_open_fds(), fds_before + TypeParam::kFdsHeldForEmptyFile);

        EXPECT_EQ(source->len(), 0u);
        EXPECT_EQ(source->len(), 0u);
        const auto whole = source->mapped_bytes();
        ASSERT_EQ(whole.has_value(), TypeParam::kMapsWholeFile);
        if (whole) {
            EXPECT_TRUE(whole->empty());
        }

        // Clears the calls made by the open, so that only the read's platform calls are compared
        // against none.
        log.calls.clear();
        std::vector<std::uint8_t> buffer(8, kUntouched);
        const ReadResult result = source->read_at(0, buffer);
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
        EXPECT_EQ(std::get<std::uint64_t>(result), 0u);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, kUntouched));
        EXPECT_EQ(log.calls, std::vector<test::PlatformCall>{});
    }
    EXPECT_EQ(count_open_fds(), fds_before);
}

TYPED_TEST(ByteSources, MissingFileAndDirectoryFailToOpen) {
    const struct {
        const char* name;
        std::string path;
        int error_number;
    } cases[] = {
        {"missing file", this->dir.file("no-such-file"), ENOENT},
        {"directory", this->dir.path().string(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds_before = count_open_fds();
        const OpenResult opened = TypeParam::open(c.path);
        ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
        const SourceError& error = std::get<SourceError>(opened);
        // Each mode's own error form is expected. The mapping mode gives its fixed message, while
        // the others carry the OS number.
        EXPECT_EQ(error, TypeParam::open_error(c.error_number));
        // An OS error displays the strerror text followed by "(os error N)"; the fixed error
        // displays only its message.
        if (error.is_os()) {
            EXPECT_EQ(error.display(), std::string(std::strerror(c.error_number)) + " (os error " +
                                           std::to_string(c.error_number) + ")");
        } else {
            EXPECT_EQ(error.display(), "failed to open or map file");
        }
        // A failed open must not leave a descriptor behind, for a missing file or a directory
        // alike.
        EXPECT_EQ(count_open_fds(), fds_before);
    }
    // The mapping mode is skipped here because its open errors do not carry the system's text.
    if (!std::is_same_v<TypeParam, MmapMode>) {
        EXPECT_EQ(std::get<SourceError>(TypeParam::open(this->dir.file("absent"))).display(),
                  "No such file or directory (os error 2)");
    }
}

// Fail each fallible platform call of a successful open in turn: the open
// must report it (as its number, or as the fixed message in mode 0) and
// release everything it had acquired so far.
TYPED_TEST(ByteSources, FailureAtAnyOpenStepReleasesWhatWasAcquired) {
    // A clean open is run first under a log, and its calls become the list of steps to fail one at
    // a time.
    const std::string path = this->dir.write("data", random_bytes(1000, 3));
    std::vector<test::PlatformCall> steps;
    {
        PlatformLog log;
        ASSERT_TRUE(must_open<TypeParam>(path));
        steps = log.calls;
    }
    constexpr int kInjected = EACCES;
    int failable = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Op op = steps[k].op;
        // Close and unmap only release things, so they are not failed. Each remaining call of the
        // clean open is failed once.
        if (op == Op::kClose || op == Op::kUnmapView) continue;
        ++failable;
        SCOPED_TRACE(::testing::Message() << "failing " << steps[k]);
        const std::size_t fds_before = count_open_fds();
        PlatformLog log;
        std::size_t seen = 0;
        // Counts every platform call in this run and fails only the k-th with kInjected. This
        // relies on the failing run making the same calls as the clean one up to step k.
        log.fail = [&](const test::PlatformCall&) { return seen++ == k ? kInjected : 0; };
        const OpenResult opened = TypeParam::open(path);
        ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
        EXPECT_EQ(std::get<SourceError>(opened), TypeParam::open_error(kInjected));
        EXPECT_EQ(count_open_fds(), fds_before);
        // Each handle that was handed out (opens and mapping objects before
        // the failed call) is closed again; no view stays mapped.
        const std::size_t acquired = static_cast<std::size_t>(
            std::count_if(log.calls.begin(), log.calls.begin() + static_cast<std::ptrdiff_t>(k),
                          [](const auto& c) { return c.op == Op::kOpen || c.op == Op::kMap; }));
        EXPECT_EQ(log.count(Op::kClose), acquired);
        // A view whose map call was the failed one is logged as kMapView but was never mapped, so
        // it needs no unmap.
        EXPECT_EQ(log.count(Op::kMapView), log.count(Op::kUnmapView) + (op == Op::kMapView ? 1 : 0));
    }
    EXPECT_GE(failable, 2);  // at least open and size
}

TYPED_TEST(ByteSources, DestructionReleasesEveryHandleAndView) {
    const std::string data = random_bytes(300000, 11);
    const std::string path = this->dir.write("data", data);
    const std::size_t fds_before = count_open_fds();
    PlatformLog log;
    {
        auto source = must_open<TypeParam>(path);
        ASSERT_TRUE(source);
        std::vector<std::uint8_t> buffer(4096);
        // The last offset goes back to the start, and the read at 290000 is clipped at 300000.
        for (std::uint64_t offset : {0u, 150000u, 290000u, 10u})
            ASSERT_TRUE(std::holds_alternative<std::uint64_t>(source->read_at(offset, buffer)));
    }
    EXPECT_EQ(count_open_fds(), fds_before);
    // Every descriptor from an open and every mapping object must be closed once the source is
    // gone.
    EXPECT_EQ(log.count(Op::kClose), log.count(Op::kOpen) + log.count(Op::kMap));
    // Views are matched by length as multisets, so several views of the same length still each
    // need their own unmap.
    std::multiset<std::uint64_t> mapped, unmapped;
    for (const auto& c : log.calls) {
        if (c.op == Op::kMapView) mapped.insert(c.length);
        if (c.op == Op::kUnmapView) unmapped.insert(c.length);
    }
    EXPECT_EQ(mapped, unmapped);
}

TEST(WindowedSourceOpen, WindowBelow64KiBIsRejectedBeforeTouchingTheFile) {
    TempDir dir;
    const std::string path = dir.write("data", "abc\n");
    {
        PlatformLog log;
        // An undersized window is refused before the file is touched, so the log must stay empty.
        // The same path with 65536 then opens and reports the 4 bytes of "abc\n".
        const auto opened = WindowedSource::open(path, 65535);
        ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
        EXPECT_EQ(std::get<SourceError>(opened).display(), "window_bytes must be at least 64 KiB");
        EXPECT_EQ(log.calls, std::vector<test::PlatformCall>{});
    }
    const auto opened = WindowedSource::open(path, 65536);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WindowedSource>>(opened));
    EXPECT_EQ(std::get<std::unique_ptr<WindowedSource>>(opened)->len(), 4u);
}

TEST(PreadSourceReads, FileCutShortAfterOpenGivesShortCounts) {
    TempDir dir;
    const std::string data = random_bytes(10000, 5);
    const std::string path = dir.write("data", data);
    auto source = must_open<PreadMode>(path);
    ASSERT_TRUE(source);
    // The file is cut to 5000 bytes while the source is open.
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    EXPECT_EQ(source->len(), 10000u);  // fixed at open

    std::vector<std::uint8_t> buffer(4096, kUntouched);
    // This read asks for 4096 bytes at 4000, but the file now ends at 5000, so only 1000 bytes
    // arrive and the rest of the buffer keeps its fill.
    ReadResult result = source->read_at(4000, buffer);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
    ASSERT_EQ(std::get<std::uint64_t>(result), 1000u);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + 4000, 1000), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 1000, buffer.end()),
              std::vector<std::uint8_t>(3096, kUntouched));

    // 6000 is below the length fixed at open but past the file's new end, so the count is 0 rather
    // than an error.
    result = source->read_at(6000, buffer);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
    EXPECT_EQ(std::get<std::uint64_t>(result), 0u);
}

TEST(PreadSourceReads, ReadErrorIsReturnedAndTheSourceStaysUsable) {
    TempDir dir;
    const std::string data = random_bytes(5000, 9);
    auto source = must_open<PreadMode>(dir.write("data", data));
    ASSERT_TRUE(source);
    std::vector<std::uint8_t> buffer(100);
    {
        PlatformLog log;
        // Only read calls fail, with EIO. The open has already happened, so the error can only
        // come from this read_at.
        log.fail = [](const test::PlatformCall& c) { return c.op == Op::kRead ? EIO : 0; };
        const ReadResult result = source->read_at(100, buffer);
        ASSERT_TRUE(std::holds_alternative<SourceError>(result));
        EXPECT_EQ(std::get<SourceError>(result), SourceError::os(EIO));
    }
    // The log is gone by now, so the same read succeeds. A failed read leaves no lasting state in
    // the source.
    const ReadResult result = source->read_at(100, buffer);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
    EXPECT_EQ(std::get<std::uint64_t>(result), 100u);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + 100, 100), 0);
}

}  // namespace
}  // namespace vorlane
