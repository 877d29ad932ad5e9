// The benchmark runner. Every large buffer is a fresh mapping, as in a
// process that has just started: with glibc's default the mmap threshold
// grows after the first large free, and later iterations would reuse pages
// already touched, which no real open of a volume does.
#include <benchmark/benchmark.h>
#include <malloc.h>

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // glibc's default, held fixed
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
