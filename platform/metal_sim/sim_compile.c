/* Compiling kernel texts: "newLibraryWithSource:options:error:" runs the C
 * compiler the project was built with (its absolute path fixed at build
 * time) on the text, as C11, into a temporary shared object and loads it. A
 * text that does not compile gives no library and the compiler's message.
 *
 * Entry points: the kernel prelude expands NR_KERNEL_C_HOOK(name) after the
 * declaration of every kernel body when the hook is defined; the stand-in
 * defines it so that each NR_KERNEL(name) gets an exported name_thunk in the
 * NRThunk shape. A text with a prelude of its own may define name_thunk
 * functions itself. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef NARV_SIM_CC
#error "NARV_SIM_CC (absolute path of the C compiler) must be defined by the build"
#endif
#ifndef NARV_SIM_SANITIZE
#define NARV_SIM_SANITIZE 0
#endif
#ifndef NARV_SIM_TSAN
#define NARV_SIM_TSAN 0
#endif
#ifndef NARV_SIM_INCLUDE_DIR
/* The compile command passes "-I" whatever the build sets, so the macro needs some value; a folder
   that does not exist adds nothing to the search. */
#define NARV_SIM_INCLUDE_DIR "/nonexistent"
#endif

extern char **environ;

/* ---- growable text ---- */
typedef struct Text {
    char *p;
    /* n leaves out the terminating zero while cap has to cover it. All fields zero is a valid
       empty text. */
    size_t n, cap;
    int oom;
} Text;

/* Appends n bytes and keeps p zero-terminated. After a failed allocation oom stays set and later
   calls return at once, so a caller can append several pieces and test oom once at the end. */
static void text_add(Text *t, const char *s, size_t n)
{
    if (t->oom)
        return;
    if (t->n + n + 1 > t->cap) {
        size_t ncap = t->cap ? t->cap : 256;
        /* Doubles until the text and its zero fit: adding 300 bytes to an empty text needs 301, so
           256 becomes 512. */
        while (t->n + n + 1 > ncap)
            ncap *= 2;
        char *np = realloc(t->p, ncap);
        /* A failed realloc leaves the old block valid and p still points to it, so the owner's
           free(p) remains correct. */
        if (!np) {
            t->oom = 1;
            return;
        }
        t->p = np;
        t->cap = ncap;
    }
    memcpy(t->p + t->n, s, n);
    t->n += n;
    t->p[t->n] = 0;
}

static void text_str(Text *t, const char *s) { text_add(t, s, strlen(s)); }

/* ---- running the compiler ---- */

static char *read_file_text(const char *path, size_t max)
{
    /* Reads at most max bytes and cuts the rest; the caller frees the result. NULL means the file
       could not be opened or memory ran out, so callers must allow for a missing log. */
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    char *buf = malloc(max + 1);
    if (!buf) {
        fclose(f);
        return NULL;
    }
    size_t n = fread(buf, 1, max, f);
    fclose(f);
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '\r'))
        buf[--n] = 0;
    return buf;
}

static int write_file(const char *path, const char *data, size_t n)
{
    /* O_EXCL makes an existing file an error instead of overwriting it, and O_CLOEXEC keeps the
       descriptor out of processes started meanwhile. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(fd, data + off, n - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        /* write may take fewer bytes than asked, so the loop goes on from what was accepted. */
        off += (size_t)w;
    }
    /* The result of close counts too, as some file systems report a failed write no earlier than
       here. */
    return close(fd);
}

/* The environment for the compiler: ours, with messages in plain ASCII
 * (LC_ALL=C) whatever the locale. NULL when out of memory. */
static char **compiler_env(void)
{
    size_t n = 0;
    while (environ && environ[n])
        ++n;
    /* Two slots more than the present entries: one for LC_ALL=C and one for the closing NULL,
       enough even when nothing is filtered out. */
    char **env = calloc(n + 2, sizeof *env);
    if (!env)
        return NULL;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *e = environ[i];
        if (strncmp(e, "LC_ALL=", 7) == 0 || strncmp(e, "LANGUAGE=", 9) == 0)
            continue;
        /* The strings are borrowed from environ; the caller frees the array alone. */
        env[k++] = (char *)e;
    }
    env[k++] = (char *)"LC_ALL=C";
    env[k] = NULL;
    return env;
}

