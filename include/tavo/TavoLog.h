#ifndef TAVO_LOG_H
#define TAVO_LOG_H

// The platform logging facility: catalogue messages by identifier, logged
// through one process-wide record guarded by one mutex.
//
// Where messages go is read once from the environment variable TAVO_LOG:
// unset or "syslog" -> syslog (facility LOG_USER, priority from the class;
// the host's own ident and syslog settings are left as they are: the
// library never calls openlog or closelog); "stderr" -> standard error;
// "journal" -> native journal entries with structured fields; anything
// else -> appended to that file, each line with a time stamp. Unset or
// "stderr" with standard error connected to the journal (JOURNAL_STREAM, as
// for a systemd service) -> the journal.

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tavo_export.h"

struct MsgParts_t {
  uint64_t hrtime;      // monotonic nanoseconds
  char fileName[128];   // source name, NUL-terminated
  char reserved[2048];  // never touched by the sites
  int32_t msgClass;     // 4 failure, 3 unknown opcode, 0 trace
  int32_t line;
};

extern "C" {
TAVO_EXPORT extern MsgParts_t msgParts;
TAVO_EXPORT extern pthread_mutex_t msgPartsMutex;
TAVO_EXPORT extern int32_t msgAction;

#define TAVO_MSG(name, value, text) TAVO_EXPORT extern int name;
#include "TavoMessages.def"
#undef TAVO_MSG
}

// Message classes the sites use.
enum { TAVO_CLASS_TRACE = 0, TAVO_CLASS_WARNING = 3, TAVO_CLASS_FAILURE = 4 };

// Catalogue text of a message identifier, or null for an unknown one.
TAVO_EXPORT const char* tavoMsgText(int id);

// What a test hook receives for each logged message.
struct TavoLogRecord {
  int id;
  int msgClass;
  std::string file;
  int line;
  std::string text;  // the final, formatted text
};
typedef void (*TavoLogHook)(const TavoLogRecord& record, void* arg);

// Installs (or with null removes) a hook that sees every record in process,
// instead of the configured destination. For tests.
TAVO_EXPORT void tavoLogSetHook(TavoLogHook hook, void* arg);

// Steps 1-6 of a logging site: lock, time, line, source name, class, action.
TAVO_EXPORT void tavoLogSite(const char* file, int line, int msgClass);

// Formats and emits the message from already stringified arguments, then
// releases msgPartsMutex, on every path: when the text cannot be built
// (std::bad_alloc) or a test hook throws, the exception goes on with the
// mutex released. For id 0 the first argument is the format.
TAVO_EXPORT void tavoLogEmit(int id, const std::vector<std::string>& args);

namespace tavo_log_detail {
inline std::string arg(const char* s) { return s ? s : "(null)"; }
inline std::string arg(char* s) { return arg(static_cast<const char*>(s)); }
inline std::string arg(const std::string& s) { return s; }
inline std::string arg(char c) { return std::string(1, c); }
template <typename T>
std::string arg(T v) {
  return std::to_string(v);
}
}  // namespace tavo_log_detail

// A site's arguments as texts. The sites build them before they take the
// mutex: building allocates, and an allocation that fails must find the
// mutex free (the MEM_ALLOC_FAILED sites run exactly then).
struct TavoLogArgs {
  std::vector<std::string> texts;
};

template <typename... Args>
TavoLogArgs tavoLogArgs(Args&&... args) {
  return TavoLogArgs{{tavo_log_detail::arg(std::forward<Args>(args))...}};
}

// Step 7: logs catalogue message id with its arguments and releases the
// mutex that tavoLogSite took. Type-safe: each argument is formatted by its
// own type, so a site may pass whatever its message needs.
inline void logMsg(int id, TavoLogArgs&& args) { tavoLogEmit(id, args.texts); }

template <typename... Args>
void logMsg(int id, Args&&... args) {
  TavoLogArgs built;
  try {
    built = tavoLogArgs(std::forward<Args>(args)...);
  } catch (...) {
    pthread_mutex_unlock(&msgPartsMutex);
    throw;
  }
  logMsg(id, std::move(built));
}

// One logging site: the arguments are built first, then the record is
// filled under the mutex and logMsg releases it. TAVO_LOG_AS names the
// source itself, for a module whose sites span several files.
#define TAVO_LOG_AS(source, msgClass, id, ...)               \
  do {                                                       \
    TavoLogArgs tavoLogSiteArgs_ = tavoLogArgs(__VA_ARGS__); \
    tavoLogSite((source), __LINE__, (msgClass));             \
    logMsg((id), std::move(tavoLogSiteArgs_));               \
  } while (0)

#define TAVO_LOG(msgClass, id, ...) TAVO_LOG_AS(__FILE__, msgClass, id, ##__VA_ARGS__)

#define TAVO_LOG_FAILURE(id, ...) TAVO_LOG(TAVO_CLASS_FAILURE, id, ##__VA_ARGS__)

#endif
