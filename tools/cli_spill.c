/* Where a worker's standard output waits until it can be printed whole: an
 * unlinked temporary file, so that a large output costs disk or page cache,
 * never this process's memory, and vanishes with the descriptor. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *spill_dir(void) {
    const char *dir = getenv("TMPDIR");
    return dir != NULL && dir[0] != '\0' ? dir : "/tmp";
}

int spill_open(void) {
    const char *dir = spill_dir();
    /* A file with no name from the start; file systems without O_TMPFILE
     * get a named file that is unlinked at once. */
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    char path[4096];
    if ((size_t)snprintf(path, sizeof path, "%s/vorlane-XXXXXX", dir) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) unlink(path);
    return fd;
}

int spill_emit(int fd, int out_fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    int err = copy_range(fd, 0, (uint64_t)st.st_size, out_fd);
    return err == -1 ? 0 : err; /* a spill file cut short by its writer is printed as it is */
}

int spill_emit_tagged(int fd, int out_fd, const char *tag) {
    /* Through two blocks, whatever the output's size. */
    char in[32 * 1024];
    char out[64 * 1024 + 64];
    size_t tag_len = strlen(tag);
    size_t used = 0;
    int line_start = 1;
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, in, sizeof in, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        offset += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (used + tag_len + 1 > sizeof out) {
                int err = write_all(out_fd, out, used);
                if (err != 0) return err;
                used = 0;
            }
            if (line_start) {
                memcpy(out + used, tag, tag_len);
                used += tag_len;
            }
            out[used++] = in[i];
            line_start = in[i] == '\n';
        }
    }
    if (!line_start) out[used++] = '\n';
    return used > 0 ? write_all(out_fd, out, used) : 0;
}

const char *spill_where(void) { return spill_dir(); }

/* A worker writes its output itself, so a write that failed (the file
 * system full, a quota met) is its own to see; we learn of it only by its
 * cause: no room left. Room is asked for on `probe`, an empty spill file of
 * our own, by reserving a block and giving it back at once; where the file
 * system cannot reserve, by writing one byte. */
int spill_room(int probe) {
    struct stat st;
    if (fstat(probe, &st) != 0) return errno;
    const off_t block = st.st_blksize > 0 ? (off_t)st.st_blksize : 4096;
    int err = 0;
    if (fallocate(probe, 0, 0, block) != 0) {
        err = errno;
        if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
            err = 0;
            if (pwrite(probe, "", 1, 0) != 1) err = errno != 0 ? errno : EIO;
        }
    }
    if (ftruncate(probe, 0) != 0 && err == 0) err = errno;
    return err;
}
