// Which platform backend stands behind the disk numbers and drive letters.
#pragma once

#include <memory>
#include <string>

#include "manager/CommandLine.h"
#include "platform/Platform.h"

// The backend for the command line: the images as physical disks when some
// are given; otherwise the machine's own disks. Null with the reason in
// *error when the backend cannot be made.
std::unique_ptr<platform::Platform> MakeBackend(const Options& options, std::string* error);
