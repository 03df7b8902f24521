/* The bulk of a stream's block held in pipes instead of memory while it
 * waits for its worker.
 *
 * A worker per block is told its block's end when it starts, so the block
 * has to be whole (and held somewhere) before its worker runs; a
 * long-lived worker that takes its bytes slowly leaves the rest of its
 * block, and the next blocks, to wait the same way. Read into memory
 * and written on, each byte would be copied twice more than in `cat | wc`.
 * A pipe holds bytes as references to the pages its writer filled:
 * splice() moves those references from the stream's pipe into a pipe of
 * ours, and later into the worker's, and no byte is copied on the way. A
 * pipe holds 1 MiB at most (fs.pipe-max-size), so a block of 32 MiB takes
 * 32 of them. Only the last stretch before the block's size is read into
 * memory, to find the record end after it (cli_stream_fill.c).
 *
 * The pages are the kernel's and each reference is dropped by whoever
 * takes it, so a pipe that has been emptied is as new and is reused; a
 * pipe that still holds bytes (its worker stopped reading) is closed. The
 * pipes are limited by the descriptors set aside for them and by the
 * user's allowance of pipe pages: asking for more than half of it would
 * leave the workers' pipes (and the user's other programs') at their
 * smallest. When none is free a block goes on in memory, as without them. */
#define _GNU_SOURCE

#include "cli_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* 256 MiB in pipes at most: (jobs + 2) blocks of 32 MiB for up to six
 * jobs, and 512 descriptors. */
#define MAX_HOLDERS 256

/* Capabilities that lift the limit on pipe pages. */
#define CAP_SYS_ADMIN_BIT 21
#define CAP_SYS_RESOURCE_BIT 24

/* Whether our pipes count against the user's allowance of pipe pages. */
static int pipe_pages_limited(void) {
    FILE *f = fopen("/proc/self/status", "re");
    if (f == NULL) return 1;
    char line[256];
    unsigned long long caps = 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != NULL)
        found = sscanf(line, "CapEff: %llx", &caps) == 1;
    fclose(f);
    const unsigned long long lifting =
        (1ULL << CAP_SYS_ADMIN_BIT) | (1ULL << CAP_SYS_RESOURCE_BIT);
    return !found || (caps & lifting) == 0;
}

/* The pipe pages a user may have before the system stops enlarging their
 * pipes, 0 when unknown or unlimited (or not for us). */
static uint64_t pipe_pages_allowed(void) {
    if (!pipe_pages_limited()) return 0;
    FILE *f = fopen("/proc/sys/fs/pipe-user-pages-soft", "re");
    if (f == NULL) return 0;
    unsigned long long pages = 0;
    if (fscanf(f, "%llu", &pages) != 1) pages = 0;
    fclose(f);
    return (uint64_t)pages;
}

uint64_t hold_reserve(HolderPool *s, uint64_t descriptors) {
    uint64_t limit = MAX_HOLDERS;
    /* An eighth of the descriptors, two each. */
    if (limit > descriptors / 16) limit = descriptors / 16;
    const uint64_t allowed = pipe_pages_allowed();
    const uint64_t pages_each = PIPE_BUFFER_BYTES / (uint64_t)sysconf(_SC_PAGESIZE);
    if (allowed > 0 && limit > allowed / 2 / pages_each) limit = allowed / 2 / pages_each;
    if (limit > 0) s->holders = calloc(limit, sizeof *s->holders);
    if (s->holders == NULL) {
        s->limit = 0;
        return descriptors;
    }
    s->limit = limit;
    for (uint64_t i = limit; i-- > 0;) {
        Holder *h = &s->holders[i];
        h->rd = h->wr = -1;
        h->next = s->shut;
        s->shut = h;
    }
    return descriptors - 2 * limit;
}

/* An empty pipe of PIPE_BUFFER_BYTES, or NULL when none can be had. */
static Holder *take_holder(HolderPool *s) {
    Holder *h = s->idle;
    if (h != NULL) {
        s->idle = h->next;
    } else {
        h = s->shut;
        if (h == NULL || s->refused) return NULL;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            s->refused = 1;
            return NULL;
        }
        /* A smaller pipe would take more descriptors than were set aside. */
        if (fcntl(fds[1], F_SETPIPE_SZ, PIPE_BUFFER_BYTES) < PIPE_BUFFER_BYTES) {
            close(fds[0]);
            close(fds[1]);
            s->refused = 1;
            return NULL;
        }
        s->shut = h->next;
        h->rd = fds[0];
        h->wr = fds[1];
    }
    h->next = NULL;
    h->len = 0;
    h->full = 0;
    return h;
}

