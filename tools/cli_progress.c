/* The --progress line: partitions done out of all, throughput and the
 * time left, redrawn in place on standard error (a terminal). */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* A byte count in the largest binary unit that keeps it at or above 1. */
static void format_bytes(double bytes, char *out, size_t size) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

void progress_start(Progress *p, int wanted, uint64_t partitions, uint64_t bytes) {
    memset(p, 0, sizeof *p);
    p->active = wanted && isatty(STDERR_FILENO);
    /* Output to the same terminal would be written into the middle of the
     * line: the line is then cleared before each output and drawn again
     * after it. */
    struct stat out, err;
    p->shared = p->active && isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
                fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    p->partitions = partitions;
    p->bytes = bytes;
    p->started = now_seconds();
}

void progress_draw(Progress *p, uint64_t done, uint64_t bytes_done, int final) {
    if (!p->active) return;
    double now = now_seconds();
    if (!final && now - p->last_draw < 0.2) return;
    p->last_draw = now;
    double elapsed = now - p->started;
    double rate = elapsed > 0 ? (double)bytes_done / elapsed : 0;
    char done_text[32], total_text[32], rate_text[32], eta_text[32];
    format_bytes((double)bytes_done, done_text, sizeof done_text);
    format_bytes((double)p->bytes, total_text, sizeof total_text);
    format_bytes(rate, rate_text, sizeof rate_text);
    if (final || rate <= 0) {
        snprintf(eta_text, sizeof eta_text, final ? "done in %.1f s" : "ETA -", elapsed);
    } else {
        double left = (double)(p->bytes - (bytes_done < p->bytes ? bytes_done : p->bytes)) / rate;
        unsigned long s = (unsigned long)(left + 0.5);
        snprintf(eta_text, sizeof eta_text, "ETA %lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    }
    char line[256];
    int n;
    if (p->open_ended)
        n = snprintf(line, sizeof line, "\rvorlane: %llu blocks, %s, %s/s%s%s\033[K%s",
                     (unsigned long long)done, done_text, rate_text, final ? ", " : "",
                     final ? eta_text : "", final ? "\n" : "");
    else
        n = snprintf(line, sizeof line, "\rvorlane: %llu/%llu partitions, %s of %s, %s/s, %s\033[K%s",
                     (unsigned long long)done, (unsigned long long)p->partitions, done_text,
                     total_text, rate_text, eta_text, final ? "\n" : "");
    if (n > 0) write_all(STDERR_FILENO, line, (uint64_t)n < sizeof line ? (uint64_t)n : sizeof line - 1);
    p->shown = !final;
}

void progress_clear(Progress *p) {
    if (!p->active || !p->shared || !p->shown) return;
    static const char kClear[] = "\r\033[K";
    write_all(STDERR_FILENO, kClear, sizeof kClear - 1);
    p->shown = 0;
    p->last_draw = 0; /* drawn again at the next chance */
}
