// Threads: many threads fetch chunks from one shared handle while others
// plan their own files in every source mode, on handles of their own, and
// provoke a different error each. Every call's outcome must equal what the
// same call gives on one thread, and each thread must read its own error
// text, never another thread's. The suite name makes CI run it under
// ThreadSanitizer as well, so it is kept to a few seconds there.
#include <vorlane.h>

#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vorlane::test::TempDir;

constexpr std::uint64_t kSentinel = 0x5A5A5A5A5A5A5A5AULL;
using vorlane::test::kCrlf;

using vorlane::test::error_text;

// What one call (or one short sequence of calls) produced: a status or
// count, the ranges it reported, and the error texts read right after each
// call.
struct Outcome {
    std::int64_t status = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<std::string> errors;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string lines(int count, int width_seed) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text +=
            std::to_string(i) + std::string(static_cast<std::size_t>((i * width_seed) % 61), '-') + "\r\n";
    return text;
}

Outcome plan_ranges(const std::string& path, std::uint64_t n, int32_t mode, std::uint64_t window = 65536) {
    std::vector<ByteRange> array(256, ByteRange{kSentinel, kSentinel});
    std::uint64_t count = kSentinel;
    Outcome out;
    out.status = vorlane_plan_partition_ranges(path.c_str(), n, kCrlf, 2, mode, window, array.data(),
                                               array.size(), &count);
    out.errors.push_back(error_text());
    for (std::uint64_t i = 0; i < array.size() && i < count; ++i)
        out.ranges.emplace_back(array[i].start, array[i].end);
    if (out.status != 0) out.ranges.emplace_back(count, 0);  // the untouched sentinel
    return out;
}

// All chunks of a handle's plan as offsets, then two lookups that fail.
Outcome sweep_chunks(const MappedFile* handle) {
    Outcome out;
    ChunkView first{}, view{};
    out.status = vorlane_get_chunk(handle, 0, &first);
    std::uint64_t i = 0;
    for (; vorlane_get_chunk(handle, i, &view) == 0; ++i) {
        if (vorlane_last_error() != nullptr) out.errors.push_back("text after a successful lookup");
        out.ranges.emplace_back(static_cast<std::uint64_t>(view.data - first.data), view.len);
    }
    out.errors.push_back(error_text());  // index one past the end
    vorlane_get_chunk(handle, 0, nullptr);
    out.errors.push_back(error_text());
    return out;
}

// One lookup on a handle, with or without somewhere to put the chunk.
Outcome lookup(const MappedFile* handle, std::uint64_t index, bool with_out_chunk) {
    Outcome out;
    ChunkView view{};
    out.status = vorlane_get_chunk(handle, index, with_out_chunk ? &view : nullptr);
    out.errors.push_back(error_text());
    return out;
}

Outcome open_partition_free(const std::string& path, std::uint64_t n) {
    Outcome out;
    MappedFile* handle = vorlane_open(path.c_str());
    out.errors.push_back(error_text());
    if (handle == nullptr) return out;
    out.status = static_cast<std::int64_t>(vorlane_partition_records_pattern(handle, n, kCrlf, 2));
    out.errors.push_back(error_text());
    const Outcome chunks = sweep_chunks(handle);
    out.ranges = chunks.ranges;
    vorlane_free(handle);
    return out;
}

