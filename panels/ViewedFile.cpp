/*
 * Lets a viewer read a listed file through the FileBytes interface: opening obtains a FileContent,
 * and the returned adapter owns it and forwards sizes and reads to it.
 */
#include "panels/ViewedFile.h"

#include "panels/FileContent.h"

namespace {

class ContentBytes final : public FileBytes {
 public:
  explicit ContentBytes(std::unique_ptr<FileContent> content) : content_(std::move(content)) {}
  std::uint64_t Size() const override { return content_->Size(); }
  std::uint64_t Readable() const override { return content_->ReadableEnd(); }
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    const ReadResult r = content_->ReadAt(offset, out.data(), out.size());
    // A short read counts as a failure as well, so callers must keep offset plus length within
    // Readable().
    return !r.failed && r.bytes == out.size();
  }

 private:
  std::unique_ptr<FileContent> content_;
};

}  // namespace

std::unique_ptr<FileBytes> OpenViewedFile(PartInfo* partition, std::string_view panelPath, const FileItem& item,
                                          std::string* name, std::string* error) {
  std::unique_ptr<FileContent> content = OpenFileContent(partition, panelPath, item, error);
  // *name is left untouched when opening fails.
  if (!content) return nullptr;
  *name = content->DisplayName();
  return std::make_unique<ContentBytes>(std::move(content));
}
