// NARV Depth's own text log: one line per call, "YYYY-MM-DD hh:mm:ss NARV
// Depth: message", appended to $NARV_DEPTH_LOG (when set and not empty), else
// to "$HOME/Library/Logs/NARV Depth.log"; to the standard error stream when
// neither can be opened. Lines are kept whole across threads; no size limit.
#ifndef DQ_LOG_H
#define DQ_LOG_H

#if defined(__GNUC__)
#define DQ_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define DQ_PRINTF(a, b)
#endif

void dq_log(const char *fmt, ...) DQ_PRINTF(1, 2);

// The monotonic clock in milliseconds.
double dq_now_ms(void);

#endif