/* Runs the compiler; 0 when it exited with status 0. */
static int run_compiler(char *const argv[], const char *log_path, int *exit_status)
{
    char **env = compiler_env();
    if (!env) {
        *exit_status = -ENOMEM;
        return -1;
    }
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) {
        free(env);
        *exit_status = -ENOMEM;
        return -1;
    }
    /* The child performs these actions in the order added. Standard error is duplicated from
       descriptor 1, so that step must follow the one opening the log there. */
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    /* posix_spawn returns the error number itself and does no PATH search. Failures to start are
       stored negated, which lets the caller tell them from a compiler that ran and failed. */
    int rc = posix_spawn(&pid, argv[0], &fa, NULL, argv, env);
    posix_spawn_file_actions_destroy(&fa);
    free(env);
    if (rc != 0) {
        *exit_status = -rc;
        return -1;
    }
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        /* The status is lost (e.g. SIGCHLD ignored): judge by the output. */
        *exit_status = 0;
        /* Reporting success here leaves the decision to dlopen in the caller, which fails if no
           usable object was written. */
        return 0;
    }
    *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    /* A compiler killed by a signal counts as failed: signal 9 gives 128 + 9 = 137. */
    return *exit_status == 0 ? 0 : -1;
}

/* Hands the caller a malloc'ed message to free, or NULL if that allocation fails. fmt takes one
   string argument, so fixed messages end in "%s" and pass NULL, which prints as nothing. */
static void set_error(char **error_text, const char *fmt, const char *arg)
{
    size_t n = strlen(fmt) + (arg ? strlen(arg) : 0) + 32;
    char *m = malloc(n);
    if (m)
        snprintf(m, n, fmt, arg ? arg : "");
    *error_text = m;
}

/* ---- the library class ---- */

static void library_destroy(SimObj *o)
{
    SimLibrary *l = (SimLibrary *)o;
    if (l->dl)
        dlclose(l->dl);
    sim_obj_release(l->device);
}

static void function_destroy(SimObj *o)
{
    SimFunction *f = (SimFunction *)o;
    sim_obj_release(f->name);
    /* This may be the library's last reference, in which case its code is unloaded; thunk must not
       be called after this point. */
    sim_obj_release(f->library);
}

static void *function_name(SimFunction *self, void *cmd)
{
    (void)cmd;
    return self->name;
}

static const SimMethod kFunctionMethods[] = {
    { SEL_name, SIM_IMP(function_name) },
};

static const SimClass kFunctionClass = { "MTLFunction", MSIM_KIND_FUNCTION, &kSimRootClass,
                                         SIM_METHODS(kFunctionMethods), function_destroy };

SimThunk sim_library_lookup(SimLibrary *lib, const char *name)
{
    if (!lib || !lib->dl || !name)
        return NULL;
    size_t n = strlen(name);
    /* "_thunk" is six characters plus the zero, hence 7: "k" becomes "k_thunk" in 8 bytes. */
    char *sym = malloc(n + 7);
    if (!sym)
        return NULL;
    memcpy(sym, name, n);
    memcpy(sym + n, "_thunk", 7);
    void *p = dlsym(lib->dl, sym);
    free(sym);
    SimThunk t;
    /* Copies the pointer's bytes because ISO C defines no conversion from an object pointer to a
       function pointer. A missing symbol comes out as NULL. */
    memcpy(&t, &p, sizeof t);
    return t;
}

static void *library_new_function(SimLibrary *self, void *cmd, void *name_str)
{
    (void)cmd;
    const char *name = sim_string_text(sim_arg(name_str, MSIM_KIND_STRING, 1,
                                               "newFunctionWithName:"));
    if (!name)
        return NULL;
    if (sim_inject_hit(MSIM_INJECT_MISSING_KERNEL))
        return NULL;
    SimThunk t = sim_library_lookup(self, name);
    if (!t)
        return NULL;
    SimFunction *f = sim_obj_new(&kFunctionClass, sizeof *f);
    if (!f)
        return NULL;
    f->name = sim_string_new(name, strlen(name));
    /* The thunk points into the library's loaded object, so the function holds a reference that
       keeps it mapped even after the caller releases the library. */
    sim_obj_retain(self);
    f->library = self;
    f->thunk = t;
    return f;
}

static const SimMethod kLibraryMethods[] = {
    { SEL_newFunctionWithName, SIM_IMP(library_new_function) },
};

const SimClass kSimLibraryClass = { "MTLLibrary", MSIM_KIND_LIBRARY, &kSimRootClass,
                                    SIM_METHODS(kLibraryMethods), library_destroy };

/* ---- compiling ---- */

