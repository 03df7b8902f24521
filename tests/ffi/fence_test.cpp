// The fault fence: guard_export on its own, then the fence of the real entry
// points with an allocation failure injected inside the library's work.
#include "common/internal_fault.h"
#include "ffi/error_channel.h"
#include "ffi/guard.h"
#include "platform/platform_seam.h"
#include "support/c_interface.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/alloc_failure.h"

// ---- Tests -------------------------------------------------------------------

namespace vorlane {
namespace {

using platform::testing::Call;
using platform::testing::Op;
using platform::testing::ScopedHook;
using test::count_open_fds;
using test::FailNthAllocation;
using test::TempDir;

struct NotAnException {
    int code;
};

// Set when an object the body owned was destroyed by the unwinding.
struct ReleaseProbe {
    bool* released;
    ~ReleaseProbe() { *released = true; }
};

TEST(GuardExport, FaultOfAnyKindBecomesTheFenceTextAndFailureValue) {
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const std::vector<Case> cases = {
        {"internal fault", [] { internal_fault("index outside the list"); }},
        {"failed invariant", [] { check_invariant(false, "size overflow"); }},
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"runtime_error", [] { throw std::runtime_error("boom"); }},
        {"int", [] { throw 42; }},
        {"type outside std::exception", [] { throw NotAnException{7}; }},
        // A message stored halfway through must give way to the fence text.
        {"after a partial message",
         [] {
             set_last_error("chunk index out of bounds");
             throw std::out_of_range("late");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_last_error("stale text from an earlier call");
        bool released = false;
        const int result = guard_export("internal error: panic in vorlane_test_entry", -7, [&]() -> int {
            ReleaseProbe probe{&released};
            std::vector<std::uint64_t> partial(1000, 1);  // heap memory held while unwinding
            c.raise();
            return static_cast<int>(partial.size());
        });
        EXPECT_EQ(result, -7);
        EXPECT_TRUE(released);
        EXPECT_STREQ(vorlane_last_error(), "internal error: panic in vorlane_test_entry");
    }
}

TEST(GuardExport, NormalBodyReturnsItsResultWithTheTextCleared) {
    set_last_error("stale text from an earlier call");
    EXPECT_EQ(guard_export("internal error: panic in vorlane_test_entry", std::uint64_t{0},
                           [] { return std::uint64_t{12}; }),
              12u);
    EXPECT_EQ(vorlane_last_error(), nullptr);

    // A reported failure keeps its own message, not the fence text.
    EXPECT_EQ(guard_export("internal error: panic in vorlane_test_entry", std::int32_t{-1},
                           [] { return fail("out_chunk is null", std::int32_t{-1}); }),
              -1);
    EXPECT_STREQ(vorlane_last_error(), "out_chunk is null");
}

// ---- The fence of the real entry points ---------------------------------------

using Snapshot = std::vector<std::pair<const std::uint8_t*, std::uint64_t>>;

Snapshot snapshot(const MappedFile* handle) {
    Snapshot chunks;
    ChunkView view{};
    for (std::uint64_t i = 0; vorlane_get_chunk(handle, i, &view) == 0; ++i)
        chunks.emplace_back(view.data, view.len);
    return chunks;
}

// Records "line NNN\r\n", enough of them that planning needs several
// allocations (a growing boundary list, then the range list).
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(1000 + i) + "\r\n";
    return text;
}

using vorlane::test::kCrlf;

// Mappings of one file, from /proc/self/maps. The process's total region
// count is no use here: under AddressSanitizer the allocator maps memory of
// its own while the exceptions are thrown.
std::size_t mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
    return n;
}

TEST(FenceAllocation, PlanningCallThatCannotAllocateKeepsThePreviousPlan) {
    struct Case {
        const char* fence_text;
        std::function<std::uint64_t(MappedFile*)> plan;
    };
    const std::vector<Case> cases = {
        {"internal error: panic in vorlane_scan_chunks",
         [](MappedFile* h) { return vorlane_scan_chunks_ex(h, 16, '\n'); }},
        {"internal error: panic in vorlane_scan_chunks",
         [](MappedFile* h) { return vorlane_scan_chunks(h, 16); }},
        {"internal error: panic in vorlane_scan_chunks_pattern",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 16, kCrlf, 2); }},
        {"internal error: panic in vorlane_partition_records",
         [](MappedFile* h) { return vorlane_partition_records(h, 8, '\n'); }},
        {"internal error: panic in vorlane_partition_records_pattern",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 8, kCrlf, 2); }},
    };
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("lines", numbered_lines(50)).c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vorlane_scan_chunks(handle, 100), 5u);
    const Snapshot before = snapshot(handle);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.fence_text);
        std::uint64_t result;
        bool fired;
        {
            FailNthAllocation fail(0);
            result = c.plan(handle);
            fired = fail.fired();
        }
        EXPECT_TRUE(fired);
        EXPECT_EQ(result, 0u);
        EXPECT_STREQ(vorlane_last_error(), c.fence_text);
        EXPECT_EQ(snapshot(handle), before);
    }
    vorlane_free(handle);
}

