/* Where a worker's standard output waits until it can be printed whole: an
 * unlinked temporary file, so that a large output costs disk or page cache,
 * never this process's memory, and vanishes with the descriptor. */
#define _GNU_SOURCE

#include "cli_run.h"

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

const char *spill_where(void) { return spill_dir(); }
