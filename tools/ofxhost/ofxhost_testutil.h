/* Small helpers the plug-in tests share on top of the test host: an owning
 * host handle, a diagnostics-log sandbox and the last line of a product's log. */
#ifndef NARV_OFXHOST_TESTUTIL_H
#define NARV_OFXHOST_TESTUTIL_H

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "ofxhost.h"

struct OhHostDeleter {
  void operator()(OhHost *h) const { oh_host_destroy(h); }
};
typedef std::unique_ptr<OhHost, OhHostDeleter> OhHostPtr;

/* Points NARV_DIAG_DIR at a fresh folder of this process (made on the first
 * call, named after tag; /tmp when it cannot be made) and switches the log on.
 * Each test runs in a process of its own (gtest_discover_tests), so its log
 * starts empty and logs its first 30 renders. */
inline std::string oh_diag_sandbox(const char *tag) {
  static std::string dir;
  if (dir.empty()) {
    std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
    const char *d = mkdtemp(&tmpl[0]);
    dir = d ? d : "/tmp";
    setenv("NARV_DIAG_DIR", dir.c_str(), 1);
    unsetenv("NARV_DIAG");
  }
  return dir;
}

/* The last non-empty line of "<dir>/NARV <product>.log", or "". */
inline std::string oh_last_log_line(const std::string &dir, const char *product) {
  std::ifstream f(dir + "/NARV " + product + ".log");
  std::string line, last;
  while (std::getline(f, line))
    if (!line.empty()) last = line;
  return last;
}

#endif