TEST(FenceAllocation, OpenFailsCleanlyAtEveryAllocation) {
    TempDir dir;
    // A long name, so converting the path needs heap memory of its own.
    const std::string path = dir.write(std::string(40, 'n') + ".txt", "abc\ndef\n");
    const std::size_t fds = count_open_fds();
    ASSERT_EQ(mappings_of(path), 0u);

    int failed_after_open = 0;
    std::uint64_t n = 0;
    for (;; ++n) {
        ASSERT_LT(n, 1000u) << "vorlane_open never succeeded";
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        bool opened = false;
        MappedFile* handle;
        bool fired;
        {
            ScopedHook hook([&](const Call& call) {
                if (call.op == Op::kOpen) opened = true;
                return 0;
            });
            FailNthAllocation fail(n);
            handle = vorlane_open(path.c_str());
            fired = fail.fired();
        }
        if (handle != nullptr) {
            EXPECT_FALSE(fired);
            EXPECT_EQ(vorlane_last_error(), nullptr);
            EXPECT_EQ(mappings_of(path), 1u);
            ChunkView view{};
            ASSERT_EQ(vorlane_scan_fixed(handle, 100), 1u);
            ASSERT_EQ(vorlane_get_chunk(handle, 0, &view), 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), view.len), "abc\ndef\n");
            vorlane_free(handle);
            break;
        }
        EXPECT_TRUE(fired);
        EXPECT_STREQ(vorlane_last_error(), "internal error: panic in vorlane_open");
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(mappings_of(path), 0u);
        if (opened) ++failed_after_open;
    }
    EXPECT_GT(n, 0u);
    // At least one failure struck while the file was already open and
    // mapped, so the release on unwinding was really exercised.
    EXPECT_GT(failed_after_open, 0);
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(mappings_of(path), 0u);
}

TEST(FenceAllocation, PartitioningFailsCleanlyAtEveryAllocation) {
    TempDir dir;
    const std::string path = dir.write("lines", numbered_lines(300));
    MappedFile* reference = vorlane_open(path.c_str());
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(reference, nullptr);
    ASSERT_NE(handle, nullptr);
    const std::uint64_t expected_count = vorlane_partition_records_pattern(reference, 100, kCrlf, 2);
    ASSERT_GT(expected_count, 50u);
    const Snapshot expected = snapshot(reference);

    ASSERT_EQ(vorlane_scan_chunks(handle, 500), 7u);
    const Snapshot before = snapshot(handle);
    const std::size_t fds = count_open_fds();
    ASSERT_EQ(mappings_of(path), 2u);  // the reference handle's and this one's

    std::uint64_t n = 0;
    for (;; ++n) {
        ASSERT_LT(n, 1000u) << "planning never succeeded";
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        std::uint64_t result;
        bool fired;
        {
            FailNthAllocation fail(n);
            result = vorlane_partition_records_pattern(handle, 100, kCrlf, 2);
            fired = fail.fired();
        }
        if (!fired) {
            EXPECT_EQ(result, expected_count);
            EXPECT_EQ(vorlane_last_error(), nullptr);
            break;
        }
        EXPECT_EQ(result, 0u);
        EXPECT_STREQ(vorlane_last_error(), "internal error: panic in vorlane_partition_records_pattern");
        EXPECT_EQ(snapshot(handle), before);
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(mappings_of(path), 2u);
    }
    // The boundary list grows a few times before the ranges are built.
    EXPECT_GT(n, 2u);

    // The partition offsets match the reference handle's (the mappings differ).
    const Snapshot got = snapshot(handle);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first - got[0].first, expected[i].first - expected[0].first) << i;
        EXPECT_EQ(got[i].second, expected[i].second) << i;
    }
    vorlane_free(handle);
    vorlane_free(reference);
}

// Lookup is on the hot path of every worker and must not allocate, and
// storing a fixed message must not either: with every allocation made to
// fail, the lookup still succeeds and a bad index still gets its own text.
TEST(FenceAllocation, ChunkLookupAndFixedMessagesNeedNoAllocation) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("lines", numbered_lines(25)).c_str());
    ASSERT_NE(handle, nullptr);
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed plan" : "range plan");
        ASSERT_EQ(fixed ? vorlane_scan_fixed(handle, 100) : vorlane_scan_chunks(handle, 100), 3u);
        ChunkView view{};
        std::int32_t hit, miss;
        bool fired;
        {
            FailNthAllocation fail(0);
            hit = vorlane_get_chunk(handle, 2, &view);
            miss = vorlane_get_chunk(handle, 3, &view);
            fired = fail.fired();
        }
        EXPECT_FALSE(fired);
        EXPECT_EQ(hit, 0);
        EXPECT_EQ(miss, -1);
        EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");
    }
    vorlane_free(handle);
}

}  // namespace
}  // namespace vorlane
