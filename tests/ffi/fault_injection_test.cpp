// Injected system faults: every platform call an entry point makes is made
// to fail in turn (the 1st, the 2nd, ... until the call gets through), with
// different error numbers. Each failure must give the documented result and
// message, with the injected number behind it (vorlane_last_errno), leave
// the caller's outputs as they were and release everything the call had
// acquired. Access hints that fail are skipped without a trace.
// The same for memory: every allocation in turn fails, and the entry point
// must return its failure value with its fence text and leak nothing.
#include <vorlane.h>

#include "platform/platform_seam.h"
#include "support/alloc_failure.h"
#include "support/resource_snapshot.h"
#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using vorlane::platform::testing::Call;
using vorlane::platform::testing::Op;
using vorlane::platform::testing::ScopedHook;
using vorlane::test::FailNthAllocation;
using vorlane::test::ResourceSnapshot;
using vorlane::test::TempDir;

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kSentinel = 0x5A5A5A5A5A5A5A5AULL;
constexpr std::uint64_t kPartitions = 24;
constexpr std::uint64_t kCapacity = 64;
using vorlane::test::kCrlf;

// The system's texts for the injected numbers (glibc's wording).
struct InjectedError {
    int number;
    const char* text;
};
const InjectedError kErrors[] = {
    {EIO, "Input/output error"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
};

using vorlane::test::error_text;

// About 2 MiB of CRLF records of varying length: with 24 partitions the
// targets lie ~87 KiB apart, so mode 1 maps a new 64 KiB view for each
// target, mode 2 reads at each one, and the prefetch hints are active.
std::string records() {
    std::string text;
    for (int i = 0; text.size() < (2u << 20); ++i)
        text += "r" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7919 % 90), 'x') + "\r\n";
    return text;
}

struct Result {
    bool ok = false;
    std::string error;
    int error_number = 0;  // vorlane_last_errno() right after the failing call
    Spans ranges;
    bool outputs_untouched = true;  // on failure: out_count and the array still hold the sentinel
};

// Runs one path planner into an array of sentinels: `plan(out_ranges,
// capacity, out_count)` makes the call and returns its status.
template <class Plan>
Result collect_plan(Plan&& plan) {
    Result r;
    std::vector<ByteRange> array(kCapacity, ByteRange{kSentinel, kSentinel});
    std::uint64_t count = kSentinel;
    const int32_t status = plan(array.data(), std::uint64_t{array.size()}, &count);
    r.error = error_text();
    r.error_number = vorlane_last_errno();
    r.ok = status == 0;
    if (r.ok) {
        for (std::uint64_t i = 0; i < count && i < array.size(); ++i)
            r.ranges.emplace_back(array[i].start, array[i].end);
    } else {
        EXPECT_EQ(status, -1);
        r.outputs_untouched = count == kSentinel;
        for (const ByteRange& e : array)
            if (e.start != kSentinel || e.end != kSentinel) r.outputs_untouched = false;
    }
    return r;
}

// `around` runs the call itself (and nothing else), so a test can arm an
// allocation failure for exactly the library's work.
template <class Around>
Result plan_ranges_with(const std::string& path, int32_t mode, Around&& around) {
    return collect_plan([&](ByteRange* out, std::uint64_t capacity, std::uint64_t* count) {
        int32_t status = 0;
        around([&] {
            status = vorlane_plan_partition_ranges(path.c_str(), kPartitions, kCrlf, 2, mode, 65536, out, capacity,
                                                   count);
        });
        return status;
    });
}

Result plan_ranges(const std::string& path, int32_t mode) {
    return plan_ranges_with(path, mode, [](auto&& call) { call(); });
}

// The same protocol through the CSV planner.
Result plan_csv_ranges(const std::string& path, int32_t mode) {
    return collect_plan([&](ByteRange* out, std::uint64_t capacity, std::uint64_t* count) {
        return vorlane_plan_csv_ranges(path.c_str(), kPartitions, '"', mode, 65536, out, capacity, count);
    });
}

constexpr auto chunks_of = vorlane::test::plan_of;

// vorlane_open, then a planning call on the handle, then vorlane_free: all
// under the caller's hook, so the release at free is observed too.
Result open_and_plan(const std::string& path, const std::function<std::uint64_t(MappedFile*)>& plan) {
    Result r;
    MappedFile* handle = vorlane_open(path.c_str());
    r.error = error_text();
    r.error_number = vorlane_last_errno();
    if (handle == nullptr) return r;
    r.ok = plan(handle) > 0;
    EXPECT_EQ(vorlane_last_error(), nullptr);
    r.ranges = chunks_of(handle);
    vorlane_free(handle);
    return r;
}

