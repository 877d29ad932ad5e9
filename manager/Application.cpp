#include "manager/Application.h"

#include <QMessageBox>
#include <QString>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>

#include "platform/Platform.h"

ManagerApplication::ManagerApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("quillmoor"));
  // The classic style draws the group boxes with their title in the frame
  // line and 3D edges, the look the window's layout was drawn for; the
  // desktop's own style is kept where it is missing.
  if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) setStyle(classic);
}

bool ManagerApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    if (!escaped_) escaped_ = std::current_exception();
    exit(0);
    return false;
  }
}

void ManagerApplication::RethrowEscaped() {
  if (!escaped_) return;
  std::exception_ptr e = escaped_;
  escaped_ = nullptr;
  std::rethrow_exception(e);
}

int RunGuarded(const std::function<void()>& body, const std::function<void(const std::string&)>& show) {
  try {
    body();
  } catch (const std::exception& e) {
    show(e.what());
  } catch (...) {
    show(std::string());
  }
  return 0;
}

void InstallMessageBoxSink() {
  platform::SetMessageSink([](const std::string& title, const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
  });
}

void InstallStderrSink() {
  platform::SetMessageSink([](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
}

void ShowExceptionBox(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QString::fromStdString(message),
                  QMessageBox::Ok);
  box.exec();
}
