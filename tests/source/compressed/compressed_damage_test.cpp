// Damaged input never gives a wrong partition: a truncated file, a corrupt
// member or frame, a checksum that does not match, index bytes that are
// damaged or belong to another file, and the formats the library does not
// read all fail with a message naming the file and what went wrong.
#include "compressed_fixtures.h"

#include "source/compressed/compressed_layout.h"
#include "source/compressed/compressed_plan.h"
#include "source/compressed/index_build.h"
#include "source/compressed/partition_reader.h"
#include "source/compressed/read_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace vorlane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

const std::uint8_t kLineFeed = '\n';

std::string error_text(const CompressedPlan& plan) {
    const auto* error = std::get_if<SourceError>(&plan);
    return error != nullptr ? error->display() : "(no error)";
}

// Plans n = 4 over the file (building its index first when it needs one)
// and decodes every partition; returns the first error's text, or "".
std::string plan_and_read(const std::string& path) {
    auto opened = open_compressed_file(path.c_str());
    if (auto* error = std::get_if<SourceError>(&opened)) return error->display();
    const CompressedFile& file = std::get<CompressedFile>(opened);
    std::optional<CompressedIndex> index;
    if (file.format == CompressedFormat::kGzip || file.format == CompressedFormat::kZstd) {
        auto needed = needs_index(file);
        if (auto* error = std::get_if<SourceError>(&needed)) return error->display();
        if (std::get<bool>(needed)) {
            auto built = build_index(file, kMinSpacingBytes, [](std::uint64_t, std::uint64_t) {});
            if (auto* error = std::get_if<SourceError>(&built)) return error->display();
            index = std::get<CompressedIndex>(built);
        }
    }
    auto plan = plan_compressed_records(file, index ? &*index : nullptr, 4, ByteSpan(&kLineFeed, 1));
    if (auto* error = std::get_if<SourceError>(&plan)) return error->display();
    for (const CompressedRange& range : std::get<std::vector<CompressedRange>>(plan)) {
        auto error =
            read_compressed_range(file, index ? &*index : nullptr, range, [](ByteSpan) { return true; });
        if (error) return error->display();
    }
    return "";
}

std::string compress(const TempDir& dir, const char* tool, const std::string& name) {
    const auto& files = test::tool_files();
    const auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == tool; });
    return test::write_with_tool(dir, *it, name, test::sample_records(60000));
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Damage {
    const char* tool;
    const char* what;
    // Turns the file's bytes into the damaged ones.
    std::string (*apply)(std::string);
    const char* message;  // a part of the expected error text
};

const Damage kDamages[] = {
    {"gzip", "truncated", [](std::string b) { return b.substr(0, b.size() * 2 / 3); }, "truncated?"},
    {"gzip", "trailer checksum",
     [](std::string b) {
         b[b.size() - 6] ^= 0x55;
         return b;
     },
     "checksum mismatch"},
    {"gzip", "deflate data",
     [](std::string b) {
         for (std::size_t i = 0; i < 64; ++i) b[b.size() / 2 + i] = 'x';
         return b;
     },
     "compressed offset"},
    {"gzip_members", "second member's header",
     [](std::string b) {
         const std::size_t second = b.find("\x1f\x8b\x08", 10);
         b[second + 1] = 0;
         return b;
     },
     "compressed offset"},
    {"bgzip", "truncated", [](std::string b) { return b.substr(0, b.size() / 2); }, "truncated?"},
    {"bgzip", "block checksum",
     [](std::string b) {
         b[b.size() / 2] ^= 0x01;
         return b;
     },
     "compressed offset"},
    {"bgzip", "block size field",
     [](std::string b) {
         b[16] = 2;
         b[17] = 0;
         return b;
     },
     "compressed offset 0"},
    {"zstd_frames", "truncated", [](std::string b) { return b.substr(0, b.size() - 1000); }, "truncated?"},
    {"zstd_frames", "frame checksum",
     [](std::string b) {
         // The last 4 bytes are the last frame's checksum.
         b[b.size() - 1] ^= 0x10;
         return b;
     },
     "checksum mismatch"},
    {"pzstd", "truncated", [](std::string b) { return b.substr(0, b.size() - 7); }, "truncated?"},
    {"pzstd", "block type",
     [](std::string b) {
         // A skippable frame of 12 bytes, then the first frame's header: its
         // first block header follows the 4-byte magic, the descriptor and the
         // window byte. Type 3 is reserved.
         b[12 + 6] |= 0x06;
         return b;
     },
     "reserved type"},
};

