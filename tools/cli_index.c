/* The index of a compressed input that needs one (a gzip file that is not
 * BGZF, a zstd file whose frames lack their size): kept in a cache folder
 * under the file's identity (device, inode, size, modification time), so
 * it is made once per version of the file, and shared with the Python
 * package, which keeps it the same way. */
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_input.h"

typedef struct {
    const char *name;
    int last_percent;
} Progress;

/* "vorlane: indexing NAME: 42%" on a terminal, redrawn as the pass goes. */
static void show_progress(void *context, uint64_t done, uint64_t total) {
    Progress *p = context;
    int percent = total > 0 ? (int)(done * 100 / total) : 100;
    if (percent == p->last_percent) return;
    p->last_percent = percent;
    fprintf(stderr, "\rvorlane: indexing %s: %d%%", p->name, percent);
    fflush(stderr);
}

/* The cache folder: --index-cache, else $XDG_CACHE_HOME/vorlane, else
 * $HOME/.cache/vorlane; NULL with --no-index-cache or no home. The result
 * is malloc'ed. */
static char *cache_folder(const Planning *p) {
    if (p->no_index_cache) return NULL;
    if (p->index_cache != NULL) return strdup(p->index_cache);
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    char *folder = NULL;
    if (xdg != NULL && xdg[0] == '/') {
        if (asprintf(&folder, "%s/vorlane", xdg) < 0) folder = NULL;
    } else if (home != NULL && home[0] != '\0') {
        if (asprintf(&folder, "%s/.cache/vorlane", home) < 0) folder = NULL;
    }
    return folder;
}

/* Makes `folder` and its parents (mode 0700 for the ones made). */
static int make_folders(char *folder) {
    for (char *slash = strchr(folder + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash != NULL) *slash = '\0';
        int rc = mkdir(folder, 0700);
        int err = errno;
        if (slash != NULL) *slash = '/';
        if (rc != 0 && err != EEXIST) return -1;
        if (slash == NULL) return 0;
    }
}

static int read_whole(const char *path, Bytes *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        if (bytes_append(out, buffer, (uint64_t)n) != 0) break;
    close(fd);
    return n == 0 ? 0 : -1;
}

/* Stores the entry whole or not at all, and removes the entries of older
 * versions of the same file. A cache that cannot be written costs only the
 * index's rebuild next time: no failure. */
static void store(const char *folder, const char *entry, const char *same_file,
                  const Bytes *index) {
    char *temporary = NULL;
    if (asprintf(&temporary, "%s/.index-XXXXXX", folder) < 0) return;
    int fd = mkstemp(temporary);
    if (fd < 0) {
        free(temporary);
        return;
    }
    int err = write_all(fd, index->data, index->len);
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0 || rename(temporary, entry) != 0) {
        unlink(temporary);
        free(temporary);
        return;
    }
    free(temporary);
    DIR *dir = opendir(folder);
    if (dir == NULL) return;
    const char *base = strrchr(entry, '/') + 1;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (strncmp(e->d_name, same_file, strlen(same_file)) == 0 && strcmp(e->d_name, base) != 0)
            unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

int input_load_index(Input *in, const Planning *p, int fresh) {
    free(in->index);
    in->index = NULL;
    in->index_len = 0;
    struct stat st;
    if (fstat(in->fd, &st) != 0) {
        complain("%s: %s", in->name, strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    const char *format = in->format == VORLANE_FORMAT_ZSTD ? "zstd" : "gzip";
    char same_file[64];
    snprintf(same_file, sizeof same_file, "%" PRIx64 "-%" PRIx64 "-", (uint64_t)st.st_dev,
             (uint64_t)st.st_ino);
    char *folder = cache_folder(p);
    char *entry = NULL;
    if (folder != NULL &&
        asprintf(&entry, "%s/%s%" PRIx64 "-%" PRIx64 ".%s.index", folder, same_file,
                 (uint64_t)st.st_size,
                 (uint64_t)st.st_mtim.tv_sec * UINT64_C(1000000000) + (uint64_t)st.st_mtim.tv_nsec,
                 format) < 0)
        entry = NULL;

    Bytes index = {NULL, 0, 0};
    in->index_from_cache = 0;
    if (entry != NULL && !fresh && read_whole(entry, &index) == 0 && index.len > 0) {
        in->index = index.data;
        in->index_len = index.len;
        in->index_from_cache = 1;
        free(entry);
        free(folder);
        return 0;
    }
    index.len = 0;
    Progress progress = {in->name, -1};
    const int shown = isatty(STDERR_FILENO);
    int32_t rc = vorlane_build_index(input_library_path(in), 0, shown ? show_progress : NULL,
                                     &progress, bytes_append, &index);
    if (shown && progress.last_percent >= 0) fputc('\n', stderr);
    if (rc != 0) {
        complain("%s", input_message(in));
        free(index.data);
        free(entry);
        free(folder);
        return EXIT_FAILURE_RUN;
    }
    if (entry != NULL && make_folders(folder) == 0) store(folder, entry, same_file, &index);
    in->index = index.data;
    in->index_len = index.len;
    free(entry);
    free(folder);
    return 0;
}
