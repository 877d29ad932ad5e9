// A file that something else holds open for a reader (the system's file of a
// mounted drive, a lister's file in its child process), as a file's content:
// every call under the reader's lock, and under a second lock where one is
// given, the close included (it is a request to the holder too).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Platform.h"
#include "volume/FileContent.h"

class HeldFileContent final : public FileContent {
 public:
  // also: a lock the holder needs besides the reader's, taken after it; may be null.
  HeldFileContent(std::string name, std::recursive_mutex& lock, std::unique_ptr<platform::File> file,
                  std::recursive_mutex* also = nullptr);
  ~HeldFileContent() override;

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override;

 protected:
  // A file that ends early (it shrank since it was opened) counts as a
  // failed read where it ends.
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override;
  // The file's own answer (the caller cuts it to the readable end).
  bool HoleSome(std::uint64_t offset, std::uint64_t* end) override;

 private:
  struct Hold;
  std::recursive_mutex& lock_;
  std::recursive_mutex* also_;
  std::unique_ptr<platform::File> file_;
};

// The text of a code as the readers' messages give it: the system's text
// without its line end, or "error N" for a code without one; a read that
// did not answer in time says the bound: "Connection timed out (no answer
// within 30 s)".
std::string ErrorCodeText(std::uint32_t code);
