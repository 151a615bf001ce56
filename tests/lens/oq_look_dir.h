// A folder of the test process for the lens's look slot files: created and
// named in NARV_LENS_MYLOOK_DIR on construction, emptied and removed after.
#ifndef OQ_LOOK_DIR_H
#define OQ_LOOK_DIR_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

struct OqLookDir {
    std::string dir;
    OqLookDir()
    {
        char t[] = "/tmp/oq_looks.XXXXXX";
        if (mkdtemp(t))
            dir = t;
        setenv("NARV_LENS_MYLOOK_DIR", dir.c_str(), 1);
    }
    ~OqLookDir()
    {
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    OqLookDir(const OqLookDir &) = delete;
    OqLookDir &operator=(const OqLookDir &) = delete;
    // Writes a file in the folder as another program would; false on failure.
    bool write(const char *name, const char *text) const
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        if (!f)
            return false;
        const bool ok = fputs(text, f) >= 0;
        return fclose(f) == 0 && ok;
    }
};

#endif