std::uint64_t partition_handle(MappedFile* h) {
    return vorlane_partition_records_pattern(h, kPartitions, kCrlf, 2);
}
// Targets of 100 KiB: the scan's probe hints are active too.
std::uint64_t scan_handle(MappedFile* h) { return vorlane_scan_chunks_pattern(h, 100000, kCrlf, 2); }

struct EntryPoint {
    const char* name;
    std::function<Result(const std::string&)> run;
    // The message for an injected error, or null when the entry point makes
    // no fallible platform call of its own.
    std::function<std::string(const InjectedError&)> failure_text;
};

const std::string kPrefix = "range planning failed: ";

std::vector<EntryPoint> entry_points() {
    auto os_text = [](const InjectedError& e) {
        return kPrefix + e.text + " (os error " + std::to_string(e.number) + ")";
    };
    return {
        {"vorlane_open", [](const std::string& p) { return open_and_plan(p, partition_handle); },
         [](const InjectedError&) { return std::string("failed to open or map file"); }},
        {"mode 0 (mmap)", [](const std::string& p) { return plan_ranges(p, 0); },
         [](const InjectedError&) { return kPrefix + "failed to open or map file"; }},
        {"mode 1 (windowed)", [](const std::string& p) { return plan_ranges(p, 1); }, os_text},
        {"mode 2 (pread)", [](const std::string& p) { return plan_ranges(p, 2); }, os_text},
        {"csv mode 0 (mmap)", [](const std::string& p) { return plan_csv_ranges(p, 0); },
         [](const InjectedError&) { return kPrefix + "failed to open or map file"; }},
        {"csv mode 1 (windowed)", [](const std::string& p) { return plan_csv_ranges(p, 1); }, os_text},
        {"csv mode 2 (pread)", [](const std::string& p) { return plan_csv_ranges(p, 2); }, os_text},
        {"scan on a handle", [](const std::string& p) { return open_and_plan(p, scan_handle); }, nullptr},
    };
}

// What the hook saw during one call.
struct Observed {
    std::uint64_t fallible = 0;  // open, size, mapping object, map view, read
    std::uint64_t acquired_handles = 0, released_handles = 0;
    std::uint64_t mapped_views = 0, unmapped_views = 0;
    std::uint64_t hints = 0;
    bool injected = false;
};

// A hook that lets everything through and counts; `fail` may make a call fail.
ScopedHook observing_hook(Observed& seen, std::function<int(const Call&, Observed&)> fail) {
    return ScopedHook([&seen, fail = std::move(fail)](const Call& call) {
        switch (call.op) {
            case Op::kClose: ++seen.released_handles; return 0;
            case Op::kUnmapView: ++seen.unmapped_views; return 0;
            default: break;
        }
        const int error = fail ? fail(call, seen) : 0;
        if (call.op == Op::kAdvise || call.op == Op::kResident) {
            ++seen.hints;
            return error;
        }
        ++seen.fallible;
        if (error != 0) {
            seen.injected = true;
            return error;
        }
        if (call.op == Op::kOpen || call.op == Op::kMap) ++seen.acquired_handles;
        if (call.op == Op::kMapView) ++seen.mapped_views;
        return 0;
    });
}

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.write("records.txt", records());
        // The undisturbed result, and the same for all entry points.
        reference_ = plan_ranges(path_, 2);
        ASSERT_TRUE(reference_.ok) << reference_.error;
        ASSERT_GT(reference_.ranges.size(), kPartitions / 2);
    }

    TempDir dir_;
    std::string path_;
    Result reference_;
};

TEST_F(FaultInjection, EveryPlatformCallFailingInTurnGivesTheDocumentedFailureAndLeaksNothing) {
    for (const EntryPoint& entry : entry_points()) {
        if (!entry.failure_text) continue;
        SCOPED_TRACE(entry.name);
        // The undisturbed result (which also warms up allocator pools
        // before the first snapshot).
        const Result expected = entry.run(path_);
        ASSERT_TRUE(expected.ok) << expected.error;
        const ResourceSnapshot before = ResourceSnapshot::take(path_);

        std::uint64_t n = 0;
        for (;; ++n) {
            ASSERT_LT(n, 10000u) << "the call never got through";
            const InjectedError& error = kErrors[n % std::size(kErrors)];
            SCOPED_TRACE("failing platform call #" + std::to_string(n) + " with " + error.text);
            Observed seen;
            Result result;
            {
                const ScopedHook hook =
                    observing_hook(seen, [n, &error](const Call& call, const Observed& s) {
                        const bool fallible = call.op != Op::kAdvise && call.op != Op::kResident;
                        return fallible && s.fallible == n ? error.number : 0;
                    });
                result = entry.run(path_);
            }
            // Whatever the outcome, what the call acquired it released.
            EXPECT_EQ(seen.released_handles, seen.acquired_handles);
            EXPECT_EQ(seen.unmapped_views, seen.mapped_views);
            EXPECT_EQ(ResourceSnapshot::take(path_), before);
            if (!seen.injected) {
                EXPECT_TRUE(result.ok) << result.error;
                EXPECT_EQ(result.error, "");
                EXPECT_EQ(result.error_number, 0);
                EXPECT_EQ(result.ranges, expected.ranges);
                break;
            }
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.error, entry.failure_text(error));
            // The texts of a failed open or map name no reason; the number
            // behind them does, whichever call failed.
            EXPECT_EQ(result.error_number, error.number);
            EXPECT_TRUE(result.outputs_untouched);
        }
        // open, size, mapping object and view; mode 1 maps a view per
        // target and mode 2 reads once at each.
        const std::string name = entry.name;
        EXPECT_GE(n, name == "mode 1 (windowed)" ? 3 + kPartitions / 2
                     : name == "mode 2 (pread)"  ? 1 + kPartitions
                                                 : 2u);
    }
}

