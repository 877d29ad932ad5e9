#include "manager/Entry.h"

#include <cstdio>
#include <optional>

#include "manager/Backend.h"
#include "manager/TextMode.h"
#include "platform/CodePage.h"

namespace {

// The output of the text mode goes out through stdout, fully buffered.
void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int RunList(const Options& options) {
  // The error box of the device layer, on stderr.
  platform::SetMessageSink([](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
  ScanDriveTable();
  if (options.mode == Options::Mode::kInfo) {
    std::string text, error;
    if (!InfoText(options.infoLetter, &text, &error)) {
      Fail(error);
      return kExitFailure;
    }
    Emit(text);
    return 0;
  }
  if (options.listPath.empty()) {
    Emit(DriveTableText());
    return 0;
  }
  // A listing of 20,000 lines is 1 MB: written in 64 KiB pieces, not in
  // stdio's default 4 KiB ones (set before anything is written).
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::string error;
  if (!DirectoryText(options.listPath, stdout, &error)) {
    Fail(error);
    return kExitFailure;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

void Fail(const std::string& message) { std::fprintf(stderr, "quillmoor: %s\n", message.c_str()); }

std::unique_ptr<platform::Platform> MakeCheckedBackend(const Options& options) {
  std::string error;
  if (!CheckImagesReadable(options.images, &error)) {
    Fail(error);
    return nullptr;
  }
  std::unique_ptr<platform::Platform> backend = MakeBackend(options, &error);
  if (!backend) Fail(error);
  return backend;
}

int RunCommandLine(int argc, char** argv, WindowRunner window) {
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
  if (options->mode == Options::Mode::kVersion) {
    Emit(VersionText());
    return 0;
  }
  std::string reason;
  if (!platform::SelectOemCodePage(options->codePage, &reason)) {
    Fail(reason);
    return kExitUsage;
  }
  if (options->mode != Options::Mode::kList && options->mode != Options::Mode::kInfo) return window(*options, argv);
  std::unique_ptr<platform::Platform> backend = MakeCheckedBackend(*options);
  if (!backend) return kExitUsage;
  platform::Install(backend.get());
  const int status = RunList(*options);
  platform::SetMessageSink(nullptr);
  return status;
}
