#ifndef CLI_FIXTURE_H
#define CLI_FIXTURE_H

// A private runtime root per test and the helpers to run rapcm in it.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"

class CliTest : public ::testing::Test {
 protected:
  CliResult rapcm(std::vector<std::string> args) {
    args.insert(args.begin(), RAPCM_BIN);
    return cliRun(args, cliEnvironment(root.path()));
  }
  CliPty* rapcmOnPty(std::vector<std::string> args) {
    args.insert(args.begin(), RAPCM_BIN);
    return new CliPty(args, cliEnvironment(root.path()));
  }

  // Ap_Id -> the table's words (Type, Receptacle, Occupant, Condition, Busy)
  // of `rapcm -d 3 list`.
  std::map<std::string, std::vector<std::string>> listDomain3() {
    CliResult r = rapcm({"-d", "3", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string apId, w;
      words >> apId;
      std::vector<std::string>& row = rows[apId];
      while (row.size() < 5 && words >> w) row.push_back(w);
    }
    return rows;
  }
  std::string occupant(const std::string& apId) { return word(apId, 2); }
  std::string receptacle(const std::string& apId) { return word(apId, 1); }

  CliRoot root;

 private:
  std::string word(const std::string& apId, size_t i) {
    auto rows = listDomain3();
    auto it = rows.find(apId);
    return it == rows.end() || it->second.size() <= i ? "(not listed)" : it->second[i];
  }
};

#endif
