// Runs one case in a child process, so that a case that crashes, hangs or
// takes memory without bound fails alone and is told apart from the rest:
// the child is killed after a time limit, and its peak memory is measured.
#pragma once

#include <functional>
#include <string>

namespace hostile {

struct ChildResult {
  bool finished = false;  // exited with status 0 within the time limit
  std::string failure;    // how it ended otherwise: the signal or exit status
  std::string report;     // what the case wrote
  long peakGrowthKb = 0;  // peak resident memory above the child's start
};

// Forks, runs the case in the child with an alarm of seconds, and hands back
// the text it returned. The child leaves through exit(), so the leak checker
// of a sanitizer build looks at it.
ChildResult RunInChild(const std::function<std::string()>& run, unsigned seconds);

// Strings of any bytes in a line-based report.
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

}  // namespace hostile
