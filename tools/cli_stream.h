/* The pieces of the stream's feeder (cli_feed_stream.c), each in a file of
 * its own and each calling only those listed after it:
 *
 *   cli_stream_fill.c     reading the stream into blocks, cut at record ends
 *   cli_stream_splice.c   the direct splice of a block into its worker's pipe
 *   cli_stream_hold.c     the pipes that hold the bulk of a block
 *   cli_stream_buffers.c  the memory blocks are read into
 *   cli_stream_cut.c      where a block ends (pure)
 */
#ifndef VORLANE_CLI_STREAM_H
#define VORLANE_CLI_STREAM_H

#include "cli_worker.h"

#include <sys/types.h>

/* Reads take at most this much, so that the blocks cut and the workers fed
 * keep pace with a stream that never pauses. */
#define READ_STEP_BYTES (UINT64_C(1) << 20)
/* Past a block's size, the stream is read this much at a time to find the
 * record end that closes the block: records are short next to it. */
#define SEEK_STEP_BYTES (UINT64_C(64) << 10)
/* The last stretch of a spliced or held block is read, to find the record
 * end after its size: the stretch is this much of the block, at most.
 * Records are short next to it; a longer one is read to its end all the
 * same. */
#define MIN_STRETCH_BYTES 256
/* Reads that a loop turn may take: past this, the workers' pipes get a
 * turn. */
#define READS_PER_TURN 16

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

/* ---- Where a block ends (cli_stream_cut.c) -------------------------------- */

/* One past the first record end at or after `from` in data[0..len), a
 * block that starts at a record start (`at_stream_start`: at the stream's
 * start, where a CSV byte-order mark is no part of the first field); 0 when
 * the bytes end first. */
uint64_t stream_record_end(const Planning *p, const uint8_t *data, uint64_t len, uint64_t from,
                           int at_stream_start);

/* The length of a filling block whose size is `cut_at` at which the first
 * search for its end is worth making. The byte searches go on from where
 * they stopped; a CSV rule reads the block from its start each time (the
 * state at its end depends on every byte), so it first waits for a step of
 * bytes past the block's size. */
uint64_t block_first_look(const Planning *p, uint64_t block_bytes, uint64_t cut_at);

/* Where the filling block `f` (its first `held` bytes in pipes, the rest
 * at `data`) is cut: one past the record end that closes it, once its
 * length reaches `*retry_at`; `*retry_at` moves on when none is found yet.
 * The first block holds the whole header (`header_len`), however long. At
 * the stream's end (`at_end`) the block takes what is left. 0: not yet. */
uint64_t block_cut(const Planning *p, const Block *f, uint64_t block_bytes, uint64_t cut_at,
                   uint64_t *retry_at, uint64_t header_len, int at_end);

/* The last stretch of a block of `block_bytes` that is read rather than
 * spliced or held. */
uint64_t block_stretch(uint64_t block_bytes);

/* ---- Memory for blocks (cli_stream_buffers.c) ----------------------------- */

/* Buffers of `cap` bytes kept for the next blocks, so that the system does
 * not hand out and zero fresh pages for every block. */
typedef struct {
    uint8_t *spares[4];
    int count;
    uint64_t cap;
} Buffers;

/* A buffer of `cap` bytes kept out of the workers' forks, or NULL. */
uint8_t *buffer_map(uint64_t cap);
/* A buffer of the usual capacity, a spare one when there is. */
uint8_t *buffer_take(Buffers *b);
/* Keeps a buffer of the usual capacity for the next block; a grown one (it
 * held a long record) goes back to the system. */
void buffer_give(Buffers *b, uint8_t *data, uint64_t cap);
/* Doubles a buffer; NULL (it stays as it was) when memory is short. */
uint8_t *buffer_grow(uint8_t *data, uint64_t cap, uint64_t grown);
void buffers_free(Buffers *b);

/* ---- Blocks held in pipes (cli_stream_hold.c) ----------------------------- */

typedef struct {
    Holder *holders; /* all of them, `limit` */
    uint64_t limit;
    Holder *idle;    /* open and empty */
    Holder *shut;    /* closed, to be opened when needed */
    int refused;     /* the system gave no more: no more are opened */
} HolderPool;

/* Sets aside descriptors for the pipes that hold blocks, out of the
 * `descriptors` a run may open, and returns what is left to the workers.
 * Holds nothing (pool->limit 0) when the descriptors are few or memory is
 * short. */
uint64_t hold_reserve(HolderPool *pool, uint64_t descriptors);

/* Moves bytes of stream `fd` into the pipes of the filling block `f`, up
 * to `upto` bytes of block; bytes of it already in memory go into its
 * first pipe. Returns 1 when it took bytes, 0 when the stream has none now,
 * -1 when no pipe is free (the block goes on in memory), -2 at the
 * stream's end and -3 after a failed read (errno set). */
int hold_take(HolderPool *pool, Block *f, int fd, uint64_t upto);

/* Feeds the next held bytes of a block (the list from *held, which moves
 * on as pipes empty) into `out_fd`: splice()'s result. */
ssize_t hold_feed(HolderPool *pool, Holder **held, int out_fd);

