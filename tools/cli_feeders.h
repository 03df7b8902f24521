/* The feeders of `vorlane run`, one for each kind of input, each in a file
 * of its own behind the one interface of cli_worker.h. Only the command
 * (cli_run.c) names them: it makes the one its input needs. */
#ifndef VORLANE_CLI_FEEDERS_H
#define VORLANE_CLI_FEEDERS_H

#include "cli_worker.h"

struct Input;
/* A plain file's partitions, spliced from the page cache (cli_feed_file.c),
 * or a compressed file's, decoded by a process of each worker's own
 * (cli_feed_compressed.c; its decoders get back the mask in `signals`,
 * filled in before the first worker starts): `in` is opened, mapped and
 * planned into `count` partitions. Return 0, or an exit status after
 * complaining. */
int feed_file(Feeder *f, struct Input *in, const RunArgs *a, uint64_t count);
int feed_compressed(Feeder *f, struct Input *in, const RunArgs *a, uint64_t count,
                    const SignalState *signals);
/* Standard input as a stream, cut into blocks (cli_feed_stream.c): a
 * terminal is refused (a usage error). Returns 0, or an exit status after
 * complaining. */
int feed_stream(Feeder *f, const RunArgs *a);

#endif /* VORLANE_CLI_FEEDERS_H */
