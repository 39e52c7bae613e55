/*
 * Reads the process's own figures from /proc and the system limits and writes them as metric
 * families. writeProcessMetrics takes the figures afresh at each call and keeps no state between
 * calls. The four families that come from /proc/self/stat are left out together when it cannot be
 * read, while the descriptor count and the build line are written regardless.
 */
#include "daemon/process_metrics.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace tavo {

namespace {

// Fields of /proc/self/stat after the command, which may hold spaces and
// parentheses of its own.
bool statFields(unsigned long& utime, unsigned long& stime, unsigned long long& start, unsigned long& vsize,
                long& rss) {
  FILE* f = fopen("/proc/self/stat", "re");
  if (!f) return false;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The last parenthesis ends the command: in "12 (a) b) S 1" it is the one before S, and p + 2
  // then points at S.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime
  // vsize rss
  return sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu %lu %ld",
                &utime, &stime, &start, &vsize, &rss) == 5;
}

double bootTime() {
  FILE* f = fopen("/proc/stat", "re");
  if (!f) return 0;
  char line[256];
  double boot = 0;
  // A line longer than the buffer arrives in pieces, which does no harm: the later pieces hold
  // numbers and cannot match btime.
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "btime %lf", &boot) == 1) break;
  fclose(f);
  return boot;
}

uint64_t openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  uint64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // The open folder has an entry of its own: entries 0, 1, 2 and 7 give 4 - 1 = 3. The test for 0
  // keeps the unsigned count from wrapping.
  return n > 0 ? n - 1 : 0;  // less the one reading the folder
}

}  // namespace

void writeProcessMetrics(MetricsText& out, const char* version) {
  unsigned long utime = 0, stime = 0, vsize = 0;
  unsigned long long start = 0;
  long rss = 0;
  const double ticks = double(sysconf(_SC_CLK_TCK));
  // sysconf gives -1 on failure, so this also guards the divisions by ticks.
  if (statFields(utime, stime, start, vsize, rss) && ticks > 0) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    // Kernel times are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
    out.sample("process_cpu_seconds_total", double(utime + stime) / ticks);
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", uint64_t(vsize));
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // rss counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
    out.sample("process_resident_memory_bytes", uint64_t(rss) * uint64_t(sysconf(_SC_PAGESIZE)));
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    // start is in ticks since boot, so the boot time turns it into time since the epoch.
    out.sample("process_start_time_seconds", bootTime() + double(start) / ticks);
  }
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", openFds());
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", uint64_t(rl.rlim_cur));
  }
  out.family("tavo_build_info", "gauge", "The running build (value 1).");
  out.sample("tavo_build_info", {{"version", version}}, uint64_t(1));
}

}  // namespace tavo
