// Regular files opened without waiting (see nr_file.h).
#include "nr_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Keeps fd when it is a regular file (its status through st when given);
// else closes it.  fd or -1.
int keep_regular(int fd, struct stat *st)
{
    if (fd < 0)
        return -1;
    struct stat own;
    if (!st)
        st = &own;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads (write_it false) or writes up to n bytes, retrying short and
// interrupted transfers; the count moved.
size_t transfer(int fd, char *p, size_t n, bool write_it)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = write_it ? write(fd, p + done, n - done) : read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (size_t)r;
    }
    return done;
}

}  // namespace

int nr_file_open_read(const char *path, struct stat *st)
{
    if (!path || !*path)
        return -1;
    return keep_regular(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), st);
}

int nr_file_open_write(const char *path, int append)
{
    if (!path || !*path)
        return -1;
    // Emptied only once it is known to be a regular file.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = keep_regular(open(path, append ? flags | O_APPEND : flags, 0644), nullptr);
    if (fd >= 0 && !append && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *nr_file_append_stream(const char *path)
{
    const int fd = nr_file_open_write(path, 1);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

size_t nr_file_read_upto(int fd, void *buf, size_t n)
{
    return transfer(fd, (char *)buf, n, false);
}

int nr_file_write_all(int fd, const void *buf, size_t n)
{
    return transfer(fd, (char *)buf, n, true) == n ? 0 : -1;
}

char *nr_file_read_whole(const char *path, size_t min, size_t max, size_t *size_out)
{
    if (size_out)
        *size_out = 0;
    struct stat st;
    int fd = nr_file_open_read(path, &st);
    if (fd < 0)
        return nullptr;
    if (st.st_size < 0 || (unsigned long long)st.st_size < min ||
        (unsigned long long)st.st_size > max) {
        close(fd);
        return nullptr;
    }
    const size_t size = (size_t)st.st_size;
    char *buf = (char *)malloc(size + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    const size_t got = nr_file_read_upto(fd, buf, size);
    close(fd);
    if (got != size) {  // the file changed under us
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    if (size_out)
        *size_out = size;
    return buf;
}

int nr_file_not_regular(const char *path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}
