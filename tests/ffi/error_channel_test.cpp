// The per-thread error text as the host sees it through vorlane_last_error.
#include "ffi/error_channel.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vorlane {
namespace {

using test::TempDir;

TEST(ErrorChannelThreads, FreshThreadStartsWithoutErrorText) {
    // Leave a text on this thread first: a buffer shared between threads
    // would show it on the new one.
    ASSERT_EQ(vorlane_scan_fixed(nullptr, 1), 0u);
    ASSERT_STREQ(vorlane_last_error(), "handle is null");

    const char* seen = "not called";
    std::thread([&] { seen = vorlane_last_error(); }).join();
    EXPECT_EQ(seen, nullptr);
}

// The same slot is not shared: a failure on another thread neither shows here nor overwrites this
// thread's text.
TEST(ErrorChannelThreads, FailureIsSeenOnlyByTheThreadThatMadeIt) {
    ASSERT_EQ(vorlane_scan_fixed(nullptr, 1), 0u);
    // This pointer is kept so it can be compared with the other thread's pointer. Two threads must
    // get two different buffers.
    const char* main_text = vorlane_last_error();
    ASSERT_STREQ(main_text, "handle is null");

    const char* other_before = "not called";
    const char* other_after = nullptr;
    // The other thread's text is copied while that thread is still running, because other_after
    // points into storage that belongs to that thread.
    std::string other_text;
    std::thread([&] {
        other_before = vorlane_last_error();
        EXPECT_EQ(vorlane_open(nullptr), nullptr);
        other_after = vorlane_last_error();
        if (other_after != nullptr) other_text = other_after;
    }).join();

    EXPECT_EQ(other_before, nullptr);
    EXPECT_EQ(other_text, "path is null");
    // Only the two addresses are compared here. other_after is never read after its thread has
    // ended.
    EXPECT_NE(other_after, main_text) << "threads share one buffer";
    EXPECT_STREQ(vorlane_last_error(), "handle is null");
}

// Two threads failing with different messages at the same time: each one
// must read back its own message every time.
TEST(ErrorChannelThreads, ConcurrentFailuresKeepTheirOwnText) {
    constexpr int kRounds = 2000;
    // Each worker blocks until both have arrived, so the two loops start together and their
    // failures overlap.
    std::latch start(2);
    // Each worker writes only its own slot, and the joins below make both counts visible to the
    // checks.
    int mismatches[2] = {0, 0};
    auto worker = [&](int id) {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            const char* expected;
            if (id == 0) {
                vorlane_scan_fixed(nullptr, 1);
                expected = "handle is null";
            } else {
                vorlane_open(nullptr);
                expected = "path is null";
            }
            const char* text = vorlane_last_error();
            // A null result also counts as a mismatch, since every round has just failed.
            if (text == nullptr || std::strcmp(text, expected) != 0) ++mismatches[id];
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

TEST(ErrorChannel, PointerIsStableAndShowsTheLatestText) {
    ASSERT_EQ(vorlane_scan_fixed(nullptr, 1), 0u);
    const char* first = vorlane_last_error();
    ASSERT_NE(first, nullptr);
    // Reading twice gives the same address: the buffer belongs to the thread and is not allocated
    // per read.
    EXPECT_EQ(vorlane_last_error(), first);

    ASSERT_EQ(vorlane_open(nullptr), nullptr);
    // A later failure rewrites that same buffer in place, so a host that kept `first` sees the
    // newest text.
    EXPECT_EQ(vorlane_last_error(), first);
    EXPECT_STREQ(first, "path is null");

    // Cleared by a successful call, then set again: still the same buffer.
    EXPECT_EQ(vorlane_abi_version(), 65541u);
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "abc").c_str());
    ASSERT_NE(handle, nullptr);
    // The successful open clears the text, so the read returns null.
    EXPECT_EQ(vorlane_last_error(), nullptr);
    ChunkView view{};
    // A handle that was just opened has no chunks yet, so index 0 is out of bounds.
    ASSERT_EQ(vorlane_get_chunk(handle, 0, &view), -1);
    // After being cleared, the next failure reuses the same address.
    EXPECT_EQ(vorlane_last_error(), first);
    EXPECT_STREQ(first, "chunk index out of bounds");
    vorlane_free(handle);
}

TEST(ErrorChannel, UnframedCallsLeaveTheTextInPlace) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "a\nb\n").c_str());
    ASSERT_NE(handle, nullptr);
    ChunkView view{};
    ASSERT_EQ(vorlane_get_chunk(handle, 0, &view), -1);
    const std::string expected = "chunk index out of bounds";
    ASSERT_STREQ(vorlane_last_error(), expected.c_str());

    // The version and capability queries, and freeing, are unframed calls. They neither set nor
    // clear the text.
    EXPECT_EQ(vorlane_abi_version(), 65541u);
    EXPECT_STREQ(vorlane_last_error(), expected.c_str());
    EXPECT_EQ(vorlane_capabilities(), 255u);
    EXPECT_STREQ(vorlane_last_error(), expected.c_str());
    vorlane_free(nullptr);
    EXPECT_STREQ(vorlane_last_error(), expected.c_str());
    // Freeing a real handle must not hide why the call before it failed.
    vorlane_free(handle);
    EXPECT_STREQ(vorlane_last_error(), expected.c_str());
    // Reading the text does not consume it.
    EXPECT_STREQ(vorlane_last_error(), expected.c_str());
}

