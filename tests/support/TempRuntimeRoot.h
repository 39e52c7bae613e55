#ifndef TESTS_SUPPORT_TEMP_RUNTIME_ROOT_H
#define TESTS_SUPPORT_TEMP_RUNTIME_ROOT_H

// A temporary runtime root for a test, a benchmark or a fuzzer: a folder of
// its own made by mkdtemp (mode 0700, so only its user reaches it). When
// the folder cannot be made the process aborts: nobody falls back to a
// folder that is not its own. The destructor removes that folder and what
// is in it, nothing else and only in the process that made it (a forked
// child that exits normally leaves it to its parent).

#include <sys/types.h>

#include <string>

struct TempRootOptions {
  bool domainDirs = true;     // domain_A .. domain_R (mode 0755), in a runtime root
  bool setRuntimeDir = true;  // becomes the process's runtime root
  bool tmpfs = false;         // under /dev/shm when it is writable, else /tmp
};

class TempRuntimeRoot {
 public:
  // name: the folder's prefix, e.g. "tavo-cb".
  explicit TempRuntimeRoot(const char* name, TempRootOptions options = TempRootOptions());
  ~TempRuntimeRoot();
  TempRuntimeRoot(const TempRuntimeRoot&) = delete;
  TempRuntimeRoot& operator=(const TempRuntimeRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

#endif
