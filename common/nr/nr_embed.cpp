// Build tool: turns one kernel text (one or more files, in order) into a C
// source holding the whole text as one string constant, the form the Metal
// compiler receives at run time.  Every `#include "file"` line is replaced by
// that file's content (searched next to the including file, then in each -I
// folder), so the embedded string needs no include paths; `#include <...>`
// lines stay as they are.  Writes a make-style dependency file listing every
// file read.
//
//   nr_embed -o out.c -s symbol [-d out.d] [-I dir]... file...
//
// Exit status 0 on success, 1 with a message on the standard error stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bounds the recursion of expand, which has no check for a file already being expanded. A file
// that includes itself therefore ends in an error instead of running on, even if it has include
// guards, since guards are copied as text and not evaluated here. Top-level files have depth 0, so
// depth 32 is still accepted and 33 is refused.
const int kMaxDepth = 32;
const int kMaxDirs = 64;
const int kMaxDeps = 512;

// Growable byte buffer. len leaves out the terminating NUL that text_put keeps after the data, and
// cap counts it.
struct Text {
    char *data;
    size_t len;
    size_t cap;
};

// State shared by the whole recursion: the search folders, the files read so far (heap copies
// owned here) and the text gathered from all of them.
struct Job {
    const char *dirs[kMaxDirs];
    int ndirs;
    char *deps[kMaxDeps];
    int ndeps;
    Text out;
};

// Appends n bytes, doubling the capacity from 4096 until the data and its NUL fit: with len 4090
// and n 10, 4101 bytes are needed and cap becomes 8192. When realloc fails, the old block stays
// valid and still belongs to t.
bool text_put(Text *t, const char *s, size_t n)
{
    if (t->len + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap : 4096;
        while (cap < t->len + n + 1)
            cap *= 2;
        char *p = static_cast<char *>(std::realloc(t->data, cap));
        if (!p)
            return false;
        t->data = p;
        t->cap = cap;
    }
    std::memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
    return true;
}

char *read_file(const char *path, size_t *len)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    Text t = {nullptr, 0, 0};
    char buf[65536];
    size_t n;
    // Forces an allocation even for an empty file, so a null result from read_file means failure
    // only.
    bool ok = text_put(&t, "", 0);
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        ok = text_put(&t, buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells a complete
    // read from a cut one.
    if (std::ferror(f))
        ok = false;
    std::fclose(f);
    if (!ok) {
        std::free(t.data);
        return nullptr;
    }
    *len = t.len;
    return t.data;
}

// Tests by opening for reading, so a candidate that cannot be opened is passed over and the search
// goes on.
bool file_exists(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// Lists a file once however often it is included. The path is copied because for an include it
// lies in expand_include's stack buffer.
void add_dep(Job *job, const char *path)
{
    for (int i = 0; i < job->ndeps; ++i)
        if (std::strcmp(job->deps[i], path) == 0)
            return;
    if (job->ndeps < kMaxDeps) {
        size_t n = std::strlen(path);
        char *p = static_cast<char *>(std::malloc(n + 1));
        if (p) {
            std::memcpy(p, path, n + 1);
            job->deps[job->ndeps++] = p;
        }
    }
}

// Folder part of path ("." when none) into out.
void dir_of(const char *path, char *out, size_t cap)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::snprintf(out, cap, ".");
        return;
    }
    size_t n = static_cast<size_t>(slash - path);
    if (n == 0)
        n = 1;  // "/file"
    if (n >= cap)
        n = cap - 1;
    std::memcpy(out, path, n);
    out[n] = '\0';
}

// Name of a quoted include on this line, or false.
bool quoted_include(const char *line, size_t len, char *name, size_t cap)
{
    // The line is not NUL-terminated at len, so each step checks i against len before looking at a
    // character. Whatever follows the closing quote is ignored, and it vanishes with the line when
    // the include is replaced.
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i >= len || line[i] != '#')
        return false;
    ++i;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (len - i < 7 || std::strncmp(line + i, "include", 7) != 0)
        return false;
    i += 7;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i >= len || line[i] != '"')
        return false;
    size_t start = ++i;
    while (i < len && line[i] != '"')
        ++i;
    if (i >= len || i - start == 0 || i - start >= cap)
        return false;
    std::memcpy(name, line + start, i - start);
    name[i - start] = '\0';
    return true;
}

bool expand(Job *job, const char *path, int depth);

// cand = dir/name; false when it does not fit.
bool join(char *cand, size_t cap, const char *dir, const char *name)
{
    int n = dir ? std::snprintf(cand, cap, "%s/%s", dir, name) : std::snprintf(cand, cap, "%s", name);
    // A cut path could name some other file, so truncation counts as no match.
    return n >= 0 && static_cast<size_t>(n) < cap;
}

// The first candidate that opens decides the result: if expanding it fails, later folders are not
// tried. An absolute name skips the folder search.
bool expand_include(Job *job, const char *from, int lineno, const char *name, int depth)
{
    char cand[8192];
    char dir[4096];
    if (name[0] == '/') {
        if (join(cand, sizeof cand, nullptr, name) && file_exists(cand))
            return expand(job, cand, depth + 1);
    } else {
        // from is the path the including file was opened by, so nested includes resolve against
        // their own file's folder, not the top-level one.
        dir_of(from, dir, sizeof dir);
        if (join(cand, sizeof cand, dir, name) && file_exists(cand))
            return expand(job, cand, depth + 1);
        for (int i = 0; i < job->ndirs; ++i)
            if (join(cand, sizeof cand, job->dirs[i], name) && file_exists(cand))
                return expand(job, cand, depth + 1);
    }
    std::fprintf(stderr, "%s:%d: error: included file \"%s\" not found\n", from, lineno, name);
    return false;
}

