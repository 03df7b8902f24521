/* The planning options shared by plan, chunk and run: how records are
 * found and how the file is cut, and the checks that need the whole
 * command line. */
#define _GNU_SOURCE

#include "cli.h"

#include <string.h>

void planning_init(Planning *p) {
    memset(p, 0, sizeof *p);
    p->kind = OPT_END;
    p->delimiter[0] = '\n';
    p->delimiter_len = 1;
    p->quote = '"';
    const CsvDialect readers_default = VORLANE_CSV_DIALECT_DEFAULT;
    p->dialect = readers_default;
}

static const char *dialect_typed(const Planning *p, OptionId id) {
    return p->dialect_typed[id - OPT_SEP];
}

const char *planning_csv_typed(const Planning *p) {
    if (p->csv_typed != NULL) return p->csv_typed;
    for (int id = OPT_SEP; id <= OPT_NO_DOUBLEQUOTE; ++id)
        if (dialect_typed(p, (OptionId)id) != NULL) return dialect_typed(p, (OptionId)id);
    return NULL;
}

/* The bytes of a dialect, for the checks: the option that sets each, what
 * it is to a reader, and its byte (-1: none). */
typedef struct {
    OptionId id;
    const char *role;
    int32_t byte;
} DialectByte;

/* The checks of the library's dialect, made here so that the message names
 * the options as typed and nothing is opened for a command line that
 * cannot plan. */
static int check_dialect(const Planning *p) {
    const DialectByte bytes[] = {
        {OPT_SEP, "the field delimiter", p->dialect.delimiter},
        {OPT_QUOTE, "the quote", p->dialect.quote},
        {OPT_ESCAPE, "the escape", p->dialect.escape},
        {OPT_COMMENT, "the comment byte", p->dialect.comment},
        {OPT_LINE_END, "the line end", p->dialect.line_end},
    };
    const int count = (int)(sizeof bytes / sizeof bytes[0]);
    for (int i = 0; i < count; ++i) {
        /* A line end inside a record would end it: only --line-end may be
         * one. The defaults are neither, so the byte was typed. */
        if (bytes[i].id != OPT_LINE_END && (bytes[i].byte == '\r' || bytes[i].byte == '\n')) {
            complain("%s: cannot be CR or LF (records end there; only --line-end can be one)",
                     dialect_typed(p, bytes[i].id));
            return EXIT_USAGE;
        }
    }
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) {
            if (bytes[i].byte < 0 || bytes[i].byte != bytes[j].byte) continue;
            /* Two defaults never collide: at least one was typed. Name
             * that one, and the other as typed or as a default. */
            const DialectByte *typed = dialect_typed(p, bytes[j].id) ? &bytes[j] : &bytes[i];
            const DialectByte *other = typed == &bytes[j] ? &bytes[i] : &bytes[j];
            const char *other_typed = dialect_typed(p, other->id);
            if (other_typed != NULL)
                complain("%s: the same byte as %s (%s and %s must differ)",
                         dialect_typed(p, typed->id), other_typed, typed->role, other->role);
            else
                complain("%s: the same byte as the default of --%s (%s and %s must differ)",
                         dialect_typed(p, typed->id), option_entry(other->id)->long_name,
                         typed->role, other->role);
            return EXIT_USAGE;
        }
    return 0;
}

int planning_check(const Planning *p) {
    if (p->csv_typed == NULL || p->csv_parity) {
        /* --quote goes with either rule; the other dialect options are read
         * by the reader's rule alone. */
        for (int id = OPT_SEP; id <= OPT_NO_DOUBLEQUOTE; ++id) {
            const char *typed = dialect_typed(p, (OptionId)id);
            if (typed == NULL || (id == OPT_QUOTE && p->csv_typed != NULL)) continue;
            if (id == OPT_QUOTE) complain("%s: only --csv has quoted fields", typed);
            else if (p->csv_typed != NULL)
                complain("%s: only --csv reads it (%s counts quotes alone)", typed, p->csv_typed);
            else complain("%s: only --csv has a CSV dialect", typed);
            return EXIT_USAGE;
        }
        if (p->csv_typed == NULL) return 0;
    }
    /* CSV records end at line ends and partitions are counted: a
     * delimiter of one's own or chunks by size mean something else. */
    const char *other = p->delimiter_typed != NULL ? p->delimiter_typed
                        : p->kind == OPT_TARGET_SIZE || p->kind == OPT_FIXED ? p->typed
                                                                             : NULL;
    if (other != NULL) {
        complain("%s cannot be combined with %s (CSV records end at line ends outside "
                 "quotes; give -n)", p->csv_typed, other);
        return EXIT_USAGE;
    }
    return p->csv_parity ? 0 : check_dialect(p);
}

int planning_takes(OptionId id) {
    switch (id) {
    case OPT_PARTITIONS:
    case OPT_TARGET_SIZE:
    case OPT_FIXED:
    case OPT_DELIMITER:
    case OPT_CSV:
    case OPT_CSV_RFC4180:
    case OPT_SEP:
    case OPT_QUOTE:
    case OPT_ESCAPE:
    case OPT_COMMENT:
    case OPT_LINE_END:
    case OPT_NO_DOUBLEQUOTE:
    case OPT_INDEX_CACHE:
    case OPT_NO_INDEX_CACHE: return 1;
    default: return 0;
    }
}

int planning_apply(Planning *p, OptionId id, const char *typed, const char *value) {
    if (id == OPT_INDEX_CACHE) {
        p->index_cache = value;
        return 0;
    }
    if (id == OPT_NO_INDEX_CACHE) {
        p->no_index_cache = 1;
        return 0;
    }
    if (id == OPT_CSV || id == OPT_CSV_RFC4180) {
        const int parity = id == OPT_CSV_RFC4180;
        if (p->csv_typed != NULL && p->csv_parity != parity) {
            complain("%s cannot be combined with %s (give one CSV rule)", typed, p->csv_typed);
            return EXIT_USAGE;
        }
        p->csv_typed = typed;
        p->csv_parity = parity;
        return 0;
    }
    if (id >= OPT_SEP && id <= OPT_NO_DOUBLEQUOTE) {
        p->dialect_typed[id - OPT_SEP] = typed;
        if (id == OPT_NO_DOUBLEQUOTE) {
            p->dialect.doublequote = 0;
            return 0;
        }
        uint8_t byte = 0;
        int rc = parse_byte(typed, value, &byte);
        if (rc != 0) return rc;
        switch (id) {
        case OPT_SEP: p->dialect.delimiter = byte; break;
        case OPT_QUOTE:
            p->quote = byte;
            p->dialect.quote = byte;
            break;
        case OPT_ESCAPE: p->dialect.escape = byte; break;
        case OPT_COMMENT: p->dialect.comment = byte; break;
        default: p->dialect.line_end = byte; break;
        }
        return 0;
    }
    if (id == OPT_DELIMITER) {
        p->delimiter_typed = typed;
        return parse_delimiter(typed, value, p->delimiter, &p->delimiter_len);
    }
    if (p->kind != OPT_END) {
        complain("%s cannot be combined with %s (give one planning option)", typed, p->typed);
        return EXIT_USAGE;
    }
    p->kind = id;
    p->typed = typed;
    int rc = id == OPT_PARTITIONS ? parse_count(typed, value, &p->amount)
                                  : parse_size(typed, value, &p->amount);
    if (rc != 0) return rc;
    /* The library reads 0 as 1 for sizes and refuses 0 partitions; neither is
     * what anyone typing 0 means. */
    if (p->amount == 0) {
        complain("%s: must be at least 1", typed);
        return EXIT_USAGE;
    }
    return 0;
}
