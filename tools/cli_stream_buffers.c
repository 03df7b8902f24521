/* The memory a stream's blocks are read into: mappings kept out of the
 * workers' forks, and a few spares of the usual size reused block after
 * block. */
#define _GNU_SOURCE

#include "cli_stream.h"

#include <sys/mman.h>

/* Blocks are kept out of the workers' forks: a fork would otherwise copy
 * the page tables of every block in memory and leave each of their pages
 * to fault once more at our next write, for a child that execs at once. */
uint8_t *buffer_map(uint64_t cap) {
    void *p = mmap(NULL, (size_t)cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return NULL;
    madvise(p, (size_t)cap, MADV_DONTFORK);
    return p;
}

uint8_t *buffer_take(Buffers *b) {
    if (b->count > 0) return b->spares[--b->count];
    return buffer_map(b->cap);
}

void buffer_give(Buffers *b, uint8_t *data, uint64_t cap) {
    if (data == NULL) return;
    const int room = (int)(sizeof b->spares / sizeof b->spares[0]);
    if (cap == b->cap && b->count < room) b->spares[b->count++] = data;
    else munmap(data, (size_t)cap);
}

uint8_t *buffer_grow(uint8_t *data, uint64_t cap, uint64_t grown) {
    void *p = mremap(data, (size_t)cap, (size_t)grown, MREMAP_MAYMOVE);
    return p == MAP_FAILED ? NULL : p;
}

void buffers_free(Buffers *b) {
    while (b->count > 0) munmap(b->spares[--b->count], (size_t)b->cap);
}
