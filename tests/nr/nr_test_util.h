// Helpers shared by the runtime tests.
#ifndef NR_TEST_UTIL_H
#define NR_TEST_UTIL_H

#include <string>

// Root of this process's sandbox (HOME points below it).
const std::string &nr_test_sandbox();
// A new empty folder inside the sandbox.
std::string nr_test_mkdtemp();
// Removes a folder tree (files and folders only).
void nr_test_rmtree(const std::string &path);

#endif
