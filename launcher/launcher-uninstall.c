/* uninstall: hands over to the suite's installer script in uninstall mode.
 *
 * The process becomes /bin/bash running the installer's user-interface
 * script with the single argument "uninstall". Our own arguments are not
 * passed on; the environment is inherited as it is. When the shell cannot
 * be started we exit with 127, as a shell does for a command it cannot run.
 */
#include <unistd.h>

#ifndef NARV_UNINSTALL_SHELL
#define NARV_UNINSTALL_SHELL "/bin/bash"
#endif
#ifndef NARV_UNINSTALL_SCRIPT
#define NARV_UNINSTALL_SCRIPT "/Library/Application Support/NARV Orvanta/bin/narv-orvanta-ui"
#endif

int main(int argc, char **argv, char **envp)
{
    static char arg0[] = "bash";
    static char arg1[] = NARV_UNINSTALL_SCRIPT;
    static char arg2[] = "uninstall";
    char *const args[] = { arg0, arg1, arg2, 0 };
    (void)argc;
    (void)argv;
    (void)envp;
    /* Full path, no PATH lookup. execv keeps the current environment. */
    execv(NARV_UNINSTALL_SHELL, args);
    return 127;
}
