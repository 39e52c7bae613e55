#include "plugin/platform/TavoJournal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
// The entry names our logging site, not this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

namespace {

// Ours alone; the low 32 bits are the message identifier's value.
const char kMessageIdPrefix[] = "6a7c1e0f93d24b58b1a4c7d2";

thread_local int tDomain = -1;

// The include expands to one comparison per entry in the message list, so a message added there is
// found without a change here.
const char* messageName(int id) {
#define TAVO_MSG(name, value, text) \
  if (id == name) return #name;
#include <tavo/TavoMessages.def>
#undef TAVO_MSG
  return nullptr;
}

}  // namespace

bool tavoJournalIsStderr() {
  const char* stream = getenv("JOURNAL_STREAM");
  unsigned long long dev, ino;
  struct stat st;
  // The variable is inherited even when stderr has been redirected, so its device and inode are
  // compared with those of descriptor 2.
  if (stream == nullptr || sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

std::string tavoJournalMessageId(int id) {
  if (id == 0) return "";
  char low[9];
  // Eight padded hex digits complete the 24-digit prefix to the 32 of a journal id: 255 becomes
  // 000000ff.
  snprintf(low, sizeof low, "%08x", unsigned(id));
  return std::string(kMessageIdPrefix) + low;
}

void tavoJournalSetDomain(int domain) { tDomain = domain; }

bool tavoJournalSend(int id, int priority, const char* file, int line, const std::string& text) {
  std::string fields[] = {
      "MESSAGE=" + text,
      "PRIORITY=" + std::to_string(priority),
      std::string("CODE_FILE=") + file,
      "CODE_LINE=" + std::to_string(line),
      std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name,
      "",
      "",
      "",
  };
  size_t n = 5;
  if (id != 0) {
    fields[n++] = "MESSAGE_ID=" + tavoJournalMessageId(id);
    const char* name = messageName(id);
    if (name) fields[n++] = std::string("TAVO_MESSAGE=") + name;
  }
  if (tDomain >= 0 && tDomain < TAVO_NUM_DOMAINS)
    fields[n++] = std::string("TAVO_DOMAIN=") + tavoDomainLetter(unsigned(tDomain));
  iovec iov[sizeof fields / sizeof fields[0]];
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  return sd_journal_sendv(iov, int(n)) == 0;
}
