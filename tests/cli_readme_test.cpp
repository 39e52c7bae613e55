// The README's rapcm examples, run as written against the simulated
// platform: each ### section of the command's chapter from the starting
// state, its commands in order. status_time differs from run to run and
// is not compared; "..." ends a cut example; monitor runs until stopped
// and is left out.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/cli_fixture.h"

namespace {

struct Example {
  std::string section;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // stdout and stderr lines, in order
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    if (w != "</dev/null") out.push_back(w);  // the test's stdin is /dev/null anyway
  return out;
}

// The "$ rapcm ..." examples of the rapcm chapter, grouped by section.
std::vector<std::vector<Example>> readmeExamples() {
  std::ifstream in(README_PATH);
  std::vector<std::vector<Example>> sections;
  std::string line, section;
  bool chapter = false, block = false;
  Example* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) chapter = line == "## The `rapcm` command";
    if (!chapter) continue;
    if (line.rfind("### ", 0) == 0) {
      section = line;
      sections.emplace_back();
    }
    if (line.rfind("```", 0) == 0) {
      block = !block;
      current = nullptr;
      continue;
    }
    if (!block || sections.empty()) continue;
    if (line.rfind("$ rapcm ", 0) == 0 && line.find(" monitor") == std::string::npos) {
      std::vector<std::string> args = words(line.substr(8));
      sections.back().push_back({section, args, {}});
      current = &sections.back().back();
    } else if (line.rfind("$ ", 0) == 0) {
      current = nullptr;
    } else if (current && !line.empty()) {
      current->expected.push_back(line);
    }
  }
  return sections;
}

std::string normalised(const std::string& line) {
  static const std::regex time("(status_time\"?: )[0-9]+");
  return std::regex_replace(line, time, "$1N");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(normalised(l));
  }
  return out;
}

class CliReadmeTest : public CliTest {
 protected:
  // What the example's command prints on stdout and on stderr; on a
  // terminal (for a question answered there) both come as one.
  void run(const Example& e, std::vector<std::string>& out, std::vector<std::string>& err) {
    bool answered = false;
    for (const std::string& l : e.expected)
      answered |= l.find("[y/N] y") != std::string::npos && l.find("(-y)") == std::string::npos;
    if (!answered) {
      CliResult r = rapcm(e.args);
      out = lines(r.out);
      err = lines(r.err);
      return;
    }
    std::unique_ptr<CliPty> pty(rapcmOnPty(e.args));
    EXPECT_TRUE(pty->waitFor("[y/N] ")) << pty->screen();
    pty->type("y\n");
    pty->finish();
    out = lines(pty->screen());
    err.clear();
  }
};

TEST_F(CliReadmeTest, ExamplesPrintWhatTheReadmeShows) {
  std::vector<std::vector<Example>> sections = readmeExamples();
  ASSERT_GE(sections.size(), 8u);
  for (const std::vector<Example>& examples : sections) {
    unlink(root.file("platform.state").c_str());  // every section from the starting platform
    for (const Example& e : examples) {
      std::vector<std::string> out, err, want;
      run(e, out, err);
      for (const std::string& l : e.expected) want.push_back(normalised(l));
      if (!want.empty() && want.back() == "...") {  // a cut example: its start
        want.pop_back();
        if (out.size() > want.size()) out.resize(want.size());
      }
      // stderr's lines may come anywhere between stdout's.
      std::vector<std::string> wantOut;
      for (const std::string& l : want)
        if (std::find(err.begin(), err.end(), l) == err.end()) wantOut.push_back(l);
      std::string what = e.section + ": rapcm " + e.args.back();
      EXPECT_EQ(out, wantOut) << what;
      EXPECT_EQ(out.size() + err.size(), want.size()) << what;
    }
  }
}

}  // namespace
