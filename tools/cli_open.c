/* Opening the file to plan: the checks that turn a stream or a pseudo-file
 * into a clear refusal instead of a silently empty plan, the path under
 * which the library opens exactly the file that was checked, and the
 * library's messages told with the name as the user typed it.
 *
 * Three copies of the library's own rules live here, each behind one
 * function, until the library takes a descriptor and a display name:
 * open_as_library_does (its path repair), input_library_path (the
 * /proc/self/fd/N path it is given) and input_message (its message with
 * that path replaced by the name as typed). */
#define _GNU_SOURCE

#include "cli_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

/* File systems whose files report a size unrelated to what they read. */
static int is_pseudo_file_system(int fd) {
    static const long kMagics[] = {
        0x9fa0,     /* proc */
        0x62656572, /* sysfs */
        0x64626720, /* debugfs */
        0x74726163, /* tracefs */
        0x73636673, /* securityfs */
        0x27e0eb,   /* cgroup */
        0x63677270, /* cgroup2 */
    };
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    for (size_t i = 0; i < sizeof kMagics / sizeof kMagics[0]; ++i)
        if ((long)fs.f_type == kMagics[i]) return 1;
    return 0;
}

/* Streams and pseudo-files get a refusal that says what they are and what
 * to do instead: a stream can also be cut as it arrives, on standard input
 * of `vorlane run -`. */
#define RUN_ON_A_STREAM "or cut it as it streams: ... | vorlane run - -- COMMAND"

static int refuse(Input *in, const char *what, int stream) {
    complain("%s: %s; save it to a file first and plan that%s", in->name, what,
             stream ? ", " RUN_ON_A_STREAM : "");
    close(in->fd);
    in->fd = -1;
    return EXIT_FAILURE_RUN;
}

/* `name` read as UTF-8 with each maximal ill-formed subsequence replaced by
 * one U+FFFD, as the Unicode Standard recommends; `out` holds at least
 * 3 * strlen(name) + 1 bytes (a byte never grows past three). This is the
 * library's reading of a path that names no file, so the command opens what
 * the library would, and a name that plans there also reads here. */
static void replace_ill_formed(const char *name, char *out) {
    const unsigned char *p = (const unsigned char *)name;
    size_t n = strlen(name), i = 0, o = 0;
    while (i < n) {
        unsigned char lead = p[i];
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF; /* allowed second bytes */
        if (lead < 0x80) need = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) need = 2;
        else if (lead == 0xE0) need = 3, lo = 0xA0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) need = 3;
        else if (lead == 0xED) need = 3, hi = 0x9F;
        else if (lead == 0xF0) need = 4, lo = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
        else if (lead == 0xF4) need = 4, hi = 0x8F;
        /* Take continuation bytes while they fit: what was taken when the
         * run breaks is the maximal subpart, replaced as a whole. A byte
         * that starts no sequence (need 0) is a subpart of its own. */
        size_t len = 1;
        while (len < need && i + len < n) {
            unsigned char b = p[i + len];
            if (len == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) break;
            ++len;
        }
        if (len == need) {
            memcpy(out + o, name + i, len);
            o += len;
        } else {
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
        }
        i += len;
    }
    out[o] = '\0';
}

/* Opens `name` as the library resolves a path: the bytes as given, and only
 * when no file has that name, the name with ill-formed UTF-8 replaced (when
 * that changes it). The error is that of the last open tried, as the
 * library reports it. */
static int open_as_library_does(const char *name, int flags) {
    int fd = open(name, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    size_t len = strlen(name);
    char *replaced = len < SIZE_MAX / 3 ? malloc(3 * len + 1) : NULL;
    if (replaced == NULL) {
        errno = ENOMEM;
        return -1;
    }
    replace_ill_formed(name, replaced);
    errno = ENOENT;
    if (strcmp(replaced, name) != 0) fd = open(replaced, flags);
    int saved = errno;
    free(replaced);
    errno = saved;
    return fd;
}

int input_open(Input *in, const char *name) {
    memset(in, 0, sizeof *in);
    in->name = name;
    in->fd = -1;
    if (strcmp(name, "-") == 0) {
        complain("-: standard input cannot be planned (planning reads a file more than "
                 "once); save it to a file first and plan that, " RUN_ON_A_STREAM);
        return EXIT_FAILURE_RUN;
    }
    /* Non-blocking, so that a FIFO without a writer cannot hang the open;
     * the flag means nothing for the regular files that pass the checks. */
    in->fd = open_as_library_does(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in->fd < 0) {
        complain("%s: %s", name, strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    struct stat st;
    if (fstat(in->fd, &st) != 0) {
        complain("%s: %s", name, strerror(errno));
        close(in->fd);
        in->fd = -1;
        return EXIT_FAILURE_RUN;
    }
    if (S_ISDIR(st.st_mode)) {
        complain("%s: %s", name, strerror(EISDIR));
        close(in->fd);
        in->fd = -1;
        return EXIT_FAILURE_RUN;
    }
    if (S_ISFIFO(st.st_mode)) return refuse(in, "is a pipe or FIFO, which can be read only once", 1);
    if (S_ISSOCK(st.st_mode)) return refuse(in, "is a socket, which can be read only once", 1);
    if (S_ISCHR(st.st_mode))
        return isatty(in->fd) ? refuse(in, "is a terminal, which can be read only once", 0)
                              : refuse(in, "is a character device, not a file of fixed size", 1);
    if (S_ISBLK(st.st_mode)) return refuse(in, "is a block device, not a file of fixed size", 0);
    if (!S_ISREG(st.st_mode)) return refuse(in, "is not a regular file", 0);
    if (is_pseudo_file_system(in->fd))
        return refuse(in, "is a pseudo-file whose size says nothing of its contents", 1);
    if (st.st_size == 0) {
        /* A file that says it is empty but reads bytes is generated as it is
         * read; planning it would silently give nothing. */
        char probe;
        ssize_t n = pread(in->fd, &probe, 1, 0);
        if (n > 0) return refuse(in, "reports size 0 but has contents (a pseudo-file)", 1);
    }
    int flags = fcntl(in->fd, F_GETFL);
    if (flags >= 0) fcntl(in->fd, F_SETFL, flags & ~O_NONBLOCK);
    in->length = (uint64_t)st.st_size;

    /* The library opens by path; through our descriptor's own name it gets
     * the very file checked above even if the path is replaced meanwhile. */
    snprintf(in->handle_path, sizeof in->handle_path, "/proc/self/fd/%d", in->fd);
    if (access(in->handle_path, R_OK) != 0) {
        size_t len = strlen(name);
        if (len < sizeof in->handle_path) memcpy(in->handle_path, name, len + 1);
        else in->handle_path[0] = '\0';
    }
    return 0;
}

/* The library's path: ours, or the name as given when it did not fit. */
const char *input_library_path(const Input *in) {
    return in->handle_path[0] != '\0' ? in->handle_path : in->name;
}

const char *input_message(const Input *in) {
    static char text[1024];
    const char *message = library_message();
    const char *at = in->handle_path[0] != '\0' ? strstr(message, in->handle_path) : NULL;
    if (at != NULL)
        snprintf(text, sizeof text, "%.*s%s%s", (int)(at - message), message, in->name,
                 at + strlen(in->handle_path));
    else
        snprintf(text, sizeof text, "%s: %s", in->name, message);
    return text;
}
