#pragma once
// A window over a small pattern library of its own: the cache file is written into a
// temporary folder that is the current folder while the window starts, so start-up loads
// it instead of generating the full library.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "model/model.h"
#include "window/pattern_text.h"
#include "window/qiv.h"

namespace window::testing_support {

// The library's curve of a resampled measurement (rows at 0 to 359 degrees), in the
// library's indexing (j at j - 180 degrees).
inline model::LibraryPattern AsLibraryCurve(std::string_view text) {
  model::PatternTable table = ParsePatternLines(text);
  ResampleTo360(table);
  model::LibraryPattern curve{};
  for (int j = 0; j < model::PatternSize; ++j) curve[j] = table[(j + 180) % 360][1];
  return curve;
}

// "000ND00" fits every measurement; the other two fit the example patterns exactly, so a
// search over the examples finds them.
inline constexpr const char* HorizontalCode = "045EA20";
inline constexpr const char* VerticalCode = "007EB22";

inline model::PatternLibrary SmallLibrary() {
  model::PatternLibrary lib;
  model::LibraryPattern omni;
  omni.fill(1.0);
  lib.codes = {"000ND00", HorizontalCode, VerticalCode};
  lib.patterns.push_back(omni);
  lib.patterns.push_back(AsLibraryCurve(HorizontalExample));
  lib.patterns.push_back(AsLibraryCurve(VerticalExample));
  return lib;
}

// How many WhenModalShows wait for their modal window.
inline int expectedModals = 0;

// Closes a modal window that no test waits for, after about five seconds, and fails the test:
// a handler that shows an unexpected prompt (a save that fails, say) would otherwise wait for
// an answer that never comes, and the test would hang instead of failing.
class UnexpectedModalGuard {
 public:
  UnexpectedModalGuard() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || expectedModals > 0) {
        ticks_ = 0;
        return;
      }
      if (++ticks_ < 50) return;
      ticks_ = 0;
      QString text;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) text = box->text();
      ADD_FAILURE() << "a modal window that the test did not expect: "
                    << modal->metaObject()->className() << " " << text.toStdString();
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      } else {
        modal->close();
      }
    });
    timer_.start(100);
  }

 private:
  QTimer timer_;
  int ticks_ = 0;
};

class QivTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new QTemporaryDir;
    ASSERT_TRUE(folder_->isValid());
    previous_ = new QString(QDir::currentPath());
    ASSERT_TRUE(QDir::setCurrent(folder_->path()));
    model::SavePatternLibrary(model::CacheFileName, SmallLibrary());
  }
  static void TearDownTestSuite() {
    QDir::setCurrent(*previous_);
    delete previous_;
    delete folder_;
  }
  void SetUp() override {
    guard_ = std::make_unique<UnexpectedModalGuard>();
    qiv_ = std::make_unique<Qiv>();
  }
  void TearDown() override {
    qiv_.reset();
    guard_.reset();
  }

  static QString Folder() { return folder_->path(); }
  Qiv& W() { return *qiv_; }

 private:
  static inline QTemporaryDir* folder_ = nullptr;
  static inline QString* previous_ = nullptr;
  std::unique_ptr<UnexpectedModalGuard> guard_;
  std::unique_ptr<Qiv> qiv_;
};

// Runs act on the next modal window once it shows, from inside the modal loop that a
// handler opens. Gives up after about five seconds, so that a test that expects a dialog
// which never comes fails instead of hanging.
inline void WhenModalShows(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  ++expectedModals;
  QObject::connect(timer, &QTimer::timeout, [timer, tries, act = std::move(act)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal && ++*tries < 500) return;
    timer->stop();
    timer->deleteLater();
    --expectedModals;
    if (modal) {
      act(modal);
    } else {
      ADD_FAILURE() << "no modal window showed";
    }
  });
  timer->start(10);
}

}  // namespace window::testing_support
