// Whether a file can be cut is told from its headers alone, and a file that
// cannot is refused more than one partition before anything is decoded and
// before an index is asked for: a single zstd frame, written by zstd from a
// file (its size recorded) or from a pipe (no size, so it would otherwise
// need an index, a whole decoding pass, first).
#include "compressed_fixtures.h"

#include "source/compressed/compressed_plan.h"
#include "source/compressed/cut_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

TEST(CutCheck, OneFrameOfOutputCannotBeCutAndIsRefusedFromItsHeaders) {
    TempDir dir;
    const std::string text = test::sample_records(5000);
    const std::string in = dir.write("text.csv", text);
    dir.write("one_byte", "x");
    dir.write("empty", "");
    const struct {
        const char* name;
        const char* command;  // writes {out} from {in} (the text) and {dir}
        bool can_be_cut;
    } cases[] = {
        {"a frame with its size", "zstd -q -c {in} > {out}", false},
        {"a frame without its size", "zstd -q -c < {in} > {out}", false},
        {"a skippable frame, then one frame",
         "printf '\\120\\052\\115\\030\\004\\000\\000\\000abcd' > {out} && zstd -q -c < {in} >> {out}",
         false},
        {"one frame, then an empty frame with its size",
         "zstd -q -c < {in} > {out} && zstd -q -c {dir}/empty >> {out}", false},
        {"two frames without their size",
         "head -c 1000 {in} | zstd -q -c > {out} && tail -c +1001 {in} | zstd -q -c >> {out}", true},
        {"a frame of one byte: nothing to cut", "zstd -q -c {dir}/one_byte > {out}", true},
        {"gzip", "gzip -c {in} > {out}", true},
        {"BGZF", "bgzip -c {in} > {out}", true},
        {"plain", "cp {in} {out}", true},
    };
    const std::uint8_t line_feed = '\n';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("file_" + std::to_string(&c - cases));
        std::string command = c.command;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in},
                                         {"{out}", out},
                                         {"{dir}", dir.path().string()}})
            for (std::size_t at = command.find(key); at != std::string::npos; at = command.find(key))
                command.replace(at, key.size(), "'" + value + "'");
        ASSERT_TRUE(test::run_shell(command)) << command;
        auto file = std::get<CompressedFile>(open_compressed_file(out.c_str()));
        auto cut = can_be_cut(file);
        ASSERT_TRUE(std::holds_alternative<bool>(cut)) << std::get<SourceError>(cut).display();
        EXPECT_EQ(std::get<bool>(cut), c.can_be_cut);
        if (c.can_be_cut) continue;
        // Refused without the index the file may need, and with nothing
        // decoded: the refusal, not "build its index first".
        PlanCost cost;
        auto plan = plan_compressed_records(file, nullptr, 4, ByteSpan(&line_feed, 1), &cost);
        ASSERT_TRUE(std::holds_alternative<SourceError>(plan));
        EXPECT_THAT(std::get<SourceError>(plan).display(), HasSubstr(out + ": a zstd file of a single frame cannot be cut"));
        EXPECT_EQ(cost.bytes_decoded, 0u);
        EXPECT_EQ(cost.decoders_started, 0u);
    }
}

}  // namespace
}  // namespace vorlane