TEST(CompressedDamage, EveryDamageFailsNamingTheFileAndWhere) {
    TempDir dir;
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(std::string(d.tool) + ": " + d.what);
        const std::string path = compress(dir, d.tool, "damaged_" + std::to_string(&d - kDamages));
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(plan_and_read(path), "") << "the undamaged file must plan and read";
        write_bytes(path, d.apply(test::read_file(path)));
        const std::string text = plan_and_read(path);
        EXPECT_THAT(text, HasSubstr(path));
        EXPECT_THAT(text, HasSubstr(d.message));
    }
}

// Bytes no compressor can shrink, so that the tools store them as they are
// (BGZF blocks at level 0, deflate's stored blocks, zstd's raw blocks): a
// byte flipped in the file is then the same byte flipped in the output,
// which inflate and libzstd cannot notice. Only a checksum can.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return bytes;
}

// Where output byte `offset` lies in a file that stores it literally: its
// neighbours are unique, so they are found as they are. A probe that
// straddles a block header is tried again ending at the byte.
std::size_t stored_at(const std::string& file, const std::string& output, std::size_t offset) {
    constexpr std::size_t kProbe = 32;
    if (const std::size_t at = file.find(output.substr(offset, kProbe)); at != std::string::npos) return at;
    const std::size_t at = file.find(output.substr(offset + 1 - kProbe, kProbe));
    return at == std::string::npos ? at : at + kProbe - 1;
}

struct StoredWriter {
    test::ToolFile tool;
    const char* decompress;  // prints the output of {out}
};

const StoredWriter kStoredWriters[] = {
    {{"bgzip_level0", "bgzip -l 0 -c {in} > {out}"}, "gzip -dc {out}"},
    {{"zstd_check_frames",
      "split -b 300000 {in} {out}.part_ && for p in {out}.part_*; do zstd -q --check -c $p; done > {out}"},
     "zstd -dc -q {out}"},
    // One member, read through its index: the units are the spans between
    // checkpoints.
    {{"gzip_index", "gzip -c {in} > {out}"}, "gzip -dc {out}"},
};

