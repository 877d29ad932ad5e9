// The file viewer's paging without a window, over a file of 6 GiB made in
// memory: the first page, a line down, a page down, the last page, and a
// jump to the middle, in the text view (lines of text, and zeros, which make
// one endless line) and in the hex view. Each case builds and shows one
// page as the window asks for it; reads cost a copy from memory here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "panels/FileViewer.h"

namespace {

constexpr std::uint64_t kSize = std::uint64_t{6} << 30;
constexpr int kLines = 50;
constexpr int kColumns = 120;

// Text lines of 60 to 99 characters, or zeros.
class MadeBytes final : public FileBytes {
 public:
  explicit MadeBytes(bool text) : text_(text) {}
  std::uint64_t Size() const override { return kSize; }
  std::uint64_t Readable() const override { return kSize; }
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!text_) {
      std::memset(out.data(), 0, out.size());
      return true;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t at = offset + i;
      out[i] = static_cast<std::uint8_t>(at % 97 == 96 ? '\n' : 'a' + at % 26);
    }
    return true;
  }

 private:
  bool text_;
};

class NoView final : public ViewerView {
 public:
  void SetLines(std::vector<std::string> lines) override { benchmark::DoNotOptimize(lines.data()); }
  void SetScroll(int, int, int) override {}
  void SetStatus(const std::string&) override {}
  void SetModeCaption(const std::string&) override {}
};

enum Kind { kText, kZeros, kHex };

std::unique_ptr<FileViewer> Open(NoView& view, int kind) {
  auto viewer = std::make_unique<FileViewer>(view, std::make_unique<MadeBytes>(kind != kZeros));
  viewer->SetPage(kLines, kColumns);
  if (kind == kHex) viewer->SetMode(ViewMode::kHex);
  return viewer;
}

void BM_ViewerOpen(benchmark::State& state) {
  NoView view;
  for (auto _ : state) benchmark::DoNotOptimize(Open(view, static_cast<int>(state.range(0))));
}

void BM_ViewerLineDown(benchmark::State& state) {
  NoView view;
  auto viewer = Open(view, static_cast<int>(state.range(0)));
  viewer->ScrollTo(1 << 28);
  for (auto _ : state) viewer->Scroll(1);
}

void BM_ViewerLineUp(benchmark::State& state) {
  NoView view;
  auto viewer = Open(view, static_cast<int>(state.range(0)));
  viewer->End();
  for (auto _ : state) {
    viewer->Scroll(-1);
    if (viewer->Top() == 0) viewer->End();
  }
}

void BM_ViewerPageDown(benchmark::State& state) {
  NoView view;
  auto viewer = Open(view, static_cast<int>(state.range(0)));
  for (auto _ : state) viewer->PageDown();
}

void BM_ViewerEnd(benchmark::State& state) {
  NoView view;
  auto viewer = Open(view, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    viewer->Home();
    viewer->End();
  }
}

void BM_ViewerJump(benchmark::State& state) {
  NoView view;
  auto viewer = Open(view, static_cast<int>(state.range(0)));
  int value = 0;
  for (auto _ : state) {
    value = (value + 123456789) % (1 << 29);
    viewer->ScrollTo(value);
  }
}

#define VIEWER_CASES(f) BENCHMARK(f)->ArgName("text_zeros_hex")->Arg(kText)->Arg(kZeros)->Arg(kHex)->Unit(benchmark::kMicrosecond)
VIEWER_CASES(BM_ViewerOpen);
VIEWER_CASES(BM_ViewerLineDown);
VIEWER_CASES(BM_ViewerLineUp);
VIEWER_CASES(BM_ViewerPageDown);
VIEWER_CASES(BM_ViewerEnd);
VIEWER_CASES(BM_ViewerJump);

}  // namespace
