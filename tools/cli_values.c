/* The parsers of option values: counts, sizes, delimiters and bytes. Each
 * complains naming the option as typed. */
#define _GNU_SOURCE

#include "cli.h"

#include <stdio.h>
#include <string.h>


/* Parses a decimal count, with a K/M/G/T suffix when `with_suffix`.
 * Returns 0, -1 for anything that is not such a number, -2 on overflow. */
static int parse_u64(const char *text, int with_suffix, uint64_t *out) {
    const char *p = text;
    uint64_t value = 0;
    /* An empty string, a sign or a leading space fails here with -1, before any digit is read. */
    if (*p < '0' || *p > '9') return -1;
    int overflow = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = (unsigned)(*p - '0');
        /* A digit that would take value*10+digit past UINT64_MAX sets the flag, but the scan goes
           on, so a later stray character still reports -1 rather than -2. */
        if (value > (UINT64_MAX - digit) / 10) overflow = 1;
        else value = value * 10 + digit;
    }
    unsigned shift = 0;
    /* Without `with_suffix`, any trailing letter falls through to the end check below and gives
       -1. */
    if (*p != '\0' && with_suffix) {
        switch (*p) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return -1;
        }
        ++p;
    }
    if (*p != '\0') return -1;
    if (overflow) return -2;
    /* For example, "16777216T" is 2^24 shifted by 40, which exceeds 2^64-1 because 2^24 is above
       UINT64_MAX>>40. It gives -2 instead of wrapping. */
    if (shift != 0 && value > (UINT64_MAX >> shift)) return -2;
    *out = value << shift;
    return 0;
}

static int parse_number(const char *typed, const char *text, int with_suffix, uint64_t *out) {
    int rc = parse_u64(text, with_suffix, out);
    if (rc == 0) return 0;
    /* Both failures return EXIT_USAGE. Only the message tells overflow from a malformed value. */
    if (rc == -2) complain("%s: '%s' is too large", typed, text);
    else if (with_suffix)
        complain("%s: '%s' is not a size (digits with an optional K, M, G or T suffix)", typed,
                 text);
    else complain("%s: '%s' is not a non-negative whole number", typed, text);
    return EXIT_USAGE;
}

int parse_count(const char *typed, const char *text, uint64_t *out) {
    return parse_number(typed, text, 0, out);
}

int parse_size(const char *typed, const char *text, uint64_t *out) {
    return parse_number(typed, text, 1, out);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int parse_delimiter(const char *typed, const char *text, uint8_t *out, size_t *out_len) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        /* The limit is checked before each output byte is stored, so an escape counts as one byte
           and `out` never takes more than MAX_DELIMITER_BYTES. */
        if (n == MAX_DELIMITER_BYTES) {
            complain("%s: longer than %d bytes", typed, MAX_DELIMITER_BYTES);
            return EXIT_USAGE;
        }
        uint8_t byte = (uint8_t)*p;
        if (*p == '\\') {
            ++p;
            if (*p >= '0' && *p <= '7') {
                /* Octal as printf reads it: up to three digits, so '\012'
                 * is a line feed and '\0' alone is NUL. */
                unsigned value = 0;
                int digits = 0;
                /* Three octal digits reach up to 0777 (511), hence the range check. For example,
                   '\400' (256) is refused, and '\0123' reads "012" as a line feed, followed by a
                   literal '3'. */
                while (digits < 3 && p[digits] >= '0' && p[digits] <= '7')
                    value = value * 8 + (unsigned)(p[digits++] - '0');
                if (value > 0xFF) {
                    complain("%s: octal escape '\\%.3s' is above \\377", typed, p);
                    return EXIT_USAGE;
                }
                byte = (uint8_t)value;
                /* The for loop's ++p steps past the last digit, so this leaves p on it. */
                p += digits - 1;
            } else {
                switch (*p) {
                case 'n': byte = '\n'; break;
                case 'r': byte = '\r'; break;
                case 't': byte = '\t'; break;
                case '\\': byte = '\\'; break;
                case 'x': {
                    int hi = hex_digit(p[1]);
                    /* The second digit is read only when the first is valid. A NUL at p[1]
                       therefore stops the read before p[2], past the string's end. */
                    int lo = hi < 0 ? -1 : hex_digit(p[2]);
                    if (lo < 0) {
                        complain("%s: '\\x' needs two hex digits in '%s'", typed, text);
                        return EXIT_USAGE;
                    }
                    byte = (uint8_t)(hi * 16 + lo);
                    /* With the loop's ++p, this skips the 'x' and both hex digits. */
                    p += 2;
                    break;
                }
                /* A trailing backslash leaves p on the terminator. Returning here keeps the loop
                   from stepping past it. */
                case '\0':
                    complain("%s: '%s' ends inside an escape", typed, text);
                    return EXIT_USAGE;
                default:
                    complain("%s: unknown escape '\\%c' (use \\n \\r \\t \\\\ \\xHH or octal \\NNN)",
                             typed, *p);
                    return EXIT_USAGE;
                }
            }
        }
        out[n++] = byte;
    }
    if (n == 0) {
        complain("%s: must not be empty", typed);
        return EXIT_USAGE;
    }
    *out_len = n;
    return 0;
}

/* One byte, as typed or with the escapes of --delimiter. */
int parse_byte(const char *typed, const char *value, uint8_t *out) {
    /* The buffer fits any delimiter. Only a result of exactly one byte is kept, so "\n" or "\0"
       passes and "ab" fails. */
    uint8_t bytes[MAX_DELIMITER_BYTES];
    size_t len = 0;
    int rc = parse_delimiter(typed, value, bytes, &len);
    if (rc != 0) return rc;
    if (len != 1) {
        complain("%s: '%s' is not one byte", typed, value);
        return EXIT_USAGE;
    }
    *out = bytes[0];
    return 0;
}