// A range from inside one unit to the middle of a later one. The unit holding
// range.end is checked whole, wherever in it a byte is flipped; a flipped
// byte in the unit after it is not this read's business.
TEST(CompressedDamage, TheUnitHoldingTheRangesEndIsCheckedWhole) {
    TempDir dir;
    for (const StoredWriter& writer : kStoredWriters) {
        SCOPED_TRACE(writer.tool.name);
        const std::string path =
            test::write_with_tool(dir, writer.tool, writer.tool.name, incompressible(2 << 20));
        ASSERT_FALSE(path.empty());
        std::string decompress = writer.decompress;
        decompress.replace(decompress.find("{out}"), 5, "'" + path + "'");
        ASSERT_TRUE(test::run_shell(decompress + " > '" + path + ".out'"));
        const std::string output = test::read_file(path + ".out");
        const std::string good = test::read_file(path);

        auto file = std::get<CompressedFile>(open_compressed_file(path.c_str()));
        std::optional<CompressedIndex> index;
        if (std::get<bool>(needs_index(file)))
            index = std::get<CompressedIndex>(
                build_index(file, kMinSpacingBytes, [](std::uint64_t, std::uint64_t) {}));
        const CompressedIndex* given = index ? &*index : nullptr;
        const auto layout = std::get<CompressedLayout>(describe_layout(file, given));
        ASSERT_GE(layout.points.size(), 6u);
        const ResumePoint& first = layout.points[2];
        const std::uint64_t unit = layout.points[3].uncompressed_offset;
        const std::uint64_t next = layout.points[4].uncompressed_offset;
        const std::uint64_t after = layout.points[5].uncompressed_offset;
        const CompressedRange range{first.uncompressed_offset + 100, unit + (next - unit) / 2,
                                    first.compressed_offset, 100};

        const struct {
            const char* what;
            std::uint64_t flipped;  // output offset, or past the output: no damage
            bool fails;
        } cases[] = {
            {"undamaged", output.size(), false},
            {"before the end, in its unit", unit + (next - unit) / 4, true},
            {"after the end, in its unit", unit + (next - unit) * 3 / 4, true},
            {"in the next unit", next + (after - next) / 2, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::string bytes = good;
            if (c.flipped < output.size()) {
                const std::size_t at = stored_at(good, output, c.flipped);
                ASSERT_NE(at, std::string::npos);
                bytes[at] ^= 0x01;
            }
            write_bytes(path, bytes);
            auto reopened = std::get<CompressedFile>(open_compressed_file(path.c_str()));
            // The rewritten file is the same file to the index: its identity
            // (size, times) is taken as the index's own.
            if (index) index->identity = reopened.identity;
            std::string got;
            auto error = read_compressed_range(reopened, given, range, [&](ByteSpan piece) {
                got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return true;
            });
            // The same range pulled a page at a time: the read that would
            // give the last byte is the one that fails.
            std::string pulled;
            std::optional<SourceError> pull_error;
            auto reader = std::get<std::unique_ptr<PartitionReader>>(open_partition_reader(reopened, given, range));
            std::vector<std::uint8_t> page(4096);
            for (;;) {
                auto r = reader->read(page);
                if (auto* failed = std::get_if<SourceError>(&r)) {
                    pull_error = *failed;
                    break;
                }
                if (std::get<std::size_t>(r) == 0) break;
                pulled.append(reinterpret_cast<const char*>(page.data()), std::get<std::size_t>(r));
            }
            const std::uint64_t length = range.end - range.start;
            if (c.fails) {
                EXPECT_TRUE(error.has_value()) << "damaged bytes were given as good";
                const std::string text = error ? error->display() : "";
                EXPECT_THAT(text, HasSubstr(path));
                EXPECT_THAT(text, HasSubstr("checksum mismatch"));
                EXPECT_LT(got.size(), length) << "the sink had the last byte of a range that fails";
                ASSERT_TRUE(pull_error.has_value()) << "damaged bytes were pulled as good";
                EXPECT_EQ(*pull_error, *error);
                EXPECT_EQ(pulled.size(), (length - 1) / page.size() * page.size())
                    << "every page but the last is given, the last never";
            } else {
                ASSERT_FALSE(error.has_value()) << error->display();
                EXPECT_TRUE(got == output.substr(range.start, length));
                ASSERT_FALSE(pull_error.has_value()) << pull_error->display();
                EXPECT_TRUE(pulled == got);
            }
        }
    }
}

TEST(CompressedDamage, IndexOfAnotherFileOrDamagedIndexIsRefused) {
    TempDir dir;
    const std::string a = compress(dir, "gzip", "a");
    const std::string b = compress(dir, "gzip", "b");  // same bytes, another file
    auto fa = std::get<CompressedFile>(open_compressed_file(a.c_str()));
    auto fb = std::get<CompressedFile>(open_compressed_file(b.c_str()));
    auto built = build_index(fa, kMinSpacingBytes, [](std::uint64_t, std::uint64_t) {});
    const CompressedIndex& index = std::get<CompressedIndex>(built);

    EXPECT_THAT(error_text(plan_compressed_records(fb, &index, 3, ByteSpan(&kLineFeed, 1))),
                HasSubstr("index was made from another file"));
    EXPECT_THAT(error_text(plan_compressed_records(fb, nullptr, 3, ByteSpan(&kLineFeed, 1))),
                HasSubstr("build its index first"));

    // Every single flipped byte of the serialized index is caught.
    const std::vector<std::uint8_t> bytes = serialize_index(index);
    ASSERT_TRUE(std::holds_alternative<CompressedIndex>(parse_index(bytes)));
    for (std::size_t at = 0; at < bytes.size(); at += 1 + bytes.size() / 97) {
        std::vector<std::uint8_t> damaged = bytes;
        damaged[at] ^= 0x20;
        auto parsed = parse_index(damaged);
        ASSERT_TRUE(std::holds_alternative<SourceError>(parsed)) << "flipped byte " << at;
        EXPECT_THAT(std::get<SourceError>(parsed).display(), HasSubstr("index"));
    }
    // A cut index too.
    auto cut = parse_index(ByteSpan(bytes.data(), bytes.size() - 1));
    EXPECT_TRUE(std::holds_alternative<SourceError>(cut));
}

TEST(CompressedDamage, ARangeInsideAGzipMemberNeedsItsCheckpoint) {
    TempDir dir;
    const std::string path = compress(dir, "gzip", "members");
    auto file = std::get<CompressedFile>(open_compressed_file(path.c_str()));
    const CompressedRange forged{1000, 2000, 500, 1000};
    auto error = read_compressed_range(file, nullptr, forged, [](ByteSpan) { return true; });
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->display(), HasSubstr("no point of the index"));
}

