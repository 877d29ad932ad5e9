// The benchmark runner. Every large buffer is a fresh mapping, as in a
// process that has just started: with glibc's default the mmap threshold
// grows after the first large free, and later iterations would reuse pages
// already touched, which no real open of a volume does.
//
// --qm_markdown=FILE also writes the results as a Markdown table (the median
// rows when the cases are repeated), for bench/RESULTS.md.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) runs_.push_back(r);
  }
  const std::vector<Run>& Runs() const { return runs_; }

 private:
  std::vector<Run> runs_;
};

std::string Counter(const benchmark::BenchmarkReporter::Run& r, const char* name, const char* format,
                    double scale = 1) {
  auto it = r.counters.find(name);
  if (it == r.counters.end()) return "";
  char text[64];
  std::snprintf(text, sizeof text, format, it->second.value * scale);
  return text;
}

// Bytes or items per second with a unit prefix.
std::string Rate(const benchmark::BenchmarkReporter::Run& r, const char* name, const char* unit) {
  auto it = r.counters.find(name);
  if (it == r.counters.end()) return "";
  double v = it->second.value;
  const char* prefix = "";
  if (v >= 1e9) {
    v /= 1e9;
    prefix = "G";
  } else if (v >= 1e6) {
    v /= 1e6;
    prefix = "M";
  } else if (v >= 1e3) {
    v /= 1e3;
    prefix = "k";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3g %s%s/s", v, prefix, unit);
  return text;
}

bool WriteMarkdown(const char* path, const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
  bool repeated = false;
  for (const auto& r : runs)
    if (r.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) repeated = true;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  std::fprintf(f, "| Case | Time | Entries or items | Bytes | Plain read | × plain read | Pure copy | × pure copy |\n");
  std::fprintf(f, "|---|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const auto& r : runs) {
    if (repeated && (r.run_type != benchmark::BenchmarkReporter::Run::RT_Aggregate || r.aggregate_name != "median"))
      continue;
    std::string name = r.run_name.str();
    if (r.error_occurred) {
      std::fprintf(f, "| %s | skipped: %s | | | | | | |\n", name.c_str(), r.error_message.c_str());
      continue;
    }
    std::fprintf(f, "| %s | %.4g %s | %s | %s | %s | %s | %s | %s |\n", name.c_str(), r.GetAdjustedRealTime(),
                 benchmark::GetTimeUnitString(r.time_unit), Rate(r, "items_per_second", "").c_str(),
                 Rate(r, "bytes_per_second", "B").c_str(), Counter(r, "plain_ms", "%.3g ms").c_str(),
                 Counter(r, "x_read", "%.2f").c_str(), Counter(r, "copy_ms", "%.3g ms").c_str(),
                 Counter(r, "x_copy", "%.2f").c_str());
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // glibc's default, held fixed
  const char* markdown = nullptr;
  constexpr const char* kFlag = "--qm_markdown=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0)
      markdown = argv[i] + std::strlen(kFlag);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (markdown != nullptr && !WriteMarkdown(markdown, collector.Runs())) {
    std::fprintf(stderr, "cannot write %s\n", markdown);
    return 1;
  }
  return 0;
}