// The error number lives and dies with the text: set by a failed system
// call, kept by the unframed calls, 0 after a failure that is not a system
// error and after any success, and per thread.
TEST(ErrorChannel, ErrorNumberFollowsTheText) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    // This is zero only if this thread's last failure, if any, was not a system error.
    EXPECT_EQ(vorlane_last_errno(), 0);
    EXPECT_EQ(vorlane_open(missing.c_str()), nullptr);
    ASSERT_STREQ(vorlane_last_error(), "failed to open or map file");
    EXPECT_EQ(vorlane_last_errno(), ENOENT);
    EXPECT_EQ(vorlane_abi_version(), 65541u);
    vorlane_free(nullptr);
    EXPECT_STREQ(vorlane_last_error(), "failed to open or map file");
    EXPECT_EQ(vorlane_last_errno(), ENOENT);

    int other_thread = -1;
    // The error number is also per thread: a new thread reads 0 while this one holds ENOENT.
    std::thread([&] { other_thread = vorlane_last_errno(); }).join();
    EXPECT_EQ(other_thread, 0);

    // Opening a directory fails in the system call, and the number is overwritten to EISDIR.
    EXPECT_EQ(vorlane_open(dir.path().string().c_str()), nullptr);
    EXPECT_EQ(vorlane_last_errno(), EISDIR);
    // A failure that is not a system error resets the number to 0 even though text is set.
    EXPECT_EQ(vorlane_scan_fixed(nullptr, 1), 0u);
    EXPECT_STREQ(vorlane_last_error(), "handle is null");
    EXPECT_EQ(vorlane_last_errno(), 0);

    // A failure followed by a success clears both the text and the number.
    EXPECT_EQ(vorlane_open(missing.c_str()), nullptr);
    MappedFile* handle = vorlane_open(dir.write("f", "a\n").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vorlane_last_error(), nullptr);
    EXPECT_EQ(vorlane_last_errno(), 0);
    vorlane_free(handle);
}

