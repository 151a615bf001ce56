// Monotonic clock and the per-render diagnostics log.
#include "nr.h"
#include "nr_hooks.h"
#include "nr_file.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace {

const int kAlwaysLogged = 30;      // the first renders are all logged
const long long kEvery = 60;       // then one line in sixty
const size_t kPathCompare = 31;    // characters of the path name compared
const size_t kFolderMax = 899;     // longest folder text
const off_t kRotateBytes = 2097152;

pthread_mutex_t gDiagLock = PTHREAD_MUTEX_INITIALIZER;
long long gRenders = 0;
char gLastPath[32] = "";

// Opens the product's log for appending, or nullptr (switched off, no folder,
// a folder or path too long to be named whole, or the file will not open).
FILE *open_log(const char *product)
{
    const char *sw = getenv("NARV_DIAG");
    if (sw && sw[0] == '0')
        return nullptr;

    char folder[kFolderMax + 1];
    int n;
    const char *dir = getenv("NARV_DIAG_DIR");
    if (dir && dir[0]) {
        n = snprintf(folder, sizeof folder, "%s", dir);
    } else {
        const char *home = getenv("HOME");
        if (!home || !home[0])
            return nullptr;
        n = snprintf(folder, sizeof folder, "%s/Library/Logs", home);
    }
    // A cut folder text would name some other folder: drop the line instead.
    if (n < 0 || static_cast<size_t>(n) > kFolderMax)
        return nullptr;

    char path[1024];
    n = snprintf(path, sizeof path, "%s/NARV %s.log", folder, product);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return nullptr;

    struct stat st;
    if (stat(path, &st) == 0 && st.st_size > kRotateBytes) {
        char old[sizeof path + 4];
        snprintf(old, sizeof old, "%s.old", path);
        // When the log cannot be moved aside (say a folder of the ".old" name
        // is in the way) the line is dropped: the log never grows past the
        // limit.
        if (rename(path, old) != 0)
            return nullptr;
    }
    // A FIFO or device planted under the log's name must not hold the render
    // that writes a line: only a regular file is opened, without waiting.
    return nr_file_append_stream(path);
}

// Writes the note with every control character turned into a space, so a
// multi-line message stays on its own line.
void put_note(FILE *f, const char *note)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(note); *p; ++p)
        fputc((*p < 0x20 || *p == 0x7f) ? ' ' : *p, f);
}

}  // namespace

extern "C" double nr_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

extern "C" void nr_diag_render(const char *product, const char *version, const char *path, int w,
                               int h, const char *note, double cpu_ms, double gpu_ms)
{
    if (!product)
        product = "";
    if (!version)
        version = "";
    if (!path)
        path = "";

    pthread_mutex_lock(&gDiagLock);
    long long n = ++gRenders;
    bool changed = strncmp(path, gLastPath, kPathCompare) != 0;
    bool has_note = note && note[0];
    if (n > kAlwaysLogged && !changed && !has_note && n % kEvery != 0) {
        pthread_mutex_unlock(&gDiagLock);
        return;
    }
    snprintf(gLastPath, sizeof gLastPath, "%s", path);

    FILE *f = open_log(product);
    if (!f) {
        pthread_mutex_unlock(&gDiagLock);
        return;
    }
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(f, "%s  %s %s  #%lld  path=%s  %dx%d  cpu_ms=%.2f", stamp, product, version, n, path, w,
            h, cpu_ms);
    if (gpu_ms >= 0)
        fprintf(f, "  gpu_ms(last done)=%.2f", gpu_ms);
    if (has_note) {
        fputs("  note=", f);
        put_note(f, note);
    }
    fputc('\n', f);
    fclose(f);
    pthread_mutex_unlock(&gDiagLock);
}

extern "C" void nr_diag_reset(void)
{
    pthread_mutex_lock(&gDiagLock);
    gRenders = 0;
    gLastPath[0] = '\0';
    pthread_mutex_unlock(&gDiagLock);
}
