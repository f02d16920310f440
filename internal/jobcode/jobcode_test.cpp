/*
 * Runs Valid and FromFileName over the JSON table at the path given by the JOBCODE_CASES macro.
 */
#include "jobcode/jobcode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

// The table of codes and file names, shared with the customer page's test.
nlohmann::json cases(const char* table) {
  std::ifstream f(JOBCODE_CASES);
  return nlohmann::json::parse(f).at(table);
}

TEST(JobCode, Valid) {
  const auto table = cases("codes");
  // An empty table would let every loop pass silently, so it is checked first; at() throws on a
  // missing table or key.
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    EXPECT_EQ(jobcode::Valid(c.at("code").get<std::string>()), c.at("valid").get<bool>()) << c.dump();
  }
}

TEST(JobCode, FromFileName) {
  const auto table = cases("fileNames");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    EXPECT_EQ(jobcode::FromFileName(c.at("path").get<std::string>()), c.at("code").get<std::string>()) << c.dump();
  }
}

}  // namespace
