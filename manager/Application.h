// The application object and the guarded entry: an exception that escapes
// the window's start or its message loop is shown, and the process still
// ends with status 0.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <string>

class ManagerApplication : public QApplication {
  Q_OBJECT

 public:
  ManagerApplication(int& argc, char** argv);

  // Delivers events; an exception thrown by a handler ends the message loop
  // and is kept for RethrowEscaped, as it may not unwind through the toolkit.
  bool notify(QObject* receiver, QEvent* event) override;

  // Throws the exception that ended the loop, if one did.
  void RethrowEscaped();

 private:
  std::exception_ptr escaped_;
};

// Runs body. A std::exception that escapes it is shown by show with its
// what(); anything else thrown is shown with an empty message. Returns 0 in
// every case.
int RunGuarded(const std::function<void()>& body, const std::function<void(const std::string&)>& show);

// The error box of the device layer as a Qt message box: title, text, one
// OK button, no icon, no owner window, blocking.
void InstallMessageBoxSink();
// The error box and escaped exceptions printed on stderr instead (text mode,
// screenshots).
void InstallStderrSink();

// Shows an escaped exception's message in a message box.
void ShowExceptionBox(const std::string& message);
