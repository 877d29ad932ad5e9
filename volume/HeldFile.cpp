/*
 * Serves a file's content from one open platform file, held until the content is destroyed. Reads,
 * hole queries, the write time and the closing each take the reader's lock first and then the
 * second one, if given.
 */
#include "volume/HeldFile.h"

#include "platform/ReadBound.h"

struct HeldFileContent::Hold {
  Hold(std::recursive_mutex& lock, std::recursive_mutex* also) : first(lock) {
    if (also != nullptr) second = std::unique_lock<std::recursive_mutex>(*also);
  }
  std::lock_guard<std::recursive_mutex> first;
  // Declared after first, so it is released before it.
  std::unique_lock<std::recursive_mutex> second;
};

HeldFileContent::HeldFileContent(std::string name, std::recursive_mutex& lock, std::unique_ptr<platform::File> file,
                                 std::recursive_mutex* also)
    : FileContent(std::move(name), file->Size(), file->Size()), lock_(lock), also_(also), file_(std::move(file)) {}

// Closed here in the body, while the locks are held; left to the member's own destruction, the
// file would close after hold is gone.
HeldFileContent::~HeldFileContent() {
  Hold hold(lock_, also_);
  file_.reset();
}

bool HeldFileContent::WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const {
  Hold hold(lock_, also_);
  return file_->WriteTime(seconds, nanoseconds);
}

std::int64_t HeldFileContent::ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) {
  Hold hold(lock_, also_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < n) {  // bound: every pass stores at least one byte or stops
    const std::int64_t got = file_->ReadAt(offset + done, out + done, n - done);
    if (got <= 0) {
      *cause = got < 0 ? ErrorCodeText(platform::LastError()) : "the file ends early";
      // Bytes already stored count as a short read, which ReadAt then narrows from that point; -1
      // means that nothing was stored.
      return done == 0 ? -1 : static_cast<std::int64_t>(done);
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool HeldFileContent::HoleSome(std::uint64_t offset, std::uint64_t* end) {
  Hold hold(lock_, also_);
  return file_->HoleAt(offset, end);
}

std::string ErrorCodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  if (code == platform::kErrorTimeout) {
    // A stall is told with the bound it overran, which the user can widen.
    const auto ms = platform::ReadBound().count();
    // A bound of 30000 reads as "30 s", one of 1500 as "1500 ms", so no fraction is lost.
    text += " (no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + ")";
  }
  return text;
}
