/* Unit tests of the `vorlane` command's pure functions: option values, the
 * option table, planning options and their checks, --halt, header records,
 * and where a stream's block ends. Each failure names its line; the last
 * line counts the checks. Refusals complain on standard error, as the
 * command does: that output is expected. */
#define _GNU_SOURCE

#include "cli_input.h"
#include "cli_run.h"
#include "cli_stream.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static int passed, failed;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (cond) {                                                          \
            ++passed;                                                        \
        } else {                                                             \
            ++failed;                                                        \
            fprintf(stderr, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                    \
    } while (0)

#define BYTES(text) (const uint8_t *)(text), (uint64_t)(sizeof(text) - 1)

static void test_values(void) {
    uint64_t v = 0;
    CHECK(parse_count("-n", "0", &v) == 0 && v == 0);
    CHECK(parse_count("-n", "18446744073709551615", &v) == 0 && v == UINT64_MAX);
    CHECK(parse_count("-n", "18446744073709551616", &v) == EXIT_USAGE);
    CHECK(parse_count("-n", "12K", &v) == EXIT_USAGE);
    CHECK(parse_count("-n", "", &v) == EXIT_USAGE);
    CHECK(parse_count("-n", "-1", &v) == EXIT_USAGE);
    CHECK(parse_size("--block", "1K", &v) == 0 && v == 1024);
    CHECK(parse_size("--block", "3m", &v) == 0 && v == 3 << 20);
    CHECK(parse_size("--block", "2G", &v) == 0 && v == UINT64_C(2) << 30);
    CHECK(parse_size("--block", "1T", &v) == 0 && v == UINT64_C(1) << 40);
    CHECK(parse_size("--block", "16777216T", &v) == EXIT_USAGE); /* 2^64 */
    CHECK(parse_size("--block", "1KB", &v) == EXIT_USAGE);

    uint8_t d[MAX_DELIMITER_BYTES];
    size_t len = 0;
    CHECK(parse_delimiter("-t", "\\r\\n", d, &len) == 0 && len == 2 && d[0] == '\r' && d[1] == '\n');
    CHECK(parse_delimiter("-t", "\\x1f\\t\\\\", d, &len) == 0 && len == 3 && d[0] == 0x1f &&
          d[1] == '\t' && d[2] == '\\');
    CHECK(parse_delimiter("-t", "\\0", d, &len) == 0 && len == 1 && d[0] == 0);
    CHECK(parse_delimiter("-t", "\\012x", d, &len) == 0 && len == 2 && d[0] == '\n' && d[1] == 'x');
    CHECK(parse_delimiter("-t", "\\400", d, &len) == EXIT_USAGE);
    CHECK(parse_delimiter("-t", "\\x4", d, &len) == EXIT_USAGE);
    CHECK(parse_delimiter("-t", "\\q", d, &len) == EXIT_USAGE);
    CHECK(parse_delimiter("-t", "ab\\", d, &len) == EXIT_USAGE);
    CHECK(parse_delimiter("-t", "", d, &len) == EXIT_USAGE);
    char longest[2 * MAX_DELIMITER_BYTES + 2];
    memset(longest, 'x', MAX_DELIMITER_BYTES);
    longest[MAX_DELIMITER_BYTES] = '\0';
    CHECK(parse_delimiter("-t", longest, d, &len) == 0 && len == MAX_DELIMITER_BYTES);
    longest[MAX_DELIMITER_BYTES] = 'x';
    longest[MAX_DELIMITER_BYTES + 1] = '\0';
    CHECK(parse_delimiter("-t", longest, d, &len) == EXIT_USAGE);

    uint8_t b = 0;
    CHECK(parse_byte("--sep", ";", &b) == 0 && b == ';');
    CHECK(parse_byte("--sep", "\\t", &b) == 0 && b == '\t');
    CHECK(parse_byte("--sep", ";;", &b) == EXIT_USAGE);
}

static void test_option_table(void) {
    /* Every option has one entry, found by its id, in the table's order. */
    for (int id = OPT_PARTITIONS; id < OPT_END; ++id) {
        const OptionEntry *e = option_entry((OptionId)id);
        CHECK(e != NULL && (int)e->id == id);
    }
    CHECK(option_at(OPTION_TABLE_SIZE) == NULL);
    CHECK(option_at(-1) == NULL);
    for (int i = 0; i < OPTION_TABLE_SIZE; ++i) {
        const OptionEntry *e = option_at(i);
        CHECK(e != NULL && e->help[strlen(e->help) - 1] == '\n' && e->commands != 0);
        for (int j = i + 1; j < OPTION_TABLE_SIZE; ++j)
            CHECK(strcmp(e->long_name, option_at(j)->long_name) != 0 &&
                  (e->short_name == 0 || e->short_name != option_at(j)->short_name));
    }
}

static Planning planning(void) {
    Planning p;
    planning_init(&p);
    return p;
}

static void test_planning(void) {
    Planning p = planning();
    CHECK(p.kind == OPT_END && p.delimiter_len == 1 && p.delimiter[0] == '\n');
    CHECK(planning_apply(&p, OPT_PARTITIONS, "-n", "4") == 0 && p.amount == 4);
    CHECK(planning_apply(&p, OPT_TARGET_SIZE, "--target-size", "1K") == EXIT_USAGE);
    CHECK(planning_check(&p) == 0);

    p = planning();
    CHECK(planning_apply(&p, OPT_PARTITIONS, "-n", "0") == EXIT_USAGE);

    /* A CSV rule takes line ends: no delimiter of one's own, no sizes. */
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(planning_apply(&p, OPT_DELIMITER, "-t", ";") == 0);
    CHECK(planning_apply(&p, OPT_PARTITIONS, "-n", "2") == 0);
    CHECK(planning_check(&p) == EXIT_USAGE);
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(planning_apply(&p, OPT_CSV_RFC4180, "--csv-rfc4180", NULL) == EXIT_USAGE);

    /* Dialect options need --csv; --quote goes with either rule. */
    p = planning();
    CHECK(planning_apply(&p, OPT_SEP, "--sep", ";") == 0);
    CHECK(planning_check(&p) == EXIT_USAGE);
    CHECK(strcmp(planning_csv_typed(&p), "--sep") == 0);
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV_RFC4180, "--csv-rfc4180", NULL) == 0);
    CHECK(planning_apply(&p, OPT_QUOTE, "--quote", "'") == 0 && p.quote == '\'');
    CHECK(planning_check(&p) == 0);
    CHECK(planning_apply(&p, OPT_ESCAPE, "--escape", "\\\\") == 0);
    CHECK(planning_check(&p) == EXIT_USAGE);

    /* A dialect no reader can have. */
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(planning_apply(&p, OPT_SEP, "--sep", "\\n") == 0);
    CHECK(planning_check(&p) == EXIT_USAGE);
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(planning_apply(&p, OPT_SEP, "--sep", "\"") == 0);
    CHECK(planning_check(&p) == EXIT_USAGE);
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(planning_apply(&p, OPT_LINE_END, "--line-end", ";") == 0);
    CHECK(planning_apply(&p, OPT_COMMENT, "--comment", "#") == 0);
    CHECK(planning_apply(&p, OPT_NO_DOUBLEQUOTE, "--no-doublequote", NULL) == 0);
    CHECK(planning_check(&p) == 0);
    CHECK(p.dialect.line_end == ';' && p.dialect.comment == '#' && p.dialect.doublequote == 0);

    CHECK(planning_takes(OPT_INDEX_CACHE) && planning_takes(OPT_SEP) && !planning_takes(OPT_JOBS));
}