TEST_F(FaultInjection, FailedAccessHintsAreSkippedWithoutChangingAnything) {
    for (const EntryPoint& entry : entry_points()) {
        // CSV planning reads front to back under one sequential hint and
        // probes no residency, so there is nothing here to fail in turn.
        if (std::string(entry.name).starts_with("csv")) continue;
        SCOPED_TRACE(entry.name);
        const Result expected = entry.run(path_);
        ASSERT_TRUE(expected.ok) << expected.error;
        const ResourceSnapshot before = ResourceSnapshot::take(path_);

        // First each residency probe in turn, then with every probe failing
        // (the file then looks cold, so the advice calls are made) each
        // advice call in turn.
        for (const bool probes_fail : {false, true}) {
            std::uint64_t n = 0;
            for (;; ++n) {
                ASSERT_LT(n, 10000u);
                SCOPED_TRACE(std::string(probes_fail ? "advice" : "residency probe") + " #" +
                             std::to_string(n));
                Observed seen;
                std::uint64_t target_calls = 0;
                Result result;
                {
                    const Op target = probes_fail ? Op::kAdvise : Op::kResident;
                    const ScopedHook hook = observing_hook(seen, [&](const Call& call, const Observed&) {
                        if (probes_fail && call.op == Op::kResident) return EIO;
                        if (call.op != target) return 0;
                        return target_calls++ == n ? (n % 2 ? EINVAL : ENOMEM) : 0;
                    });
                    result = entry.run(path_);
                }
                EXPECT_TRUE(result.ok) << result.error;
                EXPECT_EQ(result.error, "");
                EXPECT_EQ(result.ranges, expected.ranges);
                EXPECT_EQ(ResourceSnapshot::take(path_), before);
                if (target_calls <= n) break;
            }
            // The hints really ran: there was something to fail.
            EXPECT_GT(n, 0u);
        }
    }
}

// ---- Allocation failures -------------------------------------------------------

// Arms the failure of allocation #n around exactly the library call.
struct Armed {
    std::uint64_t n;
    bool fired = false;
    template <class Call>
    void operator()(Call&& call) {
        FailNthAllocation fail(n);
        call();
        fired = fail.fired();
    }
};

// What one call left for its caller: whether it succeeded, the error text
// right after it, and its outputs (ranges, the handle's plan, a chunk).
struct CallOutcome {
    bool ok = false;
    std::string error;
    Spans outputs;
};

// One entry point, run with `armed` around the library call.
struct AllocationCase {
    const char* fence_text;
    std::function<CallOutcome(MappedFile* handle, Armed& armed)> run;
    enum Kind { kOpen, kPlansHandle, kFillsOutputs } kind;
};