/* Gives a block's pipes back: empty ones for the next blocks, the others
 * (a worker stopped reading) closed with what they hold. */
void hold_release(HolderPool *pool, Holder *first);

/* Closes every pipe that holds blocks. */
void hold_close(HolderPool *pool);

/* ---- Splicing straight into a worker's pipe (cli_stream_splice.c) --------- */

/* The block being spliced from the stream's pipe into its worker's. */
typedef struct {
    Worker *worker;    /* NULL: none */
    uint64_t left;     /* bytes still to splice into it */
    uint64_t at;       /* the stream offset the next spliced byte has */
    uint64_t from;     /* where its block started */
    int waits;         /* its pipe is full: the loop waits for room in it */
    double since;      /* when splicing into it started, monotonic */
    uint64_t spliced;
} Direct;

typedef enum {
    DIRECT_PAUSED,     /* done for this turn: its part is in, ours is empty, or it waits */
    DIRECT_SLOW,       /* its worker takes its bytes slowly: the rest goes through memory */
    DIRECT_GONE,       /* its worker stopped reading (its pipe is closed) */
    DIRECT_STREAM_END, /* the stream ended: so does the block */
    DIRECT_FAILED      /* reading the stream failed (errno set) */
} DirectResult;

/* Moves stream bytes straight into the direct worker's pipe, as much as
 * both pipes allow now, adding them to *moved. When its pipe is full while
 * ours holds bytes, a fast worker is waited for (d->waits); a slow one (a
 * job that works on its bytes) is DIRECT_SLOW. */
DirectResult direct_splice(Direct *d, int stream_fd, uint64_t *moved);

/* ---- The stream (cli_stream_fill.c) ---------------------------------------- */

/* What the stream's feeder keeps of each worker: its block (the header
 * first, then the block's held bytes, then those in memory). */
typedef struct {
    uint64_t pos[2], end[2];
    int segment; /* 2: all of its block is in its pipe */
    /* The block in memory whose bytes segment 1 feeds (offsets in the
     * stream from `block_start`); NULL once all of it is in the pipe, when
     * it goes back to the stream's spares. */
    uint8_t *block;
    uint64_t block_cap;
    uint64_t block_start;
    /* The block in memory is only the first part of the worker's block: the
     * rest comes straight from the stream's pipe (cli_stream_splice.c). */
    int block_goes_on;
    /* The front of its block held in pipes, fed before the bytes in
     * memory, which start at stream offset `held_end`. */
    Holder *held;
    uint64_t held_end;
} StreamSlot;

/* Standard input read as a stream: the block being filled, the block cut
 * and waiting for a worker, and the header every block after the first
 * gets in front. At most JOBS + 2 blocks are in memory: one per worker
 * being fed, the waiting one and the filling one. */
typedef struct {
    const RunArgs *args;
    const Planning *planning;
    int fd;
    int at_end;       /* the stream ended, or failed: nothing more is read */
    int failed;       /* we failed (memory): complained, the run fails */
    int read_error;   /* errno of a failed read, 0 when none (complained) */
    uint64_t block_bytes;
    Block filling;
    uint64_t cut_at;   /* the filling block's size: block_bytes, or the rest of a spliced one */
    uint64_t retry_at; /* the filling block's length at which to look again for its end */
    Block ready;
    int ready_goes_to_direct; /* the ready block ends the direct worker's block */
    uint64_t next_index;
    uint64_t blocks_fed;
    uint64_t bytes_fed;
    /* --header: the stream's first records, known once read. */
    int header_wanted;
    int header_known;
    uint8_t *header;
    uint64_t header_len;
    Buffers buffers;
    int next_rr; /* --round-robin: the worker looked at first for the next block */
    /* --round-robin on a pipe, records by delimiter: the bulk of a block goes
     * from the stream's pipe into its worker's by splice(), never copied
     * here; only its last stretch is read, to find the record end. */
    int may_splice;
    Direct direct;
    /* The last spliced block went to a slow worker: the stream is read
     * ahead into memory again, as a job that works on its bytes needs. */
    int workers_slow;
    /* Records by delimiter, on a pipe: the bulk of each block that waits
     * is held in pipes of the stream's own. */
    int may_hold;
    HolderPool pool;
    StreamSlot *slots;
} Stream;

/* Whether the stream should be read now. */
int stream_wants_input(const Stream *s, const FeedView *v);

/* Whether the next block may go to an idle worker by splicing: the bytes
 * held for it so far leave room for a stretch to splice before its size. */
int stream_may_splice_next(const Stream *s);

/* Reads what the stream has now (or splices it into the direct worker),
 * cutting blocks as their ends arrive. A read error ends the stream: what
 * was read still runs (s->read_error). */
void stream_read(Stream *s, const FeedView *v);

/* Cuts the filling block when its end has arrived (or the stream ended),
 * leaving the bytes after the cut as the start of the next: s->ready. */
void stream_try_cut(Stream *s);

/* The rest of the direct worker's block is read into memory from here on,
 * up to its record end past the block's size. */
void stream_read_the_rest(Stream *s);

#endif /* VORLANE_CLI_STREAM_H */
