/* Compiled by the tests as strict C99, C11 and C++: the public header must
 * stand alone in each, under -pedantic -Werror. The build passes the
 * release it was configured as, which the header's macros must name. */
#include <vorlane.h>
#include <vorlane.h> /* a second inclusion is harmless */

#if !defined(EXPECTED_MAJOR) || VORLANE_VERSION_MAJOR != EXPECTED_MAJOR || \
    VORLANE_VERSION_MINOR != EXPECTED_MINOR || VORLANE_VERSION_PATCH != EXPECTED_PATCH
#error "the header's version macros are not the release being built"
#endif
static const char version_text[] = VORLANE_VERSION_STRING;

/* Every declaration is usable as declared. */
static int use_everything(const char *path) {
    const uint8_t crlf[2] = {'\r', '\n'};
    ChunkView view = {NULL, 0};
    ByteRange ranges[2] = {{0, 0}, {0, 0}};
    uint64_t count = 0;
    MappedFile *file = vorlane_open(path);
    int failed = vorlane_last_error() != NULL;
    count += vorlane_scan_fixed(file, 4) + vorlane_scan_chunks(file, 4) +
             vorlane_scan_chunks_ex(file, 4, '\n') + vorlane_scan_chunks_pattern(file, 4, crlf, 2) +
             vorlane_partition_records(file, 2, '\n') +
             vorlane_partition_records_pattern(file, 2, crlf, 2);
    failed |= vorlane_get_chunk(file, 0, &view) != 0;
    failed |= vorlane_get_range(file, 0, &ranges[1]) != 0;
    count += vorlane_partition_csv(file, 2, '"');
    vorlane_free(file);
    failed |= vorlane_plan_partition_ranges(path, 2, crlf, 2, 0, 65536, ranges, 2, &count) != 0;
    failed |= vorlane_plan_csv_ranges(path, 2, '"', 2, 65536, ranges, 2, &count) != 0;
    failed |= vorlane_csv_record_ends(crlf, 2, '"', &count, NULL) != 0;
    failed |= vorlane_last_errno() != 0;
    return failed + (int)(vorlane_abi_version() + vorlane_capabilities() + count + view.len +
                          ranges[0].end + sizeof version_text);
}

int main(int argc, char **argv) {
    return argc > 1 ? use_everything(argv[1]) : 0;
}