SimLibrary *sim_compile_library(SimDevice *dev, const char *text, int fast_math,
                                char **error_text)
{
    *error_text = NULL;
    Text src = { 0 };
    /* The hook must be defined ahead of the kernel text that expands it. Its loop is half-open: x0
       = 0 and x1 = 4 run x = 0 to 3. The closing #line makes compiler messages count from the
       kernel text's own first line. */
    text_str(&src,
             "#define NR_KERNEL_C_HOOK(name) \\\n"
             "    void name##_thunk(int x0, int x1, int y, float *const *s, const void *p, \\\n"
             "                      const void *a) \\\n"
             "    { \\\n"
             "        for (int x = x0; x < x1; ++x) \\\n"
             "            name##_body(x, y, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], \\\n"
             "                        p, a); \\\n"
             "    }\n"
             "#line 1 \"kernel_source\"\n");
    text_str(&src, text);
    text_str(&src, "\n");
    if (src.oom) {
        free(src.p);
        set_error(error_text, "out of memory while preparing the kernel text%s", NULL);
        return NULL;
    }

    /* mkdtemp replaces the X's in place, so this is a writable array; the unique folder keeps
       simultaneous compiles apart. */
    char dir[] = "/tmp/narv-msl-XXXXXX";
    if (!mkdtemp(dir)) {
        free(src.p);
        set_error(error_text, "cannot create a folder for the compiler: %s", strerror(errno));
        return NULL;
    }
    /* The folder name has 20 characters and the longest suffix, "/compile.log", 12, so 33 bytes
       with the zero fit in 64. */
    char c_path[64], so_path[64], log_path[64];
    snprintf(c_path, sizeof c_path, "%s/kernel.c", dir);
    snprintf(so_path, sizeof so_path, "%s/kernel.so", dir);
    snprintf(log_path, sizeof log_path, "%s/compile.log", dir);

    SimLibrary *lib = NULL;
    if (write_file(c_path, src.p, src.n) != 0) {
        set_error(error_text, "cannot write the kernel text: %s", strerror(errno));
    } else {
        /* The first entry is also the path that gets spawned. "--no-undefined" turns a call to an
           unknown function into a link error with a message in the log. */
        char *argv[] = {
            (char *)NARV_SIM_CC,
            (char *)"-std=c11",
            (char *)"-O2",
            (char *)"-fPIC",
            (char *)"-shared",
            (char *)(fast_math ? "-ffast-math" : "-fno-fast-math"),
            (char *)"-fno-diagnostics-color",
            (char *)"-fvisibility=default",
            /* What a Metal compiler rejects, C must reject too. */
            (char *)"-Werror=implicit-function-declaration",
            (char *)"-Werror=implicit-int",
            (char *)"-Werror=incompatible-pointer-types",
            (char *)"-Werror=int-conversion",
            (char *)"-Werror=return-type",
            (char *)"-Wl,--no-undefined",
#if NARV_SIM_SANITIZE
            /* The sanitizer build checks the kernels' memory accesses too. */
            (char *)"-fsanitize=address",
            (char *)"-fno-omit-frame-pointer",
#endif
#if NARV_SIM_TSAN
            /* The thread-sanitizer build sees races inside the kernels too. */
            (char *)"-fsanitize=thread",
            (char *)"-fno-omit-frame-pointer",
#endif
            (char *)"-I",
            (char *)NARV_SIM_INCLUDE_DIR,
            (char *)"-o",
            so_path,
            c_path,
            (char *)"-lm",
            NULL,
        };
        int status = 0;
        int rc = run_compiler(argv, log_path, &status);
        char *log = read_file_text(log_path, 16384);
        if (rc != 0) {
            /* Negative means the compiler did not start, so its log has nothing to say; otherwise
               the log is the message, unless it is empty. */
            if (status < 0)
                set_error(error_text, "cannot run the compiler: %s", strerror(-status));
            else if (log && log[0])
                set_error(error_text, "%s", log);
            else
                set_error(error_text, "the compiler failed without a message%s", NULL);
        } else {
            /* RTLD_LOCAL keeps equal thunk names of different libraries apart, and RTLD_NOW makes
               unresolved functions fail here instead of at a dispatch. */
            void *dl = dlopen(so_path, RTLD_NOW | RTLD_LOCAL);
            if (!dl) {
                const char *e = dlerror();
                set_error(error_text, "the compiled kernels cannot be loaded: %s",
                          e ? e : "unknown error");
            } else {
                lib = sim_obj_new(&kSimLibraryClass, sizeof *lib);
                if (!lib) {
                    /* No object owns dl yet, so it is closed by hand; once stored in lib,
                       library_destroy closes it. */
                    dlclose(dl);
                    set_error(error_text, "out of memory%s", NULL);
                } else {
                    lib->dl = dl;
                    lib->fast_math = fast_math;
                    sim_obj_retain(dev);
                    lib->device = dev;
                }
            }
        }
        free(log);
    }
    free(src.p);
    /* The folder must be empty before rmdir. Removing the shared object does not disturb a loaded
       library, whose mapping keeps the file's contents alive. */
    unlink(c_path);
    unlink(so_path);
    unlink(log_path);
    rmdir(dir);
    return lib;
}