std::vector<AllocationCase> allocation_cases(const std::string& path) {
    auto plan_case = [path](int32_t mode) {
        return [path, mode](MappedFile*, Armed& armed) {
            const Result r = plan_ranges_with(path, mode, armed);
            return CallOutcome{r.ok, r.error,
                               r.ok ? r.ranges : Spans{{r.outputs_untouched ? kSentinel : 0, 0}}};
        };
    };
    auto handle_case = [](std::uint64_t (*plan)(MappedFile*)) {
        return [plan](MappedFile* handle, Armed& armed) {
            std::uint64_t count = 0;
            armed([&] { count = plan(handle); });
            CallOutcome out{count > 0, error_text(), {}};
            out.outputs = chunks_of(handle);
            return out;
        };
    };
    return {
        {"internal error: panic in vorlane_open",
         [path](MappedFile*, Armed& armed) {
             MappedFile* opened = nullptr;
             armed([&] { opened = vorlane_open(path.c_str()); });
             CallOutcome out{opened != nullptr, error_text(), {}};
             if (opened != nullptr) {
                 out.outputs = {{vorlane_scan_fixed(opened, 1 << 20), 0}};
                 vorlane_free(opened);
             }
             return out;
         },
         AllocationCase::kOpen},
        {"internal error: panic in vorlane_scan_fixed",
         handle_case([](MappedFile* h) { return vorlane_scan_fixed(h, 4096); }),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_scan_chunks",
         handle_case([](MappedFile* h) { return vorlane_scan_chunks(h, 3000); }),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_scan_chunks",
         handle_case([](MappedFile* h) { return vorlane_scan_chunks_ex(h, 3000, '\n'); }),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_scan_chunks_pattern", handle_case(scan_handle),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_partition_records",
         handle_case([](MappedFile* h) { return vorlane_partition_records(h, kPartitions, '\n'); }),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_partition_records_pattern", handle_case(partition_handle),
         AllocationCase::kPlansHandle},
        {"internal error: panic in vorlane_get_chunk",
         [](MappedFile* handle, Armed& armed) {
             ChunkView view{nullptr, kSentinel};
             int32_t status = -1;
             armed([&] { status = vorlane_get_chunk(handle, 1, &view); });
             return CallOutcome{
                 status == 0, error_text(), {{reinterpret_cast<std::uintptr_t>(view.data), view.len}}};
         },
         AllocationCase::kFillsOutputs},
        {"internal error: panic in vorlane_plan_partition_ranges", plan_case(0),
         AllocationCase::kFillsOutputs},
        {"internal error: panic in vorlane_plan_partition_ranges", plan_case(1),
         AllocationCase::kFillsOutputs},
        {"internal error: panic in vorlane_plan_partition_ranges", plan_case(2),
         AllocationCase::kFillsOutputs},
    };
}

TEST_F(FaultInjection, EveryAllocationFailingInTurnGivesTheFenceTextAndLeaksNothing) {
    MappedFile* handle = vorlane_open(path_.c_str());
    ASSERT_NE(handle, nullptr);
    const std::uint64_t fixed_count = vorlane_scan_fixed(handle, 50000);
    ASSERT_GT(fixed_count, 1u);
    std::size_t index = 0;
    for (const AllocationCase& c : allocation_cases(path_)) {
        SCOPED_TRACE(std::string(c.fence_text) + " (case " + std::to_string(index++) + ")");
        // The undisturbed result (which also warms the allocator pools),
        // from the same starting plan as every armed run.
        ASSERT_EQ(vorlane_scan_fixed(handle, 50000), fixed_count);
        Armed never{UINT64_MAX};
        const CallOutcome expected = c.run(handle, never);
        ASSERT_TRUE(expected.ok) << expected.error;
        // A plan in place beforehand, which a failed planning call must keep.
        ASSERT_EQ(vorlane_scan_fixed(handle, 50000), fixed_count);
        const Spans plan_before = chunks_of(handle);
        // Sanitizer allocators map memory of their own while exceptions fly,
        // so only descriptors and mappings of the file itself are compared.
        const std::size_t fds = vorlane::test::count_open_fds();
        const std::size_t file_mappings = vorlane::test::count_mappings_of(path_);

        std::uint64_t n = 0;
        for (;; ++n) {
            ASSERT_LT(n, 10000u) << "the call never got through";
            SCOPED_TRACE("failing allocation #" + std::to_string(n));
            Armed armed{n};
            const CallOutcome got = c.run(handle, armed);
            EXPECT_EQ(vorlane::test::count_open_fds(), fds);
            EXPECT_EQ(vorlane::test::count_mappings_of(path_), file_mappings);
            if (!armed.fired) {
                EXPECT_TRUE(got.ok) << got.error;
                EXPECT_EQ(got.outputs, expected.outputs);
                break;
            }
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, c.fence_text);
            // The previous plan, or the caller's outputs, as they were.
            EXPECT_EQ(chunks_of(handle), plan_before);
            if (c.kind == AllocationCase::kFillsOutputs) {
                EXPECT_EQ(got.outputs, (Spans{{kSentinel, 0}}));
            }
            ASSERT_EQ(vorlane_scan_fixed(handle, 50000), fixed_count);
        }
        // Only lookup and fixed chunking need no memory at all.
        if (std::string(c.fence_text).find("get_chunk") == std::string::npos &&
            std::string(c.fence_text).find("scan_fixed") == std::string::npos) {
            EXPECT_GT(n, 0u);
        }
    }
    vorlane_free(handle);
}

}  // namespace
