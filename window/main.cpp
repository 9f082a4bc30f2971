#include <QApplication>

#include "window/qiv.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  window::Qiv qiv;
  qiv.show();
  return app.exec();
}
