#include "source/compressed/compressed_plan.h"

#include "source/compressed/compressed_layout.h"
#include "source/compressed/cut_check.h"
#include "source/compressed/decompressed_source.h"
#include "source/partition_csv_source.h"
#include "source/partition_source.h"

namespace vorlane {
namespace {

// The largest window the delimiter search reads at a target, and the CSV
// walk's window: as for plain files.
constexpr std::uint64_t kWindowBytes = 1 << 20;

template <class PlanOver>
CompressedPlan plan_with(const CompressedFile& file, const CompressedIndex* index, std::uint64_t n,
                         PlanCost* cost, PlanOver&& plan_over) {
    // Told from the headers first: a file that cannot be cut is refused
    // before the caller is asked for an index it would build in vain.
    if (n > 1) {
        auto cut = can_be_cut(file);
        if (auto* error = std::get_if<SourceError>(&cut)) return *error;
        if (!std::get<bool>(cut)) return cannot_be_cut(file);
    }
    LayoutCost layout_cost;
    auto described = describe_layout(file, index, &layout_cost);
    if (auto* error = std::get_if<SourceError>(&described)) return *error;
    const CompressedLayout& layout = std::get<CompressedLayout>(described);
    if (cost != nullptr) cost->header_reads = layout_cost.header_reads;
    // The frames the headers could not tell empty may all be but one.
    if (file.format == CompressedFormat::kZstd && layout.points.size() == 1 && n > 1 &&
        layout.uncompressed_len > 1)
        return cannot_be_cut(file);

    PlanResult planned = [&]() -> PlanResult {
        if (file.format == CompressedFormat::kPlain) return plan_over(*file.source);
        DecompressedSource output(file, layout);
        PlanResult result = plan_over(output);
        if (cost != nullptr) {
            cost->decoders_started = output.decoders_started();
            cost->bytes_decoded = output.bytes_decoded();
        }
        return result;
    }();
    if (auto* error = std::get_if<SourceError>(&planned)) return *error;

    std::vector<CompressedRange> ranges;
    for (const ByteRange& r : std::get<RangeList>(planned)) {
        if (file.format == CompressedFormat::kPlain) {
            ranges.push_back({r.start, r.end, r.start, 0});
            continue;
        }
        const ResumePoint& point = layout.point_for(r.start);
        ranges.push_back({r.start, r.end, point.compressed_offset, r.start - point.uncompressed_offset});
    }
    return ranges;
}

}  // namespace

CompressedPlan plan_compressed_records(const CompressedFile& file, const CompressedIndex* index,
                                       std::uint64_t n, ByteSpan pattern, PlanCost* cost) {
    return plan_with(file, index, n, cost, [&](const ByteSource& source) {
        return partition_source(source, n, pattern, kWindowBytes);
    });
}

CompressedPlan plan_compressed_csv(const CompressedFile& file, const CompressedIndex* index, std::uint64_t n,
                                   const CsvSyntax& syntax, PlanCost* cost) {
    return plan_with(file, index, n, cost, [&](const ByteSource& source) {
        source.expect_sequential();
        return partition_csv_reader_source(source, n, syntax, kWindowBytes);
    });
}

}  // namespace vorlane
