// The program's entry without the window: the command line, --help and the
// text mode. The window and the screenshot are left to a runner given by the
// caller, so that this part needs no toolkit.
#pragma once

#include <memory>
#include <string>

#include "manager/CommandLine.h"
#include "platform/Platform.h"

inline constexpr int kExitFailure = 1;  // no disk could be read, the directory could not be listed, the drive of --info not opened, the screenshot not saved
inline constexpr int kExitUsage = 2;    // bad command line, unusable code page, unreadable image, no backend

// "quillmoor: " and the message on stderr.
void Fail(const std::string& message);

// Checks that every image can be read and makes the backend for options;
// null after a message when either fails.
std::unique_ptr<platform::Platform> MakeCheckedBackend(const Options& options);

// Runs the window or the screenshot; argv is the program's own. Returns the
// exit status.
using WindowRunner = int (*)(const Options& options, char** argv);

// A bad command line, --help and --list are handled here; the window and the
// screenshot go to window. Returns the exit status.
int RunCommandLine(int argc, char** argv, WindowRunner window);
