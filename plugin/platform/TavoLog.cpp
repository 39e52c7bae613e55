#include <tavo/TavoLog.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <paths.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/platform/TavoJournal.h"

// The record and its mutex are the installed header's plain pthread mutex,
// taken by tavoLogSite and released in another call (logMsg, tavoLogEmit):
// the lock annotations cannot follow it. It is the innermost lock of every
// thread, since logging is allowed under any other.
MsgParts_t msgParts;
pthread_mutex_t msgPartsMutex = PTHREAD_MUTEX_INITIALIZER;
int32_t msgAction;

#define TAVO_MSG(name, value, text) int name = value;
#include <tavo/TavoMessages.def>
#undef TAVO_MSG

namespace {

struct CatalogueEntry {
  const int* id;
  const char* text;
};

const CatalogueEntry kCatalogue[] = {
#define TAVO_MSG(name, value, text) {&name, text},
#include <tavo/TavoMessages.def>
#undef TAVO_MSG
};

// Hook and destination are only touched with msgPartsMutex held.
TavoLogHook gHook;
void* gHookArg;

enum class Sink { kUnset, kSyslog, kStderr, kJournal, kFile };
Sink gSink = Sink::kUnset;
FILE* gFile;
char gSiteFile[128];  // the logging site's source file name, for the journal

void chooseSink() {
  const char* dest = getenv("TAVO_LOG");
  bool unset = dest == nullptr || *dest == '\0';
  // A service's standard error that is the journal gets native entries,
  // which keep the fields a line of text would lose.
  if ((dest && strcmp(dest, "journal") == 0) || ((unset || strcmp(dest, "stderr") == 0) && tavoJournalIsStderr())) {
    gSink = Sink::kJournal;
  } else if (unset || strcmp(dest, "syslog") == 0) {
    gSink = Sink::kSyslog;
  } else if (strcmp(dest, "stderr") == 0) {
    gSink = Sink::kStderr;
  } else {
    gFile = fopen(dest, "ae");
    gSink = gFile ? Sink::kFile : Sink::kStderr;
  }
}

// Without a syslog socket a message is dropped anyway, but only after
// syslog() has tried to reach the daemon again: a new socket and a failed
// connect per message, a tenth of the cost of opening a callback session.
// The socket is looked for at most once a second (called with
// msgPartsMutex held).
bool syslogReachable() {
  static bool reachable = false;
  static time_t checked = -1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (checked < 0 || now.tv_sec != checked) {
    struct stat st;
    reachable = stat(_PATH_LOG, &st) == 0;
    checked = now.tv_sec;
  }
  return reachable;
}

// Local time to the millisecond with its offset, as in 2026-12-23T21:40:01.123+0000.
std::string timestamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char day[32], zone[8], out[64];
  strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z", &local);
  snprintf(out, sizeof out, "%s.%03ld%s", day, now.tv_nsec / 1000000, zone);
  return out;
}

// The facility travels in the priority: openlog would change the host
// program's own ident and facility for the rest of its life.
int syslogPriority(int msgClass) {
  switch (msgClass) {
    case TAVO_CLASS_FAILURE:
      return LOG_USER | LOG_ERR;
    case TAVO_CLASS_WARNING:
      return LOG_USER | LOG_WARNING;
    default:
      return LOG_USER | LOG_INFO;
  }
}

// Formats `fmt`, letting each %-conversion take the next argument as the
// text it already is. Flags, width and length letters are skipped, so a
// catalogue text written as a printf format reads naturally; a missing
// argument prints as nothing and extra ones are appended.
std::string format(const char* fmt, const std::vector<std::string>& args, size_t first) {
  std::string out;
  size_t next = first;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    ++p;
    while (*p && strchr("-+ #0123456789.hlLqjzt", *p)) ++p;
    if (*p == '\0') break;
    if (next < args.size()) out += args[next++];
  }
  for (; next < args.size(); ++next) {
    out += ' ';
    out += args[next];
  }
  return out;
}

}  // namespace

const char* tavoMsgText(int id) {
  for (const CatalogueEntry& e : kCatalogue) {
    if (*e.id == id) return e.text;
  }
  return nullptr;
}

void tavoLogSetHook(TavoLogHook hook, void* arg) {
  pthread_mutex_lock(&msgPartsMutex);
  gHook = hook;
  gHookArg = arg;
  pthread_mutex_unlock(&msgPartsMutex);
}

void tavoLogSite(const char* file, int line, int msgClass) {
  (void)pthread_mutex_lock(&msgPartsMutex);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  msgParts.hrtime = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  msgParts.line = line;
  // The record names the module: the file's base name without its suffix.
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  const char* dot = strrchr(base, '.');
  size_t len = dot ? size_t(dot - base) : strlen(base);
  if (len > sizeof msgParts.fileName - 1) len = sizeof msgParts.fileName - 1;
  memcpy(msgParts.fileName, base, len);
  msgParts.fileName[len] = '\0';
  snprintf(gSiteFile, sizeof gSiteFile, "%s", base);
  msgParts.msgClass = msgClass;
  msgAction = 0;
}

namespace {

// Releases msgPartsMutex and restores errno however tavoLogEmit ends.
struct EmitEnd {
  int savedErrno = errno;
  ~EmitEnd() {
    pthread_mutex_unlock(&msgPartsMutex);
    errno = savedErrno;
  }
};

}  // namespace

void tavoLogEmit(int id, const std::vector<std::string>& args) {
  EmitEnd end;
  std::string text;
  if (id == 0) {
    text = args.empty() ? std::string() : format(args[0].c_str(), args, 1);
  } else {
    const char* fmt = tavoMsgText(id);
    text = fmt ? format(fmt, args, 0) : "message " + std::to_string(id) + format("", args, 0);
  }

  if (gHook) {
    gHook({id, msgParts.msgClass, msgParts.fileName, msgParts.line, text}, gHookArg);
  } else {
    if (gSink == Sink::kUnset) chooseSink();
    switch (gSink) {
      case Sink::kSyslog:
        if (syslogReachable())
          syslog(syslogPriority(msgParts.msgClass), "%s:%d: %s", msgParts.fileName, msgParts.line, text.c_str());
        break;
      case Sink::kJournal:
        tavoJournalSend(id, LOG_PRI(syslogPriority(msgParts.msgClass)), gSiteFile, msgParts.line, text);
        break;
      case Sink::kFile:
        fprintf(gFile, "%s %s[%d] %s:%d: %s\n", timestamp().c_str(), program_invocation_short_name, int(getpid()),
                msgParts.fileName, msgParts.line, text.c_str());
        fflush(gFile);
        break;
      default:
        fprintf(stderr, "%s: %s:%d: %s\n", program_invocation_short_name, msgParts.fileName, msgParts.line,
                text.c_str());
        break;
    }
  }
}
