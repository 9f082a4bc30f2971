#include <QApplication>
#include <csignal>

#include "window/qiv.h"

int main(int argc, char* argv[]) {
  // Under a file-size limit (a shell's `ulimit -f`), writing past it would end the process
  // with SIGXFSZ: the cache file would never be saved, so every start would die the same way,
  // and a large Save would lose what was typed. Ignored, such a write fails with an error
  // that is reported like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication app(argc, argv);
  window::Qiv qiv;
  qiv.show();
  return app.exec();
}
