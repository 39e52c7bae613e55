/*
 * Makes a uniquely named folder at construction, optionally turns it into the runtime root with
 * its domain folders, and deletes the whole tree at destruction.
 */
#include "tests/support/TempRuntimeRoot.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <tavo/TavoPaths.h>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

TempRuntimeRoot::TempRuntimeRoot(const char* name, TempRootOptions options) : owner_(getpid()) {
  const char* base = options.tmpfs && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/" + name + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "TempRuntimeRoot: mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
    abort();
  }
  path_ = buf.data();
  // domainDirs has no effect without setRuntimeDir, because this return comes first.
  if (!options.setRuntimeDir) return;
  tavoSetRuntimeDir(path_);
  if (options.domainDirs)
    for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) mkdir(TAVO_DOMAINS[d], 0755);
}

// FTW_PHYS: a link inside is removed, never followed; FTW_MOUNT: nothing
// mounted inside is entered.
TempRuntimeRoot::~TempRuntimeRoot() {
  // FTW_DEPTH visits a folder after its contents, so remove() finds it empty.
  if (getpid() == owner_) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}
