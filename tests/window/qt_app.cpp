// One QApplication for every test of this binary, made before the first test runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

namespace {

class QtApplication : public testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    // Qt's file dialog keeps its history in the settings: not in the user's own.
    QStandardPaths::setTestModeEnabled(true);
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace
