/* The ways of moving a stream to a reader that `vorlane run -` chose
 * between, each alone in a pipeline `cat FILE | stream_feed_modes MODE [BIG] | wc -l`
 * (bench/README.md, "Streams"):
 *
 *   w  read() blocks of 32 MiB into memory, write() them on
 *   v  read() blocks of 32 MiB into memory, vmsplice() them on, the last
 *      pipe-full of each block by write(), and reuse the buffers: a timing
 *      only, since a reader that splices its input on would see the reused
 *      pages change (f, F and H are the safe forms)
 *   s  splice() from the input pipe to the output pipe, bytes unseen (the
 *      floor: no block can be held back for a busy worker this way)
 *   f  read() each block into fresh pages, vmsplice() all of it on, then
 *      unmap it: pages handed to a pipe are never written again
 *   F  the same, the fresh pages faulted in at once (MAP_POPULATE)
 *   H  the same, on huge pages where the system gives them (MADV_HUGEPAGE)
 *   p  splice() each block from the input pipe into pipes of 1 MiB that hold
 *      it, then splice() those on: the bytes are never copied
 *
 * BIG = 1 asks for 1 MiB pipe buffers on both sides (F_SETPIPE_SZ).
 *
 *   cc -O2 -o /tmp/stream_feed_modes bench/stream_feed_modes.c */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#define BLOCK_BYTES (32u << 20)
#define PIPE_BYTES (1u << 20)

static int write_all(const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, p, len);
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int vmsplice_all(char *p, size_t len) {
    while (len > 0) {
        struct iovec iov = {p, len};
        ssize_t n = vmsplice(STDOUT_FILENO, &iov, 1, 0);
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Reads up to a block into `p`: its length, 0 at the end. */
static size_t read_block(char *p) {
    size_t len = 0;
    while (len < BLOCK_BYTES) {
        ssize_t n = read(STDIN_FILENO, p + len, BLOCK_BYTES - len);
        if (n <= 0) break;
        len += (size_t)n;
    }
    return len;
}

/* A block read into pages of its own, all of it vmspliced, then unmapped:
 * the pipe keeps the pages it was handed until its reader has them. */
static int fresh_blocks(char mode) {
    const size_t huge = 2u << 20;
    for (;;) {
        size_t cap = BLOCK_BYTES + (mode == 'H' ? huge : 0);
        char *map = mmap(NULL, cap, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | (mode == 'F' ? MAP_POPULATE : 0), -1, 0);
        if (map == MAP_FAILED) return 1;
        char *p = map;
        if (mode == 'H') {
            p = (char *)(((uintptr_t)map + huge - 1) & ~(uintptr_t)(huge - 1));
            madvise(p, BLOCK_BYTES, MADV_HUGEPAGE);
        }
        size_t len = read_block(p);
        if (len == 0) return 0;
        if (vmsplice_all(p, len) != 0) return 1;
        munmap(map, cap);
    }
}

/* A block held in pipes: moved in from the input by splice(), and on to the
 * output the same way once it is whole. */
static int held_in_pipes(void) {
    enum { HOLDERS = BLOCK_BYTES / PIPE_BYTES };
    int holders[HOLDERS][2];
    for (int i = 0; i < HOLDERS; ++i) {
        if (pipe(holders[i]) != 0) return 1;
        if (fcntl(holders[i][1], F_SETPIPE_SZ, PIPE_BYTES) < 0) return 1;
    }
    for (;;) {
        size_t held[HOLDERS];
        int used = 0, end = 0;
        for (; used < HOLDERS && !end; ++used) {
            held[used] = 0;
            while (held[used] < PIPE_BYTES) {
                ssize_t n = splice(STDIN_FILENO, NULL, holders[used][1], NULL,
                                   PIPE_BYTES - held[used], SPLICE_F_MOVE);
                if (n < 0) return 1;
                if (n == 0) {
                    end = 1;
                    break;
                }
                held[used] += (size_t)n;
            }
        }
        for (int i = 0; i < used; ++i) {
            while (held[i] > 0) {
                ssize_t n = splice(holders[i][0], NULL, STDOUT_FILENO, NULL, held[i], SPLICE_F_MOVE);
                if (n <= 0) return 1;
                held[i] -= (size_t)n;
            }
        }
        if (end) return 0;
    }
}

int main(int argc, char **argv) {
    if (argc < 2 || strchr("wvsfFHp", argv[1][0]) == NULL || argv[1][0] == '\0') {
        fprintf(stderr, "usage: stream_feed_modes w|v|s|f|F|H|p [1]\n");
        return 2;
    }
    char mode = argv[1][0];
    if (argc > 2 && atoi(argv[2]) != 0) {
        fcntl(STDIN_FILENO, F_SETPIPE_SZ, PIPE_BYTES);
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_BYTES);
    }
    if (mode == 's') {
        for (;;) {
            ssize_t n = splice(STDIN_FILENO, NULL, STDOUT_FILENO, NULL, PIPE_BYTES, SPLICE_F_MOVE);
            if (n <= 0) return n < 0;
        }
    }
    if (mode == 'p') return held_in_pipes();
    if (mode == 'f' || mode == 'F' || mode == 'H') return fresh_blocks(mode);
    char *blocks[2];
    for (int i = 0; i < 2; ++i) {
        blocks[i] = mmap(NULL, BLOCK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (blocks[i] == MAP_FAILED) return 1;
    }
    for (int turn = 0;; turn ^= 1) {
        char *p = blocks[turn];
        size_t len = read_block(p);
        if (len == 0) return 0;
        size_t by_write = mode == 'v' ? (len > PIPE_BYTES ? PIPE_BYTES : len) : len;
        if (vmsplice_all(p, len - by_write) != 0 || write_all(p + len - by_write, by_write) != 0)
            return 1;
    }
}
