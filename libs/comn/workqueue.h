// The common library's work queue: a pool of worker threads that runs posted jobs in order of
// posting. The secure pipe runs its exchanges on it, so a job may block for the length of one
// exchange; stop waits for running jobs and drops jobs not yet started (their cancel function
// runs instead, so every posted job ends exactly once either way).
#pragma once
#include <cstdint>

#include "common/status.h"

struct QvWorkQueue;  // opaque
using QVWQHANDLE = QvWorkQueue*;

constexpr int32_t QVWQ_OPT_THREADS = 0;  // number of worker threads (1..64), before start

// Makes a stopped queue with one worker thread. *queue is null on failure.
KstStatus qvWQ_Create(QVWQHANDLE* queue);
// Option QVWQ_OPT_THREADS: value = thread count; size unused (0). Fails once started.
KstStatus qvWQ_SetOption(QVWQHANDLE queue, int32_t option, intptr_t value, int32_t size);
// Starts the worker threads. Starting a running queue fails.
KstStatus qvWQ_Start(QVWQHANDLE queue);
// Stops: no new jobs are accepted, waiting jobs are cancelled, running jobs are waited for.
// Must not be called from one of the queue's own jobs. Stopping a stopped queue succeeds.
KstStatus qvWQ_Stop(QVWQHANDLE queue);
// Stops (if running) and frees. A null queue is accepted.
KstStatus qvWQ_Release(QVWQHANDLE queue);

// Posts a job. run(context) runs on a worker thread; when the job is dropped by qvWQ_Stop,
// cancel(context) runs instead on the stopping thread (cancel may be null). Fails when the
// queue is not running; then neither function runs.
using QvWorkFn = void (*)(void* context);
KstStatus qvWQ_Post(QVWQHANDLE queue, QvWorkFn run, QvWorkFn cancel, void* context);

// A hook that qvWQ_Stop calls (on the stopping thread, after it stopped taking jobs and before
// it waits for the running ones), so a long job can be told to end. Removing a hook waits for
// a call of it that is running. The hook must not call the queue.
KstStatus qvWQ_AddStopHook(QVWQHANDLE queue, QvWorkFn hook, void* context);
KstStatus qvWQ_RemoveStopHook(QVWQHANDLE queue, QvWorkFn hook, void* context);
