#include <vorlane.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) { fprintf(stderr, "usage: %s FILE\n", argv[0]); return 2; }
    MappedFile *f = vorlane_open(argv[1]);
    if (!f) { fprintf(stderr, "%s\n", vorlane_last_error()); return 1; }

    /* 4 nearly equal partitions, each ending just after a line feed. */
    uint64_t n = vorlane_partition_records(f, 4, '\n');
    if (n == 0 && vorlane_last_error()) {
        fprintf(stderr, "%s\n", vorlane_last_error());
        vorlane_free(f);
        return 1;
    }
    for (uint64_t i = 0; i < n; ++i) {
        ChunkView c;   /* c.data points into the read-only mapping */
        if (vorlane_get_chunk(f, i, &c) == 0)
            printf("partition %llu: %llu bytes\n", (unsigned long long)i,
                   (unsigned long long)c.len);
    }
    vorlane_free(f);
    return 0;
}
