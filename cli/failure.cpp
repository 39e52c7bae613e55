#include "failure.h"

#include <stdio.h>

#include "commands.h"
#include "platform_view.h"
#include "shown_text.h"
#include "status.h"
#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>

std::string blamedName(const std::string& text, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (text.compare(0, n.size(), n) != 0) continue;
    if (text.size() == n.size() || text[n.size()] == ':' || text[n.size()] == ' ') return n;
  }
  return "";
}

Failure describeFailure(const Options& o, int status, const std::string& reason, const std::string& agentText,
                        const std::vector<std::string>& names) {
  Failure f;
  f.status = status;
  f.reason = reason;
  f.agentText = agentText;
  f.ap = names.size() == 1 ? names[0] : blamedName(agentText, names);
  if (status == RAPCM_INVAL && !f.ap.empty() && o.domain >= 0) {
    std::string owner = ownerText(f.ap);
    if (!owner.empty() && owner.find(std::string("domain ") + tavoDomainLetter(unsigned(o.domain))) == std::string::npos)
      f.agentText += " (" + owner + ")";
  }
  return f;
}

Failure describeFailure(const Options& o, int status, const std::string& agentText,
                        const std::vector<std::string>& names) {
  return describeFailure(o, status, statusText(status), agentText, names);
}

std::string failureLine(const Options& o, const Failure& f) {
  std::string line = "rapcm: " + o.verbName;
  if (o.verb->function == nullptr && o.verb->run == runPrivate) line += " " + o.function;
  if (!f.ap.empty())
    line += " " + f.ap;
  else
    for (const std::string& ap : o.apIds) line += " " + ap;
  line += ": " + f.reason;
  if (!f.agentText.empty()) line += ": " + f.agentText;
  return shownText(line);
}

int reportFailure(const Options& o, const Failure& f) {
  fprintf(stderr, "%s\n", failureLine(o, f).c_str());
  return 1;
}
