/*
 * Builds each log line from a time stamp, the formatted message and a newline, under one mutex so
 * that lines from several threads don't mix; a log file is opened and closed within the call.
 */
#include "dq_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "nr_file.h"

static pthread_mutex_t gLogLock = PTHREAD_MUTEX_INITIALIZER;

static FILE *open_log()
{
    const char *env = getenv("NARV_DEPTH_LOG");
    if (env && *env) {
        if (FILE *f = nr_file_append_stream(env))
            return f;
    }
    const char *home = getenv("HOME");
    if (home && *home) {
        char path[2048];
        // snprintf returns the full length needed, so 2048 or more means a truncated path, which
        // is skipped in favour of stderr.
        int n = snprintf(path, sizeof path, "%s/Library/Logs/NARV Depth.log", home);
        if (n > 0 && (size_t)n < sizeof path) {
            if (FILE *f = nr_file_append_stream(path))
                return f;
        }
    }
    // Shared stream: dq_log flushes it instead of closing it.
    return stderr;
}

void dq_log(const char *fmt, ...)
{
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The file is opened before the lock is taken: no render waits on
    // another's open.
    FILE *f = open_log();
    pthread_mutex_lock(&gLogLock);
    fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d NARV Depth: ", lt.tm_year + 1900, lt.tm_mon + 1,
            lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    if (f != stderr)
        fclose(f);
    else
        fflush(f);
    pthread_mutex_unlock(&gLogLock);
}

double dq_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500,000,000 ns give 2500.0.
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
