// The product bundles of the build, by name, for the front tests.
#ifndef FRONTS_BUNDLES_H
#define FRONTS_BUNDLES_H

#include <unistd.h>

#include <string>

// The folder NAME.ofx.bundle of the build.
inline std::string fronts_bundle(const char *name)
{
    return std::string(NARV_BUNDLES) + "/" + name + ".ofx.bundle";
}

// Whether the bundle's binary is there (a bundle folder may hold only its
// resources while its plug-in is not built).
inline bool fronts_built(const char *name)
{
    for (const char *arch : {"Linux-x86-64", "MacOS"})
        if (access((fronts_bundle(name) + "/Contents/" + arch + "/" + name + ".ofx").c_str(),
                   F_OK) == 0)
            return true;
    return false;
}

#endif
