// quillmoor-window: the two-panel window, and its screenshot. quillmoor
// starts this program for every run that is not --help or --list.
#include <QLocale>
#include <QPixmap>
#include <QString>

#include <memory>
#include <string>

#include "manager/Application.h"
#include "manager/Entry.h"
#include "manager/Language.h"
#include "manager/Manager.h"
#include "platform/Platform.h"

namespace {

int RunWindow(const Options& options, const char* program) {
  const bool screenshot = options.mode == Options::Mode::kScreenshot;
  // No one is there to close a box in a screenshot run.
  if (screenshot) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  ManagerApplication app(argc, argv);
  // Before the window is built: its texts are translated as it is made.
  InstallLanguage(ChooseLanguage(options.language, QLocale::system().uiLanguages()));
  if (screenshot)
    InstallStderrSink();
  else
    InstallMessageBoxSink();

  int status = 0;
  auto show = [screenshot](const std::string& message) {
    if (screenshot)
      Fail("exception: " + message);
    else
      ShowExceptionBox(message);
  };
  RunGuarded(
      [&] {
        Form1 = new TForm1;  // OnCreate: the drive table and the selectors (host: after the first paint)
        Form1->show();       // OnShow: both panels listed
        if (screenshot) {
          Form1->StartListing();     // no waiting for a paint that is not shown to anyone
          Form1->FinishFreeCount();  // the characteristics, as the window shows them once counted
          app.processEvents();
          const QString file = QString::fromStdString(options.screenshotFile);
          if (!Form1->grab().save(file, "PNG")) {
            Fail("cannot save the screenshot to " + options.screenshotFile);
            status = kExitFailure;
          }
          return;
        }
        app.exec();
        app.RethrowEscaped();
      },
      show);
  delete Form1;  // before the application object it belongs to
  Form1 = nullptr;
  return status;
}

int RunWindowMode(const Options& options, char** argv) {
  std::unique_ptr<platform::Platform> backend = MakeCheckedBackend(options);
  if (!backend) return kExitUsage;
  platform::Install(backend.get());
  const int status = RunWindow(options, argv[0]);
  platform::SetMessageSink(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return RunCommandLine(argc, argv, &RunWindowMode); }
