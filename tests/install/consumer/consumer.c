/* Plans FILE into at most 4 line-aligned partitions and prints them. */
#include <vorlane.h>
#include <inttypes.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) { fprintf(stderr, "usage: %s FILE\n", argv[0]); return 2; }
    ByteRange ranges[4]; /* never more than the partitions asked for */
    uint64_t count = 0;
    if (vorlane_plan_partition_ranges(argv[1], 4, (const uint8_t *)"\n", 1, 2 /* pread */, 0,
                                      ranges, 4, &count) != 0) {
        fprintf(stderr, "%s\n", vorlane_last_error());
        return 1;
    }
    for (uint64_t i = 0; i < count; ++i)
        printf("%" PRIu64 " %" PRIu64 "\n", ranges[i].start, ranges[i].end);
    return 0;
}
