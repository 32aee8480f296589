// Small helpers of the end-to-end tests: settings from the test's environment, file presence,
// bounded waiting, and counting and timing in logs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace trel::e2e {

// The variable's value, "" when unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True when something (a link included) is at `path`.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits up to `limit` for `done`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// How often `needle` stands in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The line of `log` holding `needle`, "" when none does.
inline std::string lineWith(const std::string& log, const std::string& needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, log.find('\n', at) - from);
}

// The time of day in milliseconds of the first line of `log` holding `needle` (its
// time=YYYY-MM-DDTHH:MM:SS.mmm...), -1 when there is none.
inline int64_t logMillis(const std::string& log, const std::string& needle) {
  const std::string line = lineWith(log, needle);
  const size_t t = line.find("time=");
  if (t == std::string::npos || line.size() < t + 28) return -1;
  const std::string hms = line.substr(t + 16, 12);  // HH:MM:SS.mmm
  return ((std::stoll(hms.substr(0, 2)) * 60 + std::stoll(hms.substr(3, 2))) * 60 +
          std::stoll(hms.substr(6, 2))) *
             1000 +
         std::stoll(hms.substr(9, 3));
}

// A pass with one stalled device, from the first line of `log` holding `from` to the first
// holding `to`: printed for the record as `what`, and checked to have cost that device's budget
// and not much more.
inline void expectPassOfOneBudget(const std::string& log, const std::string& from,
                                  const std::string& to, int64_t budgetMs,
                                  const std::string& what) {
  const int64_t start = logMillis(log, from), end = logMillis(log, to);
  ASSERT_TRUE(start >= 0 && end >= 0) << "no line with " << from << " or " << to << "\n" << log;
  const int64_t pass = end - start;
  std::cout << "[ measured ] " << what << ": " << pass << " ms (budget " << budgetMs << " ms)\n";
  EXPECT_GE(pass, budgetMs) << log;
  EXPECT_LT(pass, budgetMs + 3000) << log;
}

}  // namespace trel::e2e
