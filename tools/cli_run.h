/* What the files of `vorlane run` share: the state of a run and the calls
 * each file makes into the others. Every file includes it after defining
 * _GNU_SOURCE. */
#ifndef VORLANE_CLI_RUN_H
#define VORLANE_CLI_RUN_H

#include "cli.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

/* ---- Worker output (cli_spill.c) ----------------------------------------- */

/* An unlinked temporary file in $TMPDIR (default /tmp), open for reading
 * and writing, close-on-exec. Returns the descriptor, or -1 with errno. */
int spill_open(void);

/* Copies the whole of a spill file to `out_fd`. Returns 0 or an errno. */
int spill_emit(int fd, int out_fd);

/* The same, with `tag` (NUL-terminated) before every line; a last line
 * without a line end gets one. Returns 0 or an errno. */
int spill_emit_tagged(int fd, int out_fd, const char *tag);

/* The folder spill files go to, for messages. */
const char *spill_where(void);

/* ---- The progress line (cli_progress.c) ---------------------------------- */

typedef struct {
    int active; /* asked for, and standard error is a terminal */
    int shared; /* standard output goes to that terminal too */
    int shown;  /* a line is on the screen now */
    int open_ended; /* a stream: no total, so no ETA */
    uint64_t partitions;
    uint64_t bytes;
    double started;
    double last_draw;
} Progress;

void progress_start(Progress *p, int wanted, uint64_t partitions, uint64_t bytes);
/* Redraws at most five times a second, and always when `final`. */
void progress_draw(Progress *p, uint64_t done, uint64_t bytes_done, int final);
/* Takes the line off the screen before output goes to the same terminal;
 * the next draw puts it back. */
void progress_clear(Progress *p);

/* ---- The state of a run -------------------------------------------------- */

/* GNU parallel's cap on the count of failed workers in the exit status. */
#define MAX_FAILED_STATUS 101
#define EXIT_OWN_FAILURE 255
/* Largest pipe buffer asked for: fewer wake-ups per partition. */
#define PIPE_BUFFER_BYTES (1 << 20)

/* The command line of `vorlane run`. */
typedef struct {
    Planning planning;
    uint64_t jobs;
    int has_jobs;
    int keep_order;
    int tag;
    int header;
    uint64_t header_records; /* how many records --header puts first */
    const char *header_lines_typed;
    const char *no_header_typed;
    int no_stdin;
    int progress;
    const char *joblog;
    /* --halt: after `halt_after` failures (or successes, with
     * `halt_on_success`) start nothing more, and with `halt_now` stop what
     * runs. 0: never. */
    uint64_t halt_after;
    int halt_on_success;
    int halt_now;
    const char *file; /* "-": standard input, read as a stream */
    int stream;
    uint64_t block_bytes; /* with a stream: the size blocks are cut at */
    const char *block_typed;
    int round_robin;
    char **command; /* NULL-terminated */
} RunArgs;

/* One running worker. A worker's input is up to two segments of the file:
 * the header record (with --header, for every partition but the first)
 * and its partition. */
typedef struct {
    pid_t pid; /* 0: the slot is free */
    /* The process decoding its compressed partition into its pipe; 0 when
     * there is none or it has been waited for. */
    pid_t decoder;
    uint64_t index;
    int in_fd;  /* write end of its input pipe; -1 once fed or given up */
    int out_fd; /* its spill file */
    uint64_t pos[2], end[2];
    int segment;
    uint64_t body_start;
    struct timespec started; /* wall clock, for --joblog */
    double started_at;       /* monotonic */
    uint64_t fed;            /* bytes put into its pipe so far */
    /* How long its pipe is left to drain (let_pipe_drain; 0 before the
     * first wait), and when the current wait began (0: none). */
    double drain_wait;
    double drain_since;
    /* With a stream, the block in memory whose bytes segment 1 feeds
     * (offsets in the stream from `block_start`); NULL once all of it is in
     * the pipe, when it goes back to the stream's spares. */
    uint8_t *block;
    uint64_t block_cap;
    uint64_t block_start;
    /* The block in memory is only the first part of the worker's block: the
     * rest comes straight from the stream's pipe (cli_stream.c). */
    int block_goes_on;
    /* The front of its block held in pipes (cli_stream_hold.c), fed before
     * the bytes in memory, which start at stream offset `held_end`. */
    struct Holder *held;
    uint64_t held_end;
} Worker;

