// The window's handlers over the full pattern library: what a press on "Find similarity"
// and a keystroke in an editor cost until both diagrams are painted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <memory>

#include "model/model.h"
#include "window/qiv.h"

namespace {

// The one window of the run, made in main() before the benchmarks run and destroyed after
// them, while Qt is still whole.
window::Qiv* TheWindow = nullptr;

window::Qiv& Window() { return *TheWindow; }

void RepaintDiagrams(window::Qiv& w) {
  w.drawH.repaint();
  w.drawV.repaint();
}

void BM_OnFind(benchmark::State& state) {
  window::Qiv& w = Window();
  state.counters["library_codes"] = static_cast<double>(model::library.codes.size());
  for (auto _ : state) w.OnFind();
}
BENCHMARK(BM_OnFind)->Unit(benchmark::kMillisecond);

// From the press to both diagrams painted on screen.
void BM_FindAndRepaint(benchmark::State& state) {
  window::Qiv& w = Window();
  for (auto _ : state) {
    w.OnFind();
    RepaintDiagrams(w);
  }
}
BENCHMARK(BM_FindAndRepaint)->Unit(benchmark::kMillisecond);

void BM_OnEdit(benchmark::State& state) {
  window::Qiv& w = Window();
  w.OnFind();  // the code fields hold library codes, as after a search
  for (auto _ : state) w.OnEdit();
}
BENCHMARK(BM_OnEdit)->Unit(benchmark::kMillisecond);

void BM_EditAndRepaint(benchmark::State& state) {
  window::Qiv& w = Window();
  w.OnFind();
  for (auto _ : state) {
    w.OnEdit();
    RepaintDiagrams(w);
  }
}
BENCHMARK(BM_EditAndRepaint)->Unit(benchmark::kMillisecond);

void BM_RedrawDiagrams(benchmark::State& state) {
  window::Qiv& w = Window();
  w.OnFind();
  for (auto _ : state) w.RedrawDiagrams();
}
BENCHMARK(BM_RedrawDiagrams)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The library is generated (or loaded) in a folder of the run's own, as the program does
  // in its current folder.
  QTemporaryDir folder;
  const QString previous = QDir::currentPath();
  QDir::setCurrent(folder.path());
  auto qiv = std::make_unique<window::Qiv>();
  QDir::setCurrent(previous);
  qiv->show();
  QApplication::processEvents();
  TheWindow = qiv.get();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheWindow = nullptr;
  return 0;
}