TEST(HardeningThreads, SharedHandleLookupsAndConcurrentPlanningMatchASingleThread) {
    TempDir dir;
    const std::string shared_path = dir.write("shared", lines(4000, 7));
    std::vector<std::string> own_paths;
    for (int k = 0; k < 4; ++k)
        own_paths.push_back(dir.write("own" + std::to_string(k), lines(1500 + 300 * k, 3 + 4 * k)));
    const std::string missing = dir.file("missing");
    const std::string folder = dir.path().string();

    MappedFile* shared = vorlane_open(shared_path.c_str());
    ASSERT_NE(shared, nullptr);
    ASSERT_GT(vorlane_scan_chunks_pattern(shared, 900, kCrlf, 2), 50u);

    // Each worker alternates a call that succeeds with one that fails in a
    // way no other worker's does.
    struct Worker {
        const char* name;
        std::function<Outcome()> succeed;
        std::function<Outcome()> fail;
    };
    MappedFile* own_handle = vorlane_open(own_paths[3].c_str());
    ASSERT_NE(own_handle, nullptr);
    const std::vector<Worker> workers = {
        {"reader 1", [&] { return sweep_chunks(shared); }, [&] { return sweep_chunks(nullptr); }},
        {"reader 2", [&] { return sweep_chunks(shared); }, [&] { return lookup(shared, 0, false); }},
        {"reader 3", [&] { return sweep_chunks(shared); },
         [&] { return lookup(shared, std::numeric_limits<std::uint64_t>::max(), true); }},
        {"reader 4", [&] { return sweep_chunks(shared); }, [&] { return sweep_chunks(nullptr); }},
        {"mode 0", [&] { return plan_ranges(own_paths[0], 40, 0); },
         [&] { return plan_ranges(missing, 4, 0); }},
        {"mode 1", [&] { return plan_ranges(own_paths[1], 40, 1); },
         [&] { return plan_ranges(missing, 4, 1); }},
        {"mode 2", [&] { return plan_ranges(own_paths[2], 40, 2); },
         [&] { return plan_ranges(folder, 4, 2); }},
        {"small window", [&] { return plan_ranges(own_paths[0], 7, 1); },
         [&] { return plan_ranges(own_paths[0], 7, 1, 4096); }},
        {"zero partitions", [&] { return plan_ranges(own_paths[1], 9, 2); },
         [&] { return plan_ranges(own_paths[1], 0, 2); }},
        {"bad mode", [&] { return plan_ranges(own_paths[2], 11, 0); },
         [&] { return plan_ranges(own_paths[2], 11, 7); }},
        {"own handles", [&] { return open_partition_free(own_paths[3], 13); },
         [&] { return open_partition_free(missing, 13); }},
        {"null delimiter",
         [&] {
             Outcome out;
             out.status = static_cast<std::int64_t>(vorlane_scan_chunks_pattern(own_handle, 500, kCrlf, 2));
             out.errors.push_back(error_text());
             return out;
         },
         [&] {
             Outcome out;
             out.status = static_cast<std::int64_t>(vorlane_scan_chunks_pattern(own_handle, 500, nullptr, 2));
             out.errors.push_back(error_text());
             return out;
         }},
    };

    // The reference: every call once, on this thread.
    std::vector<std::pair<Outcome, Outcome>> expected;
    std::set<std::string> failure_texts;
    for (const Worker& w : workers) {
        expected.emplace_back(w.succeed(), w.fail());
        failure_texts.insert(expected.back().second.errors.back());
    }
    // The failures differ from thread to thread (readers 1 and 4 share one).
    ASSERT_GE(failure_texts.size(), workers.size() - 1);

    constexpr int kRounds = 20;
    std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
    std::latch finish(static_cast<std::ptrdiff_t>(workers.size()));
    std::mutex report_lock;
    std::vector<std::string> mismatches;
    std::vector<const char*> buffers(workers.size(), nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < workers.size(); ++t) {
        threads.emplace_back([&, t] {
            const Worker& w = workers[t];
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const bool ok_matches = w.succeed() == expected[t].first;
                const bool fail_matches = w.fail() == expected[t].second;
                // The text is this thread's own: the same buffer every time.
                const char* buffer = vorlane_last_error();
                if (!ok_matches || !fail_matches || (buffers[t] != nullptr && buffer != buffers[t])) {
                    const std::lock_guard<std::mutex> guard(report_lock);
                    mismatches.push_back(std::string(w.name) + " round " + std::to_string(round) +
                                         (ok_matches ? "" : ": successful call differs") +
                                         (fail_matches ? "" : ": failing call differs"));
                }
                buffers[t] = buffer;
            }
            // Stay alive until all are done, so no thread's buffer is reused.
            finish.arrive_and_wait();
        });
    }
    for (auto& thread : threads) thread.join();
    vorlane_free(own_handle);
    vorlane_free(shared);

    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first: " << mismatches.front();
    const std::set<const char*> distinct(buffers.begin(), buffers.end());
    EXPECT_EQ(distinct.size(), workers.size()) << "threads shared an error buffer";
}

}  // namespace