/* A pipe holding a stretch of a block: bytes moved in from the stream and
 * on to the block's worker by splice(), never copied (cli_stream_hold.c). */
typedef struct Holder {
    int rd, wr;    /* -1 when closed */
    uint64_t len;  /* bytes in it */
    int full;      /* it takes no more: the next stretch goes to another */
    struct Holder *next;
} Holder;

/* A block of a stream, cut (or still filling) at a record end, with its
 * place in the stream: its first `held` bytes in pipes (a list from
 * `held_first`), the rest in memory at `data`. `data` is NULL for none. */
typedef struct {
    uint8_t *data;
    uint64_t len; /* all its bytes: held, then in memory */
    uint64_t cap; /* of `data` */
    uint64_t start; /* offset in the stream */
    uint64_t held;
    Holder *held_first, *held_last;
} Block;

/* Standard input read as a stream: the block being filled, the block cut
 * and waiting for a worker, and the header every block after the first
 * gets in front. At most JOBS + 2 blocks are in memory: one per worker
 * being fed, the waiting one and the filling one. */
typedef struct {
    int fd;
    int at_end;     /* the stream ended, or failed: nothing more is read */
    int read_error; /* errno of a failed read, 0 when none */
    uint64_t block_bytes;
    Block filling;
    uint64_t retry_at; /* the filling block's length at which to look again for its end */
    Block ready;
    uint64_t next_index;
    uint64_t blocks_fed;
    uint64_t bytes_fed;
    /* --header: the stream's first records, known once read. */
    int header_wanted;
    int header_known;
    uint8_t *header;
    uint64_t header_len;
    /* Buffers of `block` capacity kept for the next blocks, so that the
     * system does not hand out and zero fresh pages for every block. */
    uint8_t *spares[4];
    int spare_count;
    uint64_t spare_cap;
    int next_rr; /* --round-robin: the worker looked at first for the next block */
    /* --round-robin on a pipe, records by delimiter: the bulk of a block goes
     * from the stream's pipe into its worker's by splice(), never copied
     * here; only its last stretch is read, to find the record end. */
    int may_splice;
    Worker *direct;       /* the worker whose block is being spliced or read to its end */
    uint64_t direct_left; /* bytes still to splice into it */
    uint64_t direct_at;   /* the stream offset the next spliced byte has */
    uint64_t direct_from; /* where its block started */
    uint64_t cut_at;      /* the filling block's size: block_bytes, or the rest of a spliced one */
    int ready_goes_to_direct; /* the ready block ends the direct worker's block */
    int direct_waits;     /* its pipe is full: the loop waits for room in it */
    double direct_since;  /* when splicing into it started, monotonic */
    uint64_t direct_spliced;
    /* The last spliced block went to a slow worker: the stream is read
     * ahead into memory again, as a job that works on its bytes needs. */
    int workers_slow;
    /* Records by delimiter, on a pipe: the bulk of each block that waits
     * is held in pipes of the stream's own (cli_stream_hold.c). */
    int may_hold;
    Holder *holders;      /* all of them, `hold_limit` */
    uint64_t hold_limit;
    Holder *idle_holders; /* open and empty */
    Holder *shut_holders; /* closed, to be opened when needed */
    int hold_refused;     /* the system gave no more: no more are opened */
} Stream;

/* One run: the plan, the worker slots, what the workers get back of the
 * state we started in, and how the run is going. */