static void test_halt(void) {
    RunArgs a;
    memset(&a, 0, sizeof a);
    CHECK(parse_halt(&a, "--halt", "never") == 0 && a.halt_after == 0);
    CHECK(!halt_reached(&a, 100, 100));
    CHECK(parse_halt(&a, "--halt", "now,fail=2") == 0 && a.halt_now && !a.halt_on_success &&
          a.halt_after == 2);
    CHECK(!halt_reached(&a, 1, 9) && halt_reached(&a, 2, 0));
    CHECK(parse_halt(&a, "--halt", "soon,success=1") == 0 && !a.halt_now && a.halt_on_success);
    CHECK(!halt_reached(&a, 5, 0) && halt_reached(&a, 0, 1));
    CHECK(parse_halt(&a, "--halt", "soon,fail=0") == EXIT_USAGE);
    CHECK(parse_halt(&a, "--halt", "later,fail=1") == EXIT_USAGE);
    CHECK(parse_halt(&a, "--halt", "now,failed=1") == EXIT_USAGE);
}

static void test_header(void) {
    Planning p = planning();
    CHECK(header_end(BYTES("id,v\n1,a\n2,b\n"), &p, 1) == 5);
    CHECK(header_end(BYTES("id,v\n1,a\n2,b\n"), &p, 2) == 9);
    CHECK(header_end(BYTES("id,v\n1,a\n"), &p, 5) == 9);
    CHECK(header_end(BYTES("no line end"), &p, 1) == 11);
    CHECK(header_end(BYTES(""), &p, 1) == 0);
    CHECK(planning_apply(&p, OPT_DELIMITER, "-t", "\\r\\n") == 0);
    CHECK(header_end(BYTES("a\nb\r\nc\r\n"), &p, 1) == 5);

    /* --csv: the first record that holds a row, the blank and comment
     * lines before it going with it; a quoted line end does not end it. */
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(header_end(BYTES("\n\r\n\"id\nx\",v\n1,2\n"), &p, 1) == 12);
    CHECK(header_end(BYTES("\xEF\xBB\xBF\nid\n1\n"), &p, 1) == 7);
    CHECK(planning_apply(&p, OPT_COMMENT, "--comment", "#") == 0);
    CHECK(header_end(BYTES("# note\nid,v\n1,2\n"), &p, 1) == 12);
    CHECK(header_end(BYTES("# note\nid,v\n1,2\n"), &p, 2) == 16);

    /* --csv-rfc4180: quote parity. */
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV_RFC4180, "--csv-rfc4180", NULL) == 0);
    CHECK(header_end(BYTES("\"a\nb\",c\n1,2\n"), &p, 1) == 8);
}

