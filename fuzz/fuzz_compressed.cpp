// Compressed target: the header walkers, the index reader and the decoders
// take bytes of any origin. None may crash, read out of bounds or loop; what
// they accept must have the shape their callers rely on.
//
// Input layout: a selector byte, then the bytes.
//   0  walk BGZF blocks: the units tile the file from offset 0 to its end;
//   1  walk zstd frames: the frames lie in order inside the file;
//   2  parse an index: what parses serializes back to the same bytes;
//   3  decode from the start (gzip or zstd, as the magic bytes say): a
//      few bytes, the rest of their unit checked, then at most 1 MiB more
//      of output: an error or output, never a crash.
#include "source/compressed/compressed_index.h"
#include "source/compressed/decoder.h"
#include "source/compressed/unit_walk.h"
#include "source/fake_source.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vorlane;

void check(bool condition) {
    if (!condition) std::abort();
}

void walk(const std::string& bytes, bool bgzf) {
    test::FakeSource source(bytes);
    const UnitWalkResult r = bgzf ? walk_bgzf_blocks(source, "fuzz") : walk_zstd_frames(source, "fuzz");
    if (std::holds_alternative<SourceError>(r)) return;
    std::uint64_t at = 0;
    for (const CompressedUnit& unit : std::get<UnitWalk>(r).units) {
        if (bgzf) check(unit.compressed_offset == at);
        check(unit.compressed_offset >= at && unit.compressed_len > 0);
        check(unit.compressed_len <= bytes.size() - unit.compressed_offset);
        at = unit.compressed_offset + unit.compressed_len;
    }
    if (bgzf) check(at == bytes.size());
}

void parse(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_index(ByteSpan(data, size));
    if (std::holds_alternative<SourceError>(parsed)) return;
    const std::vector<std::uint8_t> again = serialize_index(std::get<CompressedIndex>(parsed));
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
}

void decode(const std::string& bytes) {
    CompressedFile file;
    file.name = "fuzz";
    file.source = std::make_unique<test::FakeSource>(bytes);
    const auto format = detect_format(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               std::min<std::size_t>(bytes.size(), kFormatProbeBytes)));
    if (!std::holds_alternative<CompressedFormat>(format)) return;
    file.format = std::get<CompressedFormat>(format);
    if (file.format == CompressedFormat::kPlain) return;
    auto opened = open_decoder(file, ResumePoint{});
    if (std::holds_alternative<SourceError>(opened)) return;
    Decoder& decoder = *std::get<std::unique_ptr<Decoder>>(opened);
    std::vector<std::uint8_t> out(64 * 1024);
    // As a partition's reader does: a read that stops inside a unit, then
    // the unit decoded on to its checksum; the output goes on after it.
    const std::size_t first = 1 + bytes.size() % 4096;
    auto head = decoder.read(std::span<std::uint8_t>(out.data(), first));
    if (std::holds_alternative<SourceError>(head) || std::get<std::size_t>(head) < first) return;
    if (decoder.verify_unit(out, nullptr)) return;
    for (int i = 0; i < 16; ++i) {
        auto r = decoder.read(out);
        if (std::holds_alternative<SourceError>(r)) return;
        const std::size_t got = std::get<std::size_t>(r);
        check(got <= out.size());
        if (got < out.size()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: walk(bytes, true); break;
        case 1: walk(bytes, false); break;
        case 2: parse(data + 1, size - 1); break;
        default: decode(bytes); break;
    }
    return 0;
}
