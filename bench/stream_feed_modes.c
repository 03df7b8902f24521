/* The ways of moving a stream to a reader that `vorlane run -` chose
 * between, each alone in a pipeline `cat FILE | stream_feed_modes MODE [BIG] | wc -l`
 * (bench/README.md, "Streams"):
 *
 *   w  read() blocks of 32 MiB into memory, write() them on
 *   v  read() blocks of 32 MiB into memory, vmsplice() them on, the last
 *      pipe-full of each block by write() (so that the block can be reused
 *      as soon as it is written)
 *   s  splice() from the input pipe to the output pipe, bytes unseen (the
 *      floor: no block can be held back for a busy worker this way)
 *
 * BIG = 1 asks for 1 MiB pipe buffers on both sides (F_SETPIPE_SZ).
 *
 *   cc -O2 -o /tmp/stream_feed_modes bench/stream_feed_modes.c */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

int main(int argc, char **argv) {
    if (argc < 2 || (argv[1][0] != 'w' && argv[1][0] != 'v' && argv[1][0] != 's')) {
        fprintf(stderr, "usage: stream_feed_modes w|v|s [1]\n");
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
    char *blocks[2];
    for (int i = 0; i < 2; ++i) {
        blocks[i] = mmap(NULL, BLOCK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (blocks[i] == MAP_FAILED) return 1;
    }
    for (int turn = 0;; turn ^= 1) {
        char *p = blocks[turn];
        size_t len = 0;
        while (len < BLOCK_BYTES) {
            ssize_t n = read(STDIN_FILENO, p + len, BLOCK_BYTES - len);
            if (n <= 0) break;
            len += (size_t)n;
        }
        if (len == 0) return 0;
        size_t by_write = mode == 'v' ? (len > PIPE_BYTES ? PIPE_BYTES : len) : len;
        if (vmsplice_all(p, len - by_write) != 0 || write_all(p + len - by_write, by_write) != 0)
            return 1;
    }
}