static void test_record_end(void) {
    Planning p = planning();
    const uint8_t *text = (const uint8_t *)"ab\ncd\nef";
    CHECK(stream_record_end(&p, text, 8, 0, 1) == 3);
    CHECK(stream_record_end(&p, text, 8, 3, 0) == 6);
    CHECK(stream_record_end(&p, text, 8, 6, 0) == 0);
    CHECK(stream_record_end(&p, text, 8, 8, 0) == 0);
    /* A pattern that ends at or after `from` may start before it. */
    CHECK(planning_apply(&p, OPT_DELIMITER, "-t", "\\r\\n") == 0);
    CHECK(stream_record_end(&p, (const uint8_t *)"ab\r\ncd\r\n", 8, 3, 0) == 4);
    CHECK(stream_record_end(&p, (const uint8_t *)"ab\r\ncd\r\n", 8, 4, 0) == 8);

    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    const uint8_t *csv = (const uint8_t *)"a,\"x\ny\"\nb\n";
    CHECK(stream_record_end(&p, csv, 10, 0, 1) == 8);
    CHECK(stream_record_end(&p, csv, 10, 8, 0) == 10);

    p = planning();
    CHECK(planning_apply(&p, OPT_CSV_RFC4180, "--csv-rfc4180", NULL) == 0);
    /* Quote parity gives the last record end of a window past `from`: here
     * the window holds the whole text. The quoted line feed is none. */
    CHECK(stream_record_end(&p, csv, 10, 1, 1) == 10);
    CHECK(stream_record_end(&p, csv, 6, 1, 1) == 0);
}

static void test_block_cut(void) {
    Planning p = planning();
    CHECK(block_stretch(UINT64_C(32) << 20) == SEEK_STEP_BYTES);
    CHECK(block_stretch(1024) == 256);
    CHECK(block_first_look(&p, 1024, 1024) == 1024);

    /* Blocks of 4 bytes: cut after the first line end at or past byte 4. */
    const char text[] = "ab\ncde\nf\ng\n";
    Block f;
    memset(&f, 0, sizeof f);
    f.data = (uint8_t *)text;
    f.start = 10; /* not the stream's first block */
    uint64_t retry = block_first_look(&p, 4, 4);
    f.len = 3;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 0, 0) == 0); /* too short to look */
    f.len = 6;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 0, 0) == 0 && retry == 7); /* no end yet */
    f.len = 7;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 0, 0) == 7);
    /* At the stream's end the block takes what is left. */
    f.len = 5;
    retry = 4;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 0, 1) == 5);
    /* The first block holds the whole header, however long. */
    f.start = 0;
    f.len = sizeof text - 1;
    retry = 4;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 8, 0) == 9);
    /* Bytes held in pipes are never looked at: the end is found in memory. */
    f.start = 10;
    f.held = 3;
    f.data = (uint8_t *)text + 3; /* "cde\nf\n..." after 3 held bytes */
    f.len = 3 + 8;
    retry = 4;
    CHECK(block_cut(&p, &f, 4, 4, &retry, 0, 0) == 7);

    /* A CSV rule first waits for a step of bytes past the size. */
    p = planning();
    CHECK(planning_apply(&p, OPT_CSV, "--csv", NULL) == 0);
    CHECK(block_first_look(&p, 1024, 1024) == 1024 + 256);
    CHECK(block_first_look(&p, UINT64_C(1) << 30, UINT64_C(1) << 30) ==
          (UINT64_C(1) << 30) + SEEK_STEP_BYTES);
}

int main(void) {
    test_values();
    test_option_table();
    test_planning();
    test_halt();
    test_header();
    test_record_end();
    test_block_cut();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