bool expand(Job *job, const char *path, int depth)
{
    if (depth > kMaxDepth) {
        std::fprintf(stderr, "%s: error: includes nested too deeply\n", path);
        return false;
    }
    size_t len = 0;
    char *data = read_file(path, &len);
    if (!data) {
        std::fprintf(stderr, "%s: error: cannot read file\n", path);
        return false;
    }
    add_dep(job, path);
    bool ok = true;
    size_t pos = 0;
    int lineno = 0;
    while (ok && pos < len) {
        size_t end = pos;
        while (end < len && data[end] != '\n')
            ++end;
        ++lineno;
        char name[1024];
        if (quoted_include(data + pos, end - pos, name, sizeof name)) {
            ok = expand_include(job, path, lineno, name, depth);
        } else {
            // The newline is added even when the file's last line has none, so the next text
            // starts on a fresh line: files holding "a" and "b" give "a\nb\n".
            ok = text_put(&job->out, data + pos, end - pos) && text_put(&job->out, "\n", 1);
        }
        pos = end + 1;
    }
    std::free(data);
    return ok;
}

// Writes one literal per text line and relies on the compiler joining adjacent literals.
bool write_string(FILE *f, const char *symbol, const Text &t)
{
    std::fprintf(f, "/* Generated by nr_embed: the kernel text as the Metal compiler receives it. */\n");
    std::fprintf(f, "const char %s[] =\n\"", symbol);
    for (size_t i = 0; i < t.len; ++i) {
        unsigned char c = static_cast<unsigned char>(t.data[i]);
        switch (c) {
        case '\\': std::fputs("\\\\", f); break;
        case '"': std::fputs("\\\"", f); break;
        case '?': std::fputs("\\?", f); break;  // no trigraphs
        case '\t': std::fputs("\\t", f); break;
        case '\n':
            std::fputs("\\n\"\n", f);
            // Opens the next literal only when text remains; otherwise an unmatched quote would
            // stand before the semicolon.
            if (i + 1 < t.len)
                std::fputc('"', f);
            break;
        default:
            // Three octal digits are the most an escape can take, so a digit that follows stays
            // separate: byte 1 followed by '7' becomes \0017.
            if (c < 0x20 || c >= 0x7f)
                std::fprintf(f, "\\%03o", c);
            else
                std::fputc(c, f);
        }
    }
    // Closes the literal still open after a last line without newline, or after an empty text,
    // which gives "".
    if (t.len == 0 || t.data[t.len - 1] != '\n')
        std::fputs("\"\n", f);
    std::fputs(";\n", f);
    return !std::ferror(f);
}

void write_dep_path(FILE *f, const char *p)
{
    for (; *p; ++p) {
        if (*p == ' ' || *p == '#')
            std::fputc('\\', f);
        if (*p == '$')
            std::fputc('$', f);
        std::fputc(*p, f);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Static storage starts zeroed, which the counts and the empty out buffer rely on.
    static Job job;
    const char *out = nullptr;
    const char *symbol = nullptr;
    const char *depfile = nullptr;
    const char *files[256];
    int nfiles = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "-o") == 0 && i + 1 < argc)
            out = argv[++i];
        else if (std::strcmp(a, "-s") == 0 && i + 1 < argc)
            symbol = argv[++i];
        else if (std::strcmp(a, "-d") == 0 && i + 1 < argc)
            depfile = argv[++i];
        else if (std::strcmp(a, "-I") == 0 && i + 1 < argc) {
            if (job.ndirs < kMaxDirs)
                job.dirs[job.ndirs++] = argv[i + 1];
            ++i;
        } else if (a[0] == '-') {
            std::fprintf(stderr, "nr_embed: unknown option %s\n", a);
            return 1;
        } else if (nfiles < 256)
            files[nfiles++] = a;
    }
    if (!out || !symbol || nfiles == 0) {
        std::fprintf(stderr, "usage: nr_embed -o out.c -s symbol [-d out.d] [-I dir]... file...\n");
        return 1;
    }
    // All files append to the same job.out, so their order on the command line is their order in
    // the string.
    for (int i = 0; i < nfiles; ++i)
        if (!expand(&job, files[i], 0))
            return 1;

    // The output is written under a temporary name and renamed when complete, so a failed write
    // leaves an earlier output as it was.
    char tmp[4096];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", out);
    FILE *f = std::fopen(tmp, "wb");
    if (!f) {
        std::fprintf(stderr, "nr_embed: cannot write %s\n", tmp);
        return 1;
    }
    bool ok = write_string(f, symbol, job.out);
    // Buffered data may reach the disk only here, so a write error can first show at the close.
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok || std::rename(tmp, out) != 0) {
        std::remove(tmp);
        std::fprintf(stderr, "nr_embed: cannot write %s\n", out);
        return 1;
    }
    if (depfile) {
        FILE *d = std::fopen(depfile, "wb");
        if (!d) {
            std::fprintf(stderr, "nr_embed: cannot write %s\n", depfile);
            return 1;
        }
        // The rule's target is the final output name, not the temporary one, as that is the file
        // make tracks.
        write_dep_path(d, out);
        std::fputs(":", d);
        for (int i = 0; i < job.ndeps; ++i) {
            std::fputs(" \\\n  ", d);
            write_dep_path(d, job.deps[i]);
        }
        std::fputs("\n", d);
        std::fclose(d);
    }
    for (int i = 0; i < job.ndeps; ++i)
        std::free(job.deps[i]);
    std::free(job.out.data);
    return 0;
}