typedef struct {
    const RunArgs *args;
    Input *in;       /* NULL with a stream */
    Stream *stream;  /* NULL with a file */
    const char *unit; /* what a worker gets, for messages: "partition" or "block" */
    uint64_t count;
    uint64_t header_end; /* 0: no header to prepend */
    Worker *workers;
    uint64_t slots;
    uint64_t running;
    uint64_t next_start;
    /* -k: outputs of ended workers wait here until their turn. */
    int *pending;
    uint64_t lookahead;
    uint64_t next_emit;
    /* Spawning, and what the workers get back of the state we started in. */
    char **envp;
    char env_index[48], env_start[48], env_end[48];
    pid_t self;
    struct rlimit start_files; /* RLIMIT_NOFILE before we raised it */
    int files_raised;
    sigset_t start_mask;
    sigset_t ignored_at_start; /* among the signals we touch */
    int devnull;
    int signal_fd;
    int joblog_fd; /* -1: no --joblog */
    int feed_by_write; /* splice is not available for this file */
    /* Outcome. */
    uint64_t failed;
    int stop_signal;    /* a terminating signal arrived and was passed on */
    uint64_t succeeded;
    int halted;         /* --halt was reached: nothing more starts */
    int halted_now;     /* ... and the running workers were asked to end */
    int stdout_gone;    /* the reader of our output went away */
    int watch_stdout;   /* standard output can tell us its reader has gone */
    int spawn_error;    /* errno of a COMMAND that cannot be started */
    int own_failure;    /* we failed while workers ran */
    int input_failed;   /* reading the stream failed: what was read still ran */
    /* Stopping: when it began, and how far the workers have been pushed. */
    double stop_began;
    int escalation;
    /* Progress. */
    Progress progress;
    uint64_t done;
    uint64_t done_bytes;
} Run;

/* ---- The run and its schedule (cli_run.c) -------------------------------- */

/* The monotonic clock, in seconds. */
double now_seconds(void);

/* Whether the run is ending: a signal, a reader gone, our own failure or a
 * halt `now`. Nothing more is started then. */
int stopping(const Run *r);

/* Our own failure while workers run: no new workers, the running ones are
 * asked to end. */
void fail_run(Run *r);

/* Collects every worker that has ended, without waiting. */
void reap(Run *r);

/* ---- The command line (cli_run_args.c) ----------------------------------- */

/* Parses and checks the whole command line. Returns 0, -1 after --help or
 * --version, or an exit status after complaining. */
int parse_run_args(int argc, char **argv, RunArgs *a);

/* ---- --halt (cli_halt.c) ------------------------------------------------- */

/* Parses the value of --halt into `a`. Returns 0 or EXIT_USAGE. */
int parse_halt(RunArgs *a, const char *typed, const char *value);

/* Once a partition's end is counted: halts the run when --halt's count is
 * met. */
void check_halt(Run *r);

/* ---- Starting workers (cli_spawn.c) -------------------------------------- */

/* The workers' environment: ours with their VORLANE_ variables in front,
 * the three per-worker ones pointing at `r`. NULL when out of memory or
 * the working folder is unknown. The array and envp[0] are freed apart. */
char **worker_environment(Run *r, const char *file);

/* Starts the next partition in `w`. Returns 0, or -1 after complaining
 * (the run has failed, or COMMAND cannot be started). */
int start_worker(Run *r, Worker *w);

/* ---- Decoding a compressed partition (cli_decode.c) ----------------------- */

/* Starts the process that decodes partition `index` of a compressed input
 * into `pipe_write`, the input of worker `worker`; it stops that worker if
 * the data is damaged. Returns its pid, or -1 with errno set. */
pid_t start_decoder(const Run *r, uint64_t index, int pipe_write, pid_t worker);

/* ---- Feeding workers (cli_feed.c) ---------------------------------------- */

/* Moves as much of a worker's input into its pipe as fits now. */
void feed(Run *r, Worker *w);

/* Closes every input pipe still open: the workers see their input end. */
void stop_feeding(Run *r);
/* When a worker reads its input slowly enough (well below a gigabyte a
 * second, after its first 10 ms) and its pipe is still more than half
 * full, the loop leaves the pipe to drain before feeding it again: returns
 * for how many seconds, or 0 to feed it whenever it makes room. The wait
 * starts at 2 ms and follows the reader: halved each time the pipe ran
 * dry during it, doubled (up to 2 ms) when the pipe was still more than
 * half full after it. */
double let_pipe_drain(Worker *w, double now);

/* ---- Standard input as a stream (cli_stream.c) ---------------------------- */

/* Takes standard input as the stream of `r`: a terminal is refused (a usage
 * error). Returns 0 or an exit status after complaining. */
int stream_open(Run *r, Stream *s);

void stream_close(Stream *s);

/* Whether the loop should wait for the stream to be readable. */
int stream_wants_input(const Run *r);

