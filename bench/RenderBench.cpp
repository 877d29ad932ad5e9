// The render of a panel of 20,000 lines into a view without a window: the
// lines, counters and scroll extent, as the window gets them. It reads no
// image; its floor is a copy of as many bytes as its lines hold.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/BenchSupport.h"

#include "volume/FileItem.h"
#include "panels/Panel.h"
#include "panels/Render.h"
#include "panels/TextView.h"

namespace {

// A listing like that of \BIG: "." and "..", then long-named files of
// assorted sizes.
FileItem* MakeList(int files) {
  FileItem* head = nullptr;
  FileItem** tail = &head;
  auto add = [&](std::string name, std::uint32_t attributes, std::uint32_t size) {
    auto* item = new FileItem;
    item->Name = std::move(name);
    item->Attributes = attributes;
    item->Size = size;
    *tail = item;
    tail = &item->Next;
  };
  add(". ", 0x10, 0);
  add("..", 0x10, 0);
  char name[64];
  for (int i = 1; i <= files; ++i) {
    std::snprintf(name, sizeof name, "%05d Quarterly report.doc", i);
    add(name, 0x20, static_cast<std::uint32_t>(i) * 977u);
  }
  return head;
}

void BM_Render(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Panel panel;
  panel.Number = 2;
  panel.Items = MakeList(files);
  TextView view;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    panel.DirCount = 0;
    panel.FileCount = 0;
    RenderPanel(view, panel);
    benchmark::DoNotOptimize(view.panels[1].lines.data());
  }
  auto t1 = std::chrono::steady_clock::now();
  const double each = std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(state.iterations());
  std::size_t bytes = 0;
  for (const std::string& line : view.panels[1].lines) bytes += line.size();
  // The floor of making that text: a copy of as many bytes between two
  // resident buffers.
  std::vector<char> from(bytes, 'x');
  std::vector<char> to(bytes, 0);
  const double copy = bench::MedianSeconds(101, [&] {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(view.panels[1].lines.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["lines"] = static_cast<double>(view.panels[1].lines.size());
  state.counters["copy_ms"] = copy * 1e3;
  state.counters["x_copy"] = each / copy;
  FreeFileList(panel.Items);
}

}  // namespace

BENCHMARK(BM_Render)->Arg(2000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMicrosecond);