static void give_holder(HolderPool *s, Holder *h) {
    if (h->len > 0 && h->rd >= 0) {
        /* Bytes no one will take: closing the pipe lets their pages go. */
        close(h->rd);
        close(h->wr);
        h->rd = h->wr = -1;
    }
    if (h->rd >= 0) {
        h->next = s->idle;
        s->idle = h;
    } else {
        h->next = s->shut;
        s->shut = h;
    }
}

void hold_release(HolderPool *s, Holder *first) {
    while (first != NULL) {
        Holder *next = first->next;
        give_holder(s, first);
        first = next;
    }
}

/* Appends an empty pipe to the filling block. A block's bytes in memory
 * come after the held ones: what it has in memory so far (the start of its
 * first record, left over from the block before) goes first into the
 * pipe, a small copy. Returns the pipe, or NULL when none is free. */
static Holder *add_holder(HolderPool *s, Block *f) {
    const uint64_t in_memory = f->len - f->held;
    /* Written at once into the empty pipe, or not at all. */
    if (in_memory > PIPE_BUFFER_BYTES / 2) return NULL;
    Holder *h = take_holder(s);
    if (h == NULL) return NULL;
    if (in_memory > 0) {
        ssize_t n = write(h->wr, f->data, (size_t)in_memory);
        if (n != (ssize_t)in_memory) {
            h->len = 1; /* closes it with what went in */
            give_holder(s, h);
            return NULL;
        }
        h->len = in_memory;
        f->held += in_memory;
    }
    if (f->held_last != NULL) f->held_last->next = h;
    else f->held_first = h;
    f->held_last = h;
    return h;
}

int hold_take(HolderPool *s, Block *f, int fd, uint64_t upto) {
    /* Held bytes come first: once some are in memory after them, the
     * block goes on in memory. */
    if (f->held_first != NULL && f->len > f->held) return -1;
    if (f->len >= upto) return -1;
    Holder *h = f->held_last;
    if (h == NULL || h->full) h = add_holder(s, f);
    if (h == NULL) return -1;
    uint64_t want = upto - f->len;
    if (want > PIPE_BUFFER_BYTES - h->len) want = PIPE_BUFFER_BYTES - h->len;
    if (want == 0) {
        h->full = 1;
        return 1;
    }
    ssize_t n = splice(fd, NULL, h->wr, NULL, (size_t)want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
        h->len += (uint64_t)n;
        f->held += (uint64_t)n;
        f->len += (uint64_t)n;
        return 1;
    }
    if (n == 0) return -2;
    if (errno == EINTR) return 1;
    if (errno != EAGAIN) return -3;
    /* Either side may be why: the stream's pipe empty, or ours full (a
     * pipe's slots hold a page each, however little of it is used). */
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return 0;
    h->full = 1;
    return 1;
}

ssize_t hold_feed(HolderPool *s, Holder **held, int out_fd) {
    Holder *h = *held;
    while (h != NULL && h->len == 0) {
        *held = h->next;
        give_holder(s, h);
        h = *held;
    }
    if (h == NULL) {
        /* The bytes counted as held are not in the pipes: never so. */
        errno = EIO;
        return -1;
    }
    ssize_t n = splice(h->rd, NULL, out_fd, NULL, (size_t)h->len,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
        errno = EIO; /* our pipe had less than it was given: never so */
        return -1;
    }
    if (n > 0) {
        h->len -= (uint64_t)n;
        if (h->len == 0) {
            *held = h->next;
            give_holder(s, h);
        }
    }
    return n;
}

void hold_close(HolderPool *s) {
    for (uint64_t i = 0; i < s->limit; ++i) {
        Holder *h = &s->holders[i];
        if (h->rd >= 0) {
            close(h->rd);
            close(h->wr);
        }
    }
    free(s->holders);
    s->holders = NULL;
    s->limit = 0;
    s->idle = s->shut = NULL;
}
