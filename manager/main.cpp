// quillmoor: the two-panel disk browser. Parses the command line, installs
// the platform backend and runs the window, a screenshot of it, or the text
// mode.
#include <QPixmap>
#include <QString>

#include <cstdio>
#include <memory>
#include <string>

#include "manager/Application.h"
#include "manager/Backend.h"
#include "manager/CommandLine.h"
#include "manager/Manager.h"
#include "manager/TextMode.h"
#include "platform/Platform.h"

namespace {

constexpr int kExitFailure = 1;  // the directory could not be listed, the screenshot not saved
constexpr int kExitUsage = 2;    // bad command line, unreadable image, no backend

void Fail(const std::string& message) { std::fprintf(stderr, "quillmoor: %s\n", message.c_str()); }

// All the output of the text mode goes out in one write.
void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int RunList(const Options& options) {
  InstallStderrSink();
  ScanDriveTable();
  if (options.listPath.empty()) {
    Emit(DriveTableText());
    return 0;
  }
  std::string out;
  std::string error;
  if (!DirectoryText(options.listPath, &out, &error)) {
    Fail(error);
    return kExitFailure;
  }
  Emit(out);
  return 0;
}

int RunWindow(const Options& options, const char* program) {
  const bool screenshot = options.mode == Options::Mode::kScreenshot;
  // No one is there to close a box in a screenshot run.
  if (screenshot) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  ManagerApplication app(argc, argv);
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
        Form1 = new TForm1;  // OnCreate: the drive table and the selectors
        Form1->show();       // OnShow: both panels listed
        if (screenshot) {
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

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::optional<Options> options = ParseCommandLine(argc, argv, &error);
  if (!options) {
    Fail(error + " (see --help)");
    return kExitUsage;
  }
  if (options->mode == Options::Mode::kHelp) {
    Emit(UsageText());
    return 0;
  }
  if (!CheckImagesReadable(options->images, &error)) {
    Fail(error);
    return kExitUsage;
  }
  std::unique_ptr<platform::Platform> backend = MakeBackend(*options, &error);
  if (!backend) {
    Fail(error);
    return kExitUsage;
  }
  platform::Install(backend.get());
  const int status = options->mode == Options::Mode::kList ? RunList(*options) : RunWindow(*options, argv[0]);
  platform::SetMessageSink(nullptr);
  return status;
}
