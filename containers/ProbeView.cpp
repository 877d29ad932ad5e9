#include "containers/ProbeView.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kTableSpan = kMiB;          // of the disk's start and end
constexpr std::uint64_t kVolumeHead = kMiB;         // of a volume's start, while the budget lasts
constexpr std::uint64_t kVolumeHeadSpent = 64 * 1024;  // after it
constexpr std::uint64_t kVolumeTail = 128 * 1024;   // superblocks kept at a volume's end
constexpr std::uint64_t kHeadBudget = 64 * kMiB;    // bytes copied at full volume heads
constexpr std::uint64_t kMaxGptArray = 4 * kMiB;    // more than the drive table's scan reads
constexpr std::uint64_t kMftSpan = 64 * 1024;       // the first MFT records ($MFT to $Volume and past)
constexpr std::size_t kPage = 4096;

using Bytes = std::span<const std::uint8_t>;
std::uint64_t Le(Bytes b, std::size_t at, std::size_t width) {
  if (at > b.size() || b.size() - at < width) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// A source that notes where it was read.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(ByteSource& inner) : inner_(inner) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    reads.emplace_back(offset, n);
    return inner_.ReadAt(offset, buf, n, code);
  }
  std::uint64_t Size() const override { return inner_.Size(); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  ByteSource& inner_;
};

}  // namespace

std::unique_ptr<ProbeView> ProbeView::Direct(int fd) {
  std::unique_ptr<ProbeView> v(new ProbeView);
  v->fd_ = fd;
  return v;
}

std::unique_ptr<ProbeView> ProbeView::Copied(std::shared_ptr<ByteSource> source, std::string* error) {
  const int fd = ::memfd_create("quillmoor-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = std::string("no memory file for probing: ") + std::strerror(errno);
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(source->Size())) != 0) {
    *error = std::string("no memory file for probing: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ProbeView> v(new ProbeView);
  v->fd_ = fd;
  v->owned_ = true;
  v->source_ = std::move(source);
  return v;
}

ProbeView::~ProbeView() {
  if (owned_) ::close(fd_);
}

void ProbeView::Copy(std::uint64_t offset, std::uint64_t length) {
  if (!source_) return;
  const std::uint64_t size = source_->Size();
  if (offset >= size) return;
  length = std::min(length, size - offset);
  std::vector<std::uint8_t> buf(kMiB);
  // bound: length / 1 MiB pieces
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    std::uint32_t code = 0;
    const std::int64_t got = source_->ReadAt(offset + done, buf.data(), want, &code);
    if (got <= 0) return;  // unreadable bytes stay zeros, as nothing is found there
    // Only pages that hold something take memory.
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kPage) {  // bound: the piece's pages
      const std::size_t n = std::min<std::size_t>(kPage, static_cast<std::size_t>(got) - at);
      const auto* p = buf.data() + at;
      if (std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; })) continue;
      if (::pwrite(fd_, p, n, static_cast<off_t>(offset + done + at)) != static_cast<ssize_t>(n)) return;
    }
    copied_ += static_cast<std::uint64_t>(got);
    done += static_cast<std::uint64_t>(got);
    if (static_cast<std::size_t>(got) < want) return;
  }
}

void ProbeView::CoverTables(std::uint32_t sectorSize) {
  if (!source_) return;
  const std::uint64_t size = source_->Size();
  Copy(0, kTableSpan);
  if (size > kTableSpan) Copy(size - kTableSpan, kTableSpan);
  // Every table sector of the DOS walk (the MBR and the EBR chains), and the
  // first sectors of each entry (tables nested in a partition).
  RecordingSource recorder(*source_);
  const DosTableWalk walk = WalkDosTable(recorder, sectorSize, kMaxBlkidChainLinks);
  for (const auto& [at, n] : recorder.reads) Copy(at, n);  // bound: the walk's reads
  for (const DosEntry& e : walk.entries) Copy(e.firstSector * sectorSize, 64 * 1024);  // bound: the walk's entries
  // A GPT's entry arrays wherever its headers put them.
  std::vector<std::uint8_t> header(sectorSize);
  const std::uint64_t lastLba = size / sectorSize ? size / sectorSize - 1 : 0;
  for (std::uint64_t lba : {std::uint64_t{1}, lastLba}) {  // bound: two headers
    std::uint32_t code = 0;
    if (source_->ReadAt(lba * sectorSize, header.data(), header.size(), &code) != static_cast<std::int64_t>(header.size()))
      continue;
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) continue;
    const std::uint64_t arrayLba = Le(header, 72, 8);
    const std::uint64_t bytes = Le(header, 80, 4) * Le(header, 84, 4);
    if (arrayLba > size / sectorSize) continue;
    Copy(arrayLba * sectorSize, std::min(bytes, kMaxGptArray));
  }
}

void ProbeView::CoverVolume(std::uint64_t offset, std::uint64_t length) {
  if (!source_ || length == 0) return;
  const std::uint64_t head = copied_ < kHeadBudget ? kVolumeHead : kVolumeHeadSpent;
  Copy(offset, std::min(length, head));
  if (length > kVolumeTail) Copy(offset + length - kVolumeTail, kVolumeTail);
  // NTFS: libblkid reads the MFT's first records (the $Volume record).
  std::vector<std::uint8_t> boot(512);
  std::uint32_t code = 0;
  if (source_->ReadAt(offset, boot.data(), boot.size(), &code) != static_cast<std::int64_t>(boot.size())) return;
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return;
  const std::uint64_t bytesPerSector = Le(boot, 11, 2);
  std::uint64_t sectorsPerCluster = Le(boot, 13, 1);
  if (sectorsPerCluster > 0x80) sectorsPerCluster = sectorsPerCluster < 0xF4 ? 0 : std::uint64_t{1} << (256 - sectorsPerCluster);
  const std::uint64_t cluster = bytesPerSector * sectorsPerCluster;
  const std::uint64_t mftLcn = Le(boot, 48, 8);
  if (cluster == 0 || mftLcn > length / cluster) return;
  Copy(offset + mftLcn * cluster, std::min(kMftSpan, length - mftLcn * cluster));
}

void ProbeView::Seal() {
  if (!owned_) return;
  (void)::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

}  // namespace platform
