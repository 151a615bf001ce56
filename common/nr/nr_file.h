/* Files a render reads or writes by name (user files, caches, logs): only
 * regular files, opened without ever waiting.  A FIFO, a device or a folder
 * under the name is refused at once, so nothing a user plants there can hold
 * a render.  Usable from C and C++.
 */
#ifndef NR_FILE_H
#define NR_FILE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a regular file for reading without blocking; its status is stored
 * through st when given.  The descriptor, or -1 when path is NULL or empty,
 * cannot be opened or names no regular file. */
int nr_file_open_read(const char *path, struct stat *st);

/* Opens a regular file for writing without blocking, made (0644) when it is
 * missing.  append != 0: every write goes to the end; else the file is
 * emptied.  The descriptor, or -1 as nr_file_open_read. */
int nr_file_open_write(const char *path, int append);

/* nr_file_open_write(path, 1) as a stdio stream ("a"): a log's file, or
 * NULL. */
FILE *nr_file_append_stream(const char *path);

/* Reads from fd until n bytes, the end of the file or an error; the count
 * read (n only when all of it was read). */
size_t nr_file_read_upto(int fd, void *buf, size_t n);

/* Writes all n bytes to fd; 0, or -1 when the writes stop short. */
int nr_file_write_all(int fd, const void *buf, size_t n);

/* Reads a regular file whole when its size lies in min..max bytes: a new
 * zero-terminated buffer (free() it) with the size through size_out, or NULL
 * (size 0) when the file cannot be read, its size is out of bounds or it
 * changed while being read. */
char *nr_file_read_whole(const char *path, size_t min, size_t max, size_t *size_out);

/* 1 when path names something that is there but no regular file (a FIFO, a
 * device, a folder), else 0.  Nothing is opened. */
int nr_file_not_regular(const char *path);

#ifdef __cplusplus
}
#endif

#endif
