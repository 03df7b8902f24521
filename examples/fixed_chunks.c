/* Opens a file, plans line-aligned chunks of about 64 bytes (or a target
 * size given as the second argument) and prints each chunk's offset and
 * length. Usage: vorlane_example FILE [TARGET_SIZE] */
#include <vorlane.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [TARGET_SIZE]\n", argv[0]);
        return 2;
    }
    uint64_t target = argc > 2 ? strtoull(argv[2], NULL, 10) : 64;

    MappedFile *file = vorlane_open(argv[1]);
    if (file == NULL) {
        fprintf(stderr, "vorlane: %s: %s\n", vorlane_last_error(), argv[1]);
        return 1;
    }
    uint64_t count = vorlane_scan_chunks(file, target);
    if (count == 0 && vorlane_last_error() != NULL) {
        fprintf(stderr, "vorlane: %s\n", vorlane_last_error());
        vorlane_free(file);
        return 1;
    }
    const uint8_t *base = NULL;
    for (uint64_t i = 0; i < count; ++i) {
        ChunkView chunk;
        if (vorlane_get_chunk(file, i, &chunk) != 0) {
            fprintf(stderr, "vorlane: %s\n", vorlane_last_error());
            vorlane_free(file);
            return 1;
        }
        if (i == 0) base = chunk.data;
        printf("%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", i, (uint64_t)(chunk.data - base), chunk.len);
    }
    vorlane_free(file);
    return 0;
}
