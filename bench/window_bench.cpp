// The window's handlers over the full pattern library: what a press on "Find similarity"
// and a keystroke in an editor cost until both diagrams are painted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <fstream>
#include <memory>

#include "bench/million_rows.h"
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

// Load of a million rows, from the file chosen to both diagrams and the editors painted: the
// reading, both editors filled, both patterns parsed, the search. Counter "extra_peak_MiB": the
// most resident memory that the loads added to the window's, a reload over a million rows
// included.
void BM_LoadMillionRows(benchmark::State& state) {
  static const QTemporaryDir folder;
  const std::string path = bench_support::OpenpyxlMillionRows(folder.path().toStdString());
  if (path.empty()) {
    state.SkipWithError("no workbook (openpyxl missing?)");
    return;
  }
  window::Qiv& w = Window();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const double before = static_cast<double>(bench_support::StatusKilobytes("VmRSS:"));
  for (auto _ : state) {
    w.LoadWorkbook(QFile::decodeName(path.c_str()));
    w.OnFind();
    QApplication::processEvents();
    w.repaint();
  }
  state.counters["extra_peak_MiB"] =
      (static_cast<double>(bench_support::StatusKilobytes("VmHWM:")) - before) / 1024;
  state.counters["lines"] = static_cast<double>(w.ItemsH.document()->blockCount());
  // The other benchmarks run on the examples.
  w.SetDefaultPatterns();
  w.OnFind();
}
BENCHMARK(BM_LoadMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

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