// Every framed entry point clears the text on entry, so a successful call
// (including "nothing to plan" on an empty file) leaves no text behind.
TEST(ErrorChannel, SuccessfulFramedCallClearsAnEarlierFailure) {
    TempDir dir;
    // The file is 11 bytes, so fixed chunks of 4 give 4+4+3, which is 3 chunks. It has three line
    // endings, two of them CRLF.
    const std::string path = dir.write("f", "ab\r\ncd\r\nef\n");
    // On an empty file a scan returns 0 chunks, and that still counts as success.
    const std::string empty_path = dir.write("empty", "");
    MappedFile* handle = vorlane_open(path.c_str());
    MappedFile* empty = vorlane_open(empty_path.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(empty, nullptr);
    const std::uint8_t crlf[] = {'\r', '\n'};

    struct Case {
        const char* name;
        std::function<bool()> succeeds;
    };
    const std::vector<Case> cases = {
        {"vorlane_open",
         [&] {
             MappedFile* h = vorlane_open(path.c_str());
             vorlane_free(h);
             return h != nullptr;
         }},
        {"vorlane_scan_fixed", [&] { return vorlane_scan_fixed(handle, 4) == 3; }},
        {"vorlane_scan_fixed on an empty file", [&] { return vorlane_scan_fixed(empty, 4) == 0; }},
        {"vorlane_scan_chunks", [&] { return vorlane_scan_chunks(handle, 1) == 3; }},
        {"vorlane_scan_chunks_ex", [&] { return vorlane_scan_chunks_ex(handle, 1, '\r') == 3; }},
        {"vorlane_scan_chunks_pattern", [&] { return vorlane_scan_chunks_pattern(handle, 1, crlf, 2) == 3; }},
        {"vorlane_partition_records", [&] { return vorlane_partition_records(handle, 2, '\n') == 2; }},
        {"vorlane_partition_records_pattern",
         [&] { return vorlane_partition_records_pattern(handle, 2, crlf, 2) == 2; }},
        {"vorlane_get_chunk",
         [&] {
             ChunkView view{};
             return vorlane_get_chunk(handle, 0, &view) == 0;
         }},
        {"vorlane_plan_partition_ranges",
         [&] {
             ByteRange ranges[4];
             std::uint64_t count = 0;
             // There is room for 4 ranges, and 2 partitions are expected to fill exactly 2 of
             // them.
             return vorlane_plan_partition_ranges(path.c_str(), 2, crlf, 2, 0, 0, ranges, 4, &count) == 0 &&
                    count == 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh failure, so the clear done by the call under test can be
        // seen.
        ASSERT_EQ(vorlane_scan_fixed(nullptr, 1), 0u);
        ASSERT_NE(vorlane_last_error(), nullptr);
        // When a case fails, the text it left is printed with the failure.
        EXPECT_TRUE(c.succeeds()) << vorlane_last_error();
        EXPECT_EQ(vorlane_last_error(), nullptr);
    }
    vorlane_free(handle);
    vorlane_free(empty);
}

TEST(ErrorChannel, StoredTextIsCutAt255Bytes) {
    struct Case {
        const char* name;
        std::string message;
        std::string stored;
    };
    // Lengths of 253 and 254 place a multibyte character across the 255-byte limit. 254 plus 2
    // bytes keeps only the lead byte 0xC3, 253 plus 3 keeps two of the three bytes, and 253 plus 2
    // fits exactly.
    const std::string a253(253, 'a');
    const std::string a254(254, 'a');
    const std::vector<Case> cases = {
        {"254 bytes kept whole", a254, a254},
        {"255 bytes kept whole", std::string(255, 'b'), std::string(255, 'b')},
        {"256 bytes lose the last", std::string(255, 'c') + "d", std::string(255, 'c')},
        {"far longer", std::string(1000, 'e'), std::string(255, 'e')},
        // The cut is by bytes: a character across byte 255 is split.
        {"two-byte char split", a254 + "\xC3\xA9", a254 + "\xC3"},
        {"three-byte char split", a253 + "\xE2\x82\xAC", a253 + "\xE2\x82"},
        {"two-byte char just fits", a253 + "\xC3\xA9", a253 + "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A longer text first, so a missing terminator would expose its tail.
        set_last_error(std::string(400, 'z'));
        set_last_error(c.message);
        const char* text = vorlane_last_error();
        ASSERT_NE(text, nullptr);
        // The comparison goes through std::string built from the terminator, so a stale tail or a
        // wrong length would show.
        EXPECT_EQ(std::string(text), c.stored);
    }
}

TEST(ErrorChannel, ShortTextAfterLongOneAndEmptyText) {
    set_last_error(std::string(300, 'x'));
    // A shorter text after a longer one must end at its own length.
    set_last_error("abc");
    EXPECT_STREQ(vorlane_last_error(), "abc");
    set_last_error("");
    // An empty text is stored as no error, so the read gives null, not "".
    EXPECT_EQ(vorlane_last_error(), nullptr);
    set_last_error("again");
    // clear_last_error drops a text that was just set.
    clear_last_error();
    EXPECT_EQ(vorlane_last_error(), nullptr);
}

}  // namespace
}  // namespace vorlane