/* Reads what the stream has now, cutting blocks as their ends arrive. A
 * read error ends the stream: what was read still runs, and the run ends
 * with 255. */
void stream_read(Run *r);
/* The pipe a spliced block waits for room in, or -1. */
int stream_waits_for(const Run *r);

/* Whether a cut block waits for a worker. */
int stream_has_block(const Run *r);

/* Whether every byte of the stream has gone into blocks handed out. */
int stream_done(const Run *r);

/* Hands the waiting block to `w` (a new worker, or an idle one with
 * --round-robin): its header and bytes are fed next. */
void stream_give_block(Run *r, Worker *w);

/* A worker's block is all in its pipe, or the worker is gone: its memory
 * goes back to the stream. */
void stream_release_block(Run *r, Worker *w);

/* With --round-robin: gives waiting blocks to workers whose last block is
 * all in their pipe, and closes those pipes once no block will come. */
void stream_dispatch(Run *r);

/* ---- Blocks held in pipes (cli_stream_hold.c) ----------------------------- */

/* Sets aside descriptors for the pipes that hold blocks, out of the
 * `descriptors` a run may open, and returns what is left to the workers.
 * Holds nothing when the descriptors are few or memory is short. */
uint64_t stream_reserve_holders(Stream *s, uint64_t descriptors);

/* Moves stream bytes into the pipes of the filling block, up to `upto`
 * bytes of block; bytes of it already in memory go into its first pipe.
 * Returns 1 when it took bytes, 0 when the stream has none now, -1 when no
 * pipe is free (the block goes on in memory), -2 at the stream's end and
 * -3 after a failed read (errno set). */
int stream_hold(Stream *s, uint64_t upto);

/* Feeds the next held bytes of `w`'s block into its pipe: splice()'s
 * result. */
ssize_t stream_feed_held(Stream *s, Worker *w);

/* Gives a block's pipes back: empty ones for the next blocks, the others
 * (a worker stopped reading) closed with what they hold. */
void stream_release_holders(Stream *s, Holder *first);

/* Closes every pipe that holds blocks. */
void stream_close_holders(Stream *s);

/* One past the first record end at or after `from` in data[0..len), a
 * block that starts at a record start (`at_stream_start`: at the stream's
 * start, where a CSV byte-order mark is no part of the first field); 0 when
 * the bytes end first. (cli_stream_cut.c) */
uint64_t stream_record_end(const Planning *p, const uint8_t *data, uint64_t len, uint64_t from,
                           int at_stream_start);

/* ---- Signals (cli_signals.c) --------------------------------------------- */

/* Blocks the signals the loop takes and returns a descriptor that reads
 * them, or -1 with errno. Notes which were ignored when we started and the
 * mask we started with, for the workers. */
int open_signal_fd(Run *r);

/* Answers what the signal descriptor holds: ended workers, job control,
 * signals to pass on. */
void handle_signals(Run *r);

/* Sends `sig` to the process group of every running worker. */
void signal_workers(Run *r, int sig);

/* In a worker, between fork and exec (async-signal-safe): the handling of
 * every signal we changed and the mask back as we were started with them.
 * Returns 0 or an errno. */
int restore_worker_signals(const Run *r);

/* ---- Printing the workers' output (cli_print.c) -------------------------- */

/* Prints the output of partition `index` (its spill file `fd`), then
 * closes it. */
void print_output(Run *r, int fd, uint64_t index);

/* With -k, prints every waiting output whose turn has come. */
void print_in_order(Run *r);

/* The reader of our standard output went away: feeding stops and the
 * workers are asked to end. */
void reader_gone(Run *r);

/* ---- What the user is told (cli_report.c) -------------------------------- */

/* One line for a partition that failed, as it ends. */
void report_failure(const Run *r, const Worker *w, int status);

/* One line at the end of the run for what the exit status counts. */
void report_summary(const Run *r);

/* ---- --joblog (cli_joblog.c) --------------------------------------------- */

/* Creates the job log with its header line. Returns 0 or an exit status
 * after complaining. */
int joblog_open(Run *r);

/* One line for a worker that ended. */
void log_job(Run *r, const Worker *w, int status);

/* Closes the job log; a failure lost lines and fails the run. */
void joblog_close(Run *r);

#endif /* VORLANE_CLI_RUN_H */