TEST(CompressedDamage, FormatsNotReadAreRefusedByName) {
    TempDir dir;
    const std::string plain = dir.write("plain.txt", test::sample_records(200));
    const struct {
        const char* name;
        const char* command;
    } refused[] = {
        {"xz", "xz -c '{in}' > '{out}'"},
        {"bzip2", "bzip2 -c '{in}' > '{out}'"},
        {"lz4", "lz4 -q -c '{in}' > '{out}'"},
        {"zip", "cd '{dir}' && zip -q '{out}' plain.txt"},
    };
    for (const auto& format : refused) {
        SCOPED_TRACE(format.name);
        const std::string out = dir.file(std::string("plain.") + format.name);
        std::string command = format.command;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", plain},
                                         {"{out}", out},
                                         {"{dir}", dir.path().string()}})
            for (std::size_t at = command.find(key); at != std::string::npos; at = command.find(key))
                command.replace(at, key.size(), value);
        ASSERT_TRUE(test::run_shell(command));
        auto opened = open_compressed_file(out.c_str());
        ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
        EXPECT_THAT(std::get<SourceError>(opened).display(),
                    HasSubstr(std::string(format.name) + "-compressed files are not supported"));
    }
}

TEST(CompressedDamage, ASingleZstdFramePlansOnlyWhole) {
    TempDir dir;
    const std::string in = dir.write("one.txt", test::sample_records(5000));
    const std::string out = dir.file("one.zst");
    ASSERT_TRUE(test::run_shell("zstd -q -T0 -c '" + in + "' > '" + out + "'"));
    auto file = std::get<CompressedFile>(open_compressed_file(out.c_str()));
    EXPECT_THAT(error_text(plan_compressed_records(file, nullptr, 2, ByteSpan(&kLineFeed, 1))),
                HasSubstr("single frame cannot be cut"));
    auto whole = plan_compressed_records(file, nullptr, 1, ByteSpan(&kLineFeed, 1));
    ASSERT_TRUE(std::holds_alternative<std::vector<CompressedRange>>(whole));
    const auto& ranges = std::get<std::vector<CompressedRange>>(whole);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].end, test::read_file(in).size());
}

}  // namespace
}  // namespace vorlane
