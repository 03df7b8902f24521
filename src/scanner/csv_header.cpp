#include "scanner/csv_header.h"

#include <cstring>

namespace vorlane {

namespace {

constexpr std::uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

bool csv_record_holds_row(ByteSpan record, const CsvSyntax& syntax, bool at_file_start) noexcept {
    std::size_t begin = 0;
    std::size_t end = record.size();
    if (at_file_start && end >= 3 && std::memcmp(record.data(), kBom, 3) == 0) begin = 3;
    if (syntax.line_end >= 0) {
        if (end > begin && record[end - 1] == static_cast<std::uint8_t>(syntax.line_end)) --end;
    } else {
        while (end > begin && (record[end - 1] == '\n' || record[end - 1] == '\r')) --end;
    }
    if (syntax.comment >= 0 && end > begin && record[begin] == static_cast<std::uint8_t>(syntax.comment))
        return false;
    // pandas reads a line of spaces and tabs as blank, unless its fields
    // are cut at one of them: then only an empty line is.
    const bool white_is_data = syntax.delimiter == ' ' || syntax.delimiter == '\t';
    for (std::size_t i = begin; i < end; ++i) {
        if (white_is_data || (record[i] != ' ' && record[i] != '\t')) return true;
    }
    return false;
}

CsvHeaderRow csv_header_row(ByteSpan span, const CsvSyntax& syntax, std::uint64_t row,
                            const CsvHeaderOptions& options) {
    std::uint64_t position = 0;
    while (position < span.size()) {
        const bool file_start = options.at_file_start && position == 0;
        const ByteSpan rest = span.subspan(static_cast<std::size_t>(position));
        std::uint64_t end = csv_reader_record_end_from(rest, 0, syntax, file_start);
        if (end == 0) {
            // No record end before the span's end (or a CR there, which a LF
            // may yet follow): the rest is the file's last record, or the
            // row lies past what was read.
            if (!options.at_file_end) return {};
            end = rest.size();
        }
        const ByteSpan record = rest.first(static_cast<std::size_t>(end));
        if (options.blank_lines_are_rows || csv_record_holds_row(record, syntax, file_start)) {
            if (row == 0) return {position, position + end};
            --row;
        }
        position += end;
    }
    return {};
}

}  // namespace vorlane
