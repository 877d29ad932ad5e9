#include "ntfs/NtfsLister.h"

// Standard headers first: the library's support.h defines min and max macros.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>
#include <mutex>
#include <utility>
#include <vector>

#include "ntfs/NtfsRecord.h"
#include "child/ChildLister.h"
#include "platform/CodePage.h"
#include "platform/FindPattern.h"
#include "volume/HeldFile.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QM_LEAK_CHECKER)
#define QM_LEAK_CHECKER 1
#endif
#ifdef QM_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/support.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/compress.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace ntfs {

// The lister answers in the platform's listing interface throughout.
using platform::ByteSource;
using child::ChildLister;
using platform::CodeFromErrno;
using platform::DeletedFind;
using platform::DirEnum;
using child::EntryListEnum;
using platform::File;
using platform::FindData;
using platform::FindPattern;
using platform::FreeSpace;
using platform::LastError;
using platform::ParseFilePath;
using platform::ParseFindPattern;
using platform::SetLastError;
using child::VolumeLister;
using platform::WideToAnsi;
using platform::kDeletedExact;
using platform::kDeletedOverwritten;
using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorIoDevice;
using platform::kErrorNoMoreFiles;
using platform::kErrorNotEnoughMemory;
using platform::kErrorPathNotFound;

namespace {

// The part of the image the library sees as its device.
struct Window {
  std::shared_ptr<ByteSource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t pos = 0;
  // A read did not answer within the read bound since this was cleared: the
  // library may tell it as EIO, so the lister's call says it instead.
  bool timedOut = false;
};

Window* WindowOf(struct ntfs_device* dev) { return static_cast<Window*>(dev->d_private); }

int DevOpen(struct ntfs_device* dev, int flags) {
  // The volume is only ever mounted read-only; anything else is refused.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  WindowOf(dev)->pos = 0;
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}

int DevClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}

// The finest piece a failed read is split into: the smallest sector of a
// disk. Pieces are aligned on the disk's bytes, not the window's.
constexpr std::uint64_t kSplitBytes = 512;

// The bytes from at (n of them) that read before the first that does not:
// all n, fewer where the image ends, or -1 with *code when the first piece
// fails. A read that fails is read again in halves on sector boundaries
// down to one sector, so that one bad sector costs that sector: the good
// halves before it read whole, those after it are not read. A read that did
// not answer in time (kErrorTimeout) is not split, as a stalled disk would
// stall each half. Depth: log2(n / 512) halvings.
std::int64_t ReadPrefix(const Window& w, std::uint8_t* buf, std::uint64_t at, std::uint64_t n, std::uint32_t* code) {
  const std::int64_t got = w.source->ReadAt(w.offset + at, buf, static_cast<std::size_t>(n), code);
  if (got >= 0 || *code == platform::kErrorTimeout) return got;
  const std::uint64_t middle = (w.offset + at + n / 2) / kSplitBytes * kSplitBytes;
  if (middle <= w.offset + at || middle >= w.offset + at + n) return -1;  // one sector: it is the bad one
  const std::uint64_t first = middle - w.offset - at;
  const std::int64_t head = ReadPrefix(w, buf, at, first, code);
  if (head < 0 || static_cast<std::uint64_t>(head) < first) return head;
  const std::int64_t tail = ReadPrefix(w, buf + first, at + first, n - first, code);
  return tail < 0 ? head : head + tail;
}

// Reads at pos of the window; reads end at the window's end. Bytes that
// cannot be read are never given: the read is short before the first of
// them (a bad sector, or the end of a truncated image), and the library
// takes what it got and fails what needs the rest; a read that starts at
// them fails (EIO, or ETIMEDOUT for a read that did not answer in time).
// Zeros would be taken for data (a file's bytes past the cut); for the
// volume's own records they are no better than nothing, as a zeroed record
// fails its checks anyway.
s64 ReadWindow(Window* w, void* buf, s64 count, s64 pos) {
  if (count < 0 || pos < 0) {
    errno = EINVAL;
    return -1;
  }
  std::uint64_t at = static_cast<std::uint64_t>(pos);
  if (at >= w->length || count == 0) return 0;
  std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), w->length - at);
  std::uint32_t code = 0;
  const std::int64_t got = ReadPrefix(*w, static_cast<std::uint8_t*>(buf), at, take, &code);
  if (code == platform::kErrorTimeout) w->timedOut = true;
  if (got < 0) {
    errno = code == platform::kErrorTimeout ? ETIMEDOUT : EIO;
    return -1;
  }
  return static_cast<s64>(got);
}

s64 DevSeek(struct ntfs_device* dev, s64 offset, int whence) {
  Window* w = WindowOf(dev);
  s64 base = 0;
  if (whence == SEEK_CUR) base = static_cast<s64>(w->pos);
  else if (whence == SEEK_END) base = static_cast<s64>(w->length);
  else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<s64>::max() - offset)) {
    errno = EINVAL;
    return -1;
  }
  w->pos = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

s64 DevRead(struct ntfs_device* dev, void* buf, s64 count) {
  Window* w = WindowOf(dev);
  if (w->pos > static_cast<std::uint64_t>(std::numeric_limits<s64>::max())) return 0;
  s64 r = ReadWindow(w, buf, count, static_cast<s64>(w->pos));
  if (r > 0) w->pos += static_cast<std::uint64_t>(r);
  return r;
}

s64 DevPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  return ReadWindow(WindowOf(dev), buf, count, offset);
}

s64 DevWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 DevPwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

int DevSync(struct ntfs_device*) { return 0; }  // nothing is ever written

int DevStat(struct ntfs_device* dev, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0444;
  st->st_size = static_cast<off_t>(WindowOf(dev)->length);
  return 0;
}

int DevIoctl(struct ntfs_device* dev, unsigned long request, void* argp) {
  // The library asks for the device size; everything else (sector size, block
  // size, geometry) falls back to its defaults.
  if (request == BLKGETSIZE64) {
    *static_cast<std::uint64_t*>(argp) = WindowOf(dev)->length;
    return 0;
  }
  if (request == BLKGETSIZE) {
    *static_cast<unsigned long*>(argp) = static_cast<unsigned long>(WindowOf(dev)->length >> 9);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations g_imageOps = {
    DevOpen, DevClose, DevSeek, DevRead, DevWrite, DevPread, DevPwrite, DevSync, DevStat, DevIoctl,
};

// The library reports through its own log; the listing reports through codes.
void SilenceLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
}

std::uint32_t CodeFrom(int err) { return err == 0 ? kErrorIoDevice : CodeFromErrno(err); }

constexpr std::uint64_t kFirstUserRecord = FILE_first_user;  // records 0..15 hold the volume's system files

// The deleted-entry index reads at most this many records (16 GiB of MFT at
// 1 KiB a record); records past it are not looked at.
constexpr std::uint64_t kMaxIndexedRecords = std::uint64_t{1} << 24;
// Pairs of records that share clusters, told at most: a damaged volume whose
// runs all cross each other would otherwise cost their square.
constexpr std::size_t kMaxSharedPairs = 1000000;
// Folders above a record followed at most when its path is told.
constexpr int kMaxDepth = 1024;
// The orphans' folder stands for this record number, which no MFT reaches
// (record numbers have 48 bits).
constexpr std::uint64_t kOrphans = ~std::uint64_t{0};

// Whether the library's compressed reader can take a deleted record's data:
// runs that map every cluster from the first on, as far as the data goes,
// clusters of at most 4 KiB (as NTFS compresses no larger ones), and
// compression blocks of 2 to 128 clusters (the library counts them in 8 bits).
// "name" + mark + a record number ("report.txt/75", "Old:80"): the name and
// the number; false when the text after the last mark is no number.
bool SplitRecord(const std::string& text, char mark, std::string* name, std::uint64_t* number) {
  const std::size_t at = text.rfind(mark);
  if (at == std::string::npos || at + 1 == text.size()) return false;
  std::uint64_t n = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {  // bound: the digits
    const char c = text[i];
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *name = text.substr(0, at);
  *number = n;
  return true;
}

bool CompressionReadable(const Record& r, std::uint64_t clusterBytes) {
  if (r.resident || !r.runsOk || r.compressionUnit == 0 || r.compressionUnit > 7) return false;
  if (clusterBytes == 0 || clusterBytes > 4096) return false;
  std::uint64_t vcn = 0;
  for (const DataRun& run : r.runs) {  // bound: the runs
    if (static_cast<std::uint64_t>(run.vcn) != vcn) return false;
    vcn += run.length;
  }
  return vcn >= (r.dataSize + clusterBytes - 1) / clusterBytes;
}

// A name as the index stores it: UTF-16 units in little-endian order, the
// form the library's collation takes.
std::u16string StoredName(const ntfschar* name, int len) {
  std::u16string s;
  s.reserve(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) s.push_back(static_cast<char16_t>(name[i]));
  return s;
}

std::string ToUtf8(const std::u16string& stored) {
  std::u16string units(stored.size(), u'\0');
  for (std::size_t i = 0; i < stored.size(); ++i)
    units[i] = static_cast<char16_t>(le16_to_cpu(static_cast<le16>(stored[i])));
  std::string out(units.size() * 3, '\0');  // at most 3 bytes per unit (a pair takes 4 for 2)
  out.resize(WideToAnsi(units.data(), units.size(), out.data(), out.size()));
  return out;
}

bool IsDot(const ntfschar* name, int len) { return len == 1 && le16_to_cpu(name[0]) == '.'; }
bool IsDotDot(const ntfschar* name, int len) {
  return len == 2 && le16_to_cpu(name[0]) == '.' && le16_to_cpu(name[1]) == '.';
}

// Closes an inode when it goes out of scope.
struct InodeCloser {
  void operator()(ntfs_inode* ni) const {
    if (ni != nullptr) ntfs_inode_close(ni);
  }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;

bool IsDirectory(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

// The bits Windows reports from the standard information's attributes:
// read-only, hidden, system, archive, normal, temporary, sparse, reparse
// point, compressed, offline, not content indexed, encrypted.
constexpr std::uint32_t kReportedBits = 0x7FB7;

std::uint32_t AttributesOf(const ntfs_inode* ni) {
  std::uint32_t a = static_cast<std::uint32_t>(le32_to_cpu(ni->flags)) & kReportedBits;
  if (IsDirectory(ni)) return a | attr::kDirectory;
  return a == 0 ? attr::kNormal : a;
}

// NTFS time: 100-nanosecond steps since 1601-01-01 UTC.
constexpr std::int64_t kNtfsTicksPerSecond = 10000000;
constexpr std::int64_t kNtfsEpochToUnix = 11644473600;  // seconds from 1601 to 1970

// The last write time of the standard information (the data's last change,
// as Windows shows it); false for none (0) or one before 1601.
bool WriteTimeOf(const ntfs_inode* ni, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  const std::int64_t ticks = static_cast<std::int64_t>(sle64_to_cpu(ni->last_data_change_time));
  if (ticks <= 0) return false;
  *seconds = ticks / kNtfsTicksPerSecond - kNtfsEpochToUnix;
  *nanoseconds = static_cast<std::uint32_t>(ticks % kNtfsTicksPerSecond) * 100;
  return true;
}

// The attributes and write time of an entry, from its record.
void DescribeEntry(const ntfs_inode* ni, FindData* d) {
  d->Attributes = AttributesOf(ni);
  d->Timed = WriteTimeOf(ni, &d->Seconds, &d->Nanoseconds);
}

// One name of a directory as the index holds it.
struct RawEntry {
  std::u16string name;
  std::uint64_t mref;
  unsigned dtType;
};

struct Gathering {
  s64 lastPos = -1;  // the index position of the last entry met (Walk resumes after its block)
  std::vector<RawEntry> entries;
  std::uint64_t parent = 0;  // the ".." reference
  bool haveParent = false;
  std::size_t limit = 0;
  bool capped = false;
};

int GatherEntry(void* ctx, const ntfschar* name, const int len, const int type, const s64 pos, const MFT_REF mref,
                const unsigned dtType) {
  auto* g = static_cast<Gathering*>(ctx);
  g->lastPos = pos;
  if (len <= 0) return 0;  // a damaged index entry without a name: nothing to list or open
  if (IsDot(name, len)) return 0;
  if (IsDotDot(name, len)) {
    g->parent = MREF(mref);
    g->haveParent = true;
    return 0;
  }
  if (type == FILE_NAME_DOS) return 0;  // the 8.3 alias of a long name listed on its own
  if (MREF(mref) < kFirstUserRecord) return 0;
  if (g->entries.size() >= g->limit) {
    g->capped = true;
    return -1;  // stops the walk
  }
  g->entries.push_back({StoredName(name, len), MREF(mref), dtType});
  return 0;
}

struct Lookup {
  const std::string* wanted;
  s64 lastPos = -1;
  std::uint64_t found = 0;
  bool hit = false;
};

// Names are looked up exactly as they are listed (the UTF-8 of the long
// name), or by their DOS alias.
int MatchEntry(void* ctx, const ntfschar* name, const int len, const int, const s64 pos, const MFT_REF mref,
               const unsigned) {
  auto* l = static_cast<Lookup*>(ctx);
  l->lastPos = pos;
  if (IsDot(name, len) || IsDotDot(name, len) || MREF(mref) < kFirstUserRecord) return 0;
  if (ToUtf8(StoredName(name, len)) != *l->wanted) return 0;
  l->found = MREF(mref);
  l->hit = true;
  return -1;  // stops the walk
}

}  // namespace

struct NtfsLister::Volume {
  Window window;
  ntfs_volume* vol = nullptr;

  // The deleted entries of the volume, indexed once at the first deleted
  // listing by one scan of the MFT (every record, live or not, is read
  // once): each deleted record with a file name under the folder it lived
  // in (or among the orphans), its listing line and state worked out then,
  // so that a later listing costs its own folder's entries only.
  struct DeletedRecord {
    std::uint64_t number = 0;
    Record record;
    DeletedFind find;  // its listing line: state, share of free clusters, note
  };
  // What every record of the MFT is, for the parents of deleted ones.
  struct RecordState {
    bool parsed = false;
    bool inUse = false;
    bool directory = false;
    std::uint16_t sequence = 0;
  };
  // Clusters first .. last of a deleted record that another record's runs
  // claim too.
  struct Share {
    std::uint64_t other = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  bool scanned = false;
  std::vector<DeletedRecord> deleted;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> deletedByParent;  // parent record -> indexes, record order
  std::vector<std::size_t> orphans;  // deleted records whose parent is gone or was reused
  std::unordered_map<std::uint64_t, std::size_t> deletedByNumber;
  std::vector<RecordState> states;   // by record number
  std::unordered_map<std::uint64_t, std::pair<std::u16string, std::uint64_t>> folders;  // name and parent of every folder
  std::vector<std::uint8_t> clusterBitmap;  // the volume's $Bitmap; empty when it could not be read
  ~Volume() {
    if (vol != nullptr) ntfs_umount(vol, FALSE);  // also closes and frees the device
  }

  // What the last record that did not open was, for the lister's Detail.
  std::string detail;

  // The record's inode; null with errno, and detail naming the record.
  Inode Open(std::uint64_t record) {
    errno = 0;
    Inode ni(ntfs_inode_open(vol, static_cast<MFT_REF>(record)));
    if (!ni) {
      const int err = errno;
      detail = "MFT record " + std::to_string(MREF(record)) + " cannot be read: " + ErrorCodeText(CodeFrom(err));
      errno = err;
    }
    return ni;
  }

  std::uint64_t RecordCount() const {
    if (vol->mft_na == nullptr || vol->mft_record_size == 0 || vol->mft_na->data_size < 0) return 0;
    return static_cast<std::uint64_t>(vol->mft_na->data_size) / vol->mft_record_size;
  }

  // Record n decoded; false when it does not read, its fixups fail (a record
  // torn is no record to trust) or it is no file record.
  bool ReadRecord(std::uint64_t n, std::vector<std::uint8_t>* buffer, Record* out) const {
    const std::uint64_t recordBytes = vol->mft_record_size;
    buffer->resize(static_cast<std::size_t>(recordBytes));
    if (ntfs_attr_mst_pread(vol->mft_na, static_cast<s64>(n * recordBytes), 1, static_cast<u32>(recordBytes),
                            buffer->data()) != 1)
      return false;
    return ParseRecord(*buffer, out);
  }

  // Whether a deleted record lived in the folder its file name names: the
  // parent is a folder whose sequence number is the one the reference
  // keeps (a deleted folder's went up by one when it was freed; a reference
  // without one matches any). A parent reused since, or gone, makes it an
  // orphan.
  bool ParentHolds(std::uint64_t reference) const {
    const std::uint64_t parent = RecordOf(reference);
    if (parent >= states.size() || !states[parent].parsed || !states[parent].directory) return false;
    const std::uint16_t seq = SequenceOf(reference);
    const RecordState& p = states[parent];
    return seq == 0 || seq == p.sequence || (!p.inUse && static_cast<std::uint16_t>(seq + 1) == p.sequence);
  }

  void ScanDeleted() {
    if (scanned) return;
    scanned = true;
    const std::uint64_t records = RecordCount();
    if (records == 0) return;
    struct Claim {
      std::uint64_t first = 0;
      std::uint64_t end = 0;  // one past the last cluster
      std::uint64_t record = 0;
      bool deleted = false;
    };
    std::vector<Claim> claims;
    std::vector<std::uint8_t> buffer;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> liveParents;  // record, parent reference
    states.assign(static_cast<std::size_t>(std::min<std::uint64_t>(records, kMaxIndexedRecords)), RecordState{});
    // Bound: the records the MFT's data holds, at most kMaxIndexedRecords.
    for (std::uint64_t n = 0; n < states.size(); ++n) {
      Record r;
      if (!ReadRecord(n, &buffer, &r)) continue;
      states[n] = {true, r.inUse, r.directory, r.sequence};
      // Every record's runs claim their clusters, the system files' too.
      if (r.haveData && !r.resident)
        for (const DataRun& run : r.runs)  // bound: the record's runs
          if (run.lcn >= 0 && run.length > 0)
            claims.push_back({static_cast<std::uint64_t>(run.lcn), static_cast<std::uint64_t>(run.lcn) + run.length, n,
                              !r.inUse && r.base});
      if (!r.base || !r.haveName) continue;
      if (r.directory) folders[n] = {r.name, RecordOf(r.parent)};
      if (n < kFirstUserRecord) continue;
      if (r.inUse) {
        liveParents.emplace_back(n, r.parent);
        continue;
      }
      DeletedRecord d;
      d.number = n;
      d.record = std::move(r);
      deletedByNumber[n] = deleted.size();
      deleted.push_back(std::move(d));
    }
    // A live record whose folder is gone is in no folder's index: it is
    // listed among the orphans, as the deleted ones are.
    for (const auto& [n, parent] : liveParents) {  // bound: the live records
      Record r;
      if (ParentHolds(parent) || !ReadRecord(n, &buffer, &r)) continue;
      DeletedRecord d;
      d.number = n;
      d.record = std::move(r);
      deletedByNumber[n] = deleted.size();
      deleted.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < deleted.size(); ++i) {  // bound: the deleted records
      const DeletedRecord& d = deleted[i];
      if (ParentHolds(d.record.parent) && RecordOf(d.record.parent) != d.number)
        deletedByParent[RecordOf(d.record.parent)].push_back(i);
      else
        orphans.push_back(i);
    }
    if (vol->lcnbmp_na != nullptr && vol->lcnbmp_na->data_size > 0 && vol->nr_clusters > 0) {
      // The bits of the volume's clusters, no more (a damaged bitmap may be longer).
      const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(vol->lcnbmp_na->data_size),
                                                          (static_cast<std::uint64_t>(vol->nr_clusters) + 7) / 8);
      clusterBitmap.assign(static_cast<std::size_t>(bytes), 0);
      if (ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bytes), clusterBitmap.data()) != static_cast<s64>(bytes))
        clusterBitmap.clear();
    }

    // Clusters claimed by two records, found in one sweep over the claims in
    // order of their first cluster: each claim meets the earlier ones still
    // open at its start. Only what a deleted record shares is kept.
    std::unordered_map<std::uint64_t, std::vector<Share>> shares;
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.first < b.first; });
    std::vector<const Claim*> open;
    std::size_t met = 0;
    // Bound: the claims, each opened and closed once; the pairs met are at
    // most kMaxSharedPairs (a damaged volume whose runs all cross each other
    // has its first pairs told).
    for (const Claim& c : claims) {
      open.erase(std::remove_if(open.begin(), open.end(), [&](const Claim* o) { return o->end <= c.first; }), open.end());
      for (const Claim* o : open) {  // bound: the claims open at c's start
        if (o->record == c.record || met >= kMaxSharedPairs) continue;
        ++met;
        const std::uint64_t last = std::min(o->end, c.end) - 1;
        if (o->deleted) shares[o->record].push_back({c.record, c.first, last});
        if (c.deleted) shares[c.record].push_back({o->record, c.first, last});
      }
      open.push_back(&c);
    }
    for (DeletedRecord& d : deleted) {  // bound: the deleted records
      auto it = shares.find(d.number);
      d.find = Describe(d, it == shares.end() ? std::vector<Share>{} : it->second);
    }
  }

  // Clusters outside the volume, and all of them when the bitmap could not
  // be read, count as in use.
  bool ClusterInUse(std::int64_t lcn) const {
    if (lcn < 0 || lcn >= vol->nr_clusters) return true;
    const std::uint64_t bit = static_cast<std::uint64_t>(lcn);
    if (bit / 8 >= clusterBitmap.size()) return true;
    return ((clusterBitmap[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) != 0;
  }

  // The path of a folder record from the root ("\old\"), empty when a
  // folder on the way is not known. Bound: kMaxDepth folders.
  std::string FolderPath(std::uint64_t folder) const {
    std::vector<const std::u16string*> names;
    for (int depth = 0; folder != FILE_root; ++depth) {
      auto it = folders.find(folder);
      if (depth >= kMaxDepth || it == folders.end()) return {};
      names.push_back(&it->second.first);
      folder = it->second.second;
    }
    std::string path = "\\";
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += ToUtf8(StoredNameOf(**n)) + "\\";
    return path;
  }

  // How a record is named in a note: its path where its folders are known
  // ("\old\b.txt"; an orphan under the orphans' folder), else nothing.
  std::string PathOf(std::uint64_t number) {
    std::vector<std::uint8_t> buffer;
    Record r;
    const Record* rec = nullptr;
    auto it = deletedByNumber.find(number);
    if (it != deletedByNumber.end()) {
      rec = &deleted[it->second].record;
    } else if (ReadRecord(number, &buffer, &r) && r.haveName) {
      rec = &r;
    }
    if (rec == nullptr) return {};
    std::string folder;
    if (it != deletedByNumber.end() && !ParentHolds(rec->parent)) folder = std::string("\\") + kOrphanFolder + "\\";
    else folder = FolderPath(RecordOf(rec->parent));
    return folder.empty() ? std::string() : folder + ToUtf8(StoredNameOf(rec->name));
  }

  // "clusters 120 to 127 are claimed by the deleted record 75 (\old\b.txt)
  // too": the first record met that shares clusters, and how many more do.
  std::string ShareNote(const std::vector<Share>& found) {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> byOther;  // other -> first and last cluster
    for (const Share& s : found) {  // bound: the shares
      auto [it, fresh] = byOther.try_emplace(s.other, s.first, s.last);
      if (!fresh) it->second = {std::min(it->second.first, s.first), std::max(it->second.second, s.last)};
    }
    const auto& [other, range] = *byOther.begin();
    std::string note = range.first == range.second ? "cluster " + std::to_string(range.first) + " is"
                                                    : "clusters " + std::to_string(range.first) + " to " +
                                                          std::to_string(range.second) + " are";
    const bool otherDeleted = other < states.size() && states[other].parsed && !states[other].inUse;
    note += std::string(" claimed by the ") + (otherDeleted ? "deleted " : "") + "record " + std::to_string(other);
    const std::string path = PathOf(other);
    if (!path.empty()) note += " (" + path + ")";
    note += " too";
    if (byOther.size() > 1)
      note += ", and by " + std::to_string(byOther.size() - 1) + (byOther.size() == 2 ? " more record" : " more records");
    return note;
  }

  // The listing line of a deleted record: its share of free clusters as
  // ntfsundelete counts it, and the state that follows. Exact only when its
  // runs are all in its record, every cluster is free in $Bitmap and no
  // other record claims any of them; clusters in use again make it
  // overwritten, clusters free but claimed by another record too a guess
  // (which of the two wrote them last cannot be told).
  DeletedFind Describe(const DeletedRecord& d, const std::vector<Share>& found) {
    const Record& r = d.record;
    DeletedFind f;
    f.Name = ToUtf8(StoredNameOf(r.name));
    f.Record = d.number;
    const std::int64_t ticks = r.writeTime;
    if (ticks > 0) f.WriteSeconds = ticks / kNtfsTicksPerSecond - kNtfsEpochToUnix;
    if (r.directory) {
      f.Attributes = (r.fileAttributes & kReportedBits) | attr::kDirectory;
      f.State = kDeletedExact;
      return f;
    }
    const std::uint32_t bits = r.fileAttributes & kReportedBits;
    f.Attributes = bits == 0 ? attr::kNormal : bits;
    f.Size = r.haveData ? r.dataSize : 0;
    if (!r.haveData || r.dataSize == 0) {
      f.State = kDeletedExact;
      return f;
    }
    if (r.resident) {
      f.Percent = 100;
      f.State = kDeletedExact;
      return f;
    }
    if (r.inUse) {
      // A live orphan: its clusters are its own, in use by it.
      f.Percent = 100;
      const bool whole = RunsWhole(r) && (!r.compressed || CompressionReadable(r, vol->cluster_size)) && !r.encrypted;
      f.State = whole ? kDeletedExact : platform::kDeletedGuess;
      f.Note = "its record is in use, the folder it names is gone";
      return f;
    }
    std::uint64_t inUse = 0, free = 0;
    for (const DataRun& run : r.runs) {  // bound: the runs, each cluster once
      if (run.lcn < 0) continue;  // a hole holds no cluster
      for (std::uint64_t k = 0; k < run.length; ++k) {
        if (ClusterInUse(run.lcn + static_cast<std::int64_t>(k))) ++inUse;
        else ++free;
        if (inUse + free > static_cast<std::uint64_t>(vol->nr_clusters)) break;  // more than the volume: damage
      }
    }
    f.Percent = inUse + free == 0 ? 0 : static_cast<std::uint32_t>(free * 100 / (inUse + free));
    std::vector<std::string> notes;
    if (inUse > 0 && free > 0) notes.push_back(std::to_string(f.Percent) + "% of its clusters are free");
    if (!found.empty()) notes.push_back(ShareNote(found));
    const bool runsKnown = RunsWhole(r);
    if (!runsKnown) notes.push_back("its runs are not all kept in its record");
    const bool unreadable = r.compressed && !CompressionReadable(r, vol->cluster_size);
    if (r.encrypted) notes.push_back("its data is encrypted");
    else if (unreadable) notes.push_back("its compressed data cannot be read as its record keeps it");
    for (const std::string& n : notes) f.Note += (f.Note.empty() ? "" : "; ") + n;
    if (inUse > 0 || r.encrypted || unreadable) f.State = kDeletedOverwritten;
    else if (!found.empty() || !runsKnown) f.State = platform::kDeletedGuess;
    else f.State = kDeletedExact;
    return f;
  }

  // The runs map every cluster of the data from the first on, as far as
  // its allocated size (or its size, where the record tells none): a file
  // whose runs go on in an extension record has only its first ones here.
  bool RunsWhole(const Record& r) const {
    if (!r.runsOk) return false;
    std::uint64_t vcn = 0;
    for (const DataRun& run : r.runs) {  // bound: the runs
      if (static_cast<std::uint64_t>(run.vcn) != vcn) return false;
      vcn += run.length;
    }
    const std::uint64_t cluster = vol->cluster_size;
    const std::uint64_t need = r.allocatedSize != 0 ? r.allocatedSize : r.dataSize;
    return cluster != 0 && vcn >= (need + cluster - 1) / cluster;
  }

  static std::string ToUtf8Name(const Record& r) { return ToUtf8(StoredNameOf(r.name)); }

  static std::u16string StoredNameOf(const std::u16string& units) {
    std::u16string s(units.size(), u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) s[i] = static_cast<char16_t>(cpu_to_le16(units[i]));
    return s;
  }

  // The deleted records that lived in the directory record dir (with the
  // sequence it had while the file lived: the directory's own, or one less
  // for a deleted directory, whose sequence went up when it was freed), in
  // record order; kOrphans gives the orphans.
  std::vector<const DeletedRecord*> DeletedIn(std::uint64_t dir, std::uint16_t dirSequence, bool dirDeleted) {
    ScanDeleted();
    std::vector<const DeletedRecord*> out;
    if (dir == kOrphans) {
      for (std::size_t i : orphans) out.push_back(&deleted[i]);  // bound: the orphans
      return out;
    }
    auto it = deletedByParent.find(dir);
    if (it == deletedByParent.end()) return out;
    for (std::size_t i : it->second) {  // bound: the deleted records of this parent
      const DeletedRecord& d = deleted[i];
      const std::uint16_t seq = SequenceOf(d.record.parent);
      const bool matches = seq == 0 || seq == dirSequence ||
                           (dirDeleted && static_cast<std::uint16_t>(seq + 1) == dirSequence);
      if (matches && d.number != dir) out.push_back(&d);
    }
    return out;
  }

  bool HasOrphans() {
    ScanDeleted();
    return !orphans.empty();
  }

  // A directory by its components, through live names first and deleted
  // folders where the live ones end: its record, sequence, and whether it (or
  // a folder above it) is deleted. False with LastError set.
  bool ResolveWithDeleted(const std::vector<std::string>& components, std::uint64_t* record, std::uint16_t* sequence,
                          bool* isDeleted) {
    Inode dir = Open(FILE_root);
    if (!dir) {
      SetLastError(CodeFrom(errno));
      return false;
    }
    *record = FILE_root;
    *sequence = le16_to_cpu(dir->mrec->sequence_number);
    *isDeleted = false;
    for (const std::string& name : components) {  // bound: the components
      std::uint32_t damaged = 0;
      // The orphans' folder: by its name where no live entry of the root
      // has it, else as a suffixed deleted folder is named ("$OrphanFiles:0").
      const bool atRoot = *record == FILE_root && !*isDeleted;
      auto enterOrphans = [&] {
        *record = kOrphans;
        *sequence = 0;
        *isDeleted = true;
        dir.reset();
      };
      if (atRoot && name == std::string(kOrphanFolder) + ":0" && HasOrphans()) {
        enterOrphans();
        continue;
      }
      if (dir) {
        Lookup l{&name};
        if (!Walk(dir.get(), &l, MatchEntry, l.hit, &l.lastPos, &damaged)) return false;
        if (l.hit) {
          Inode child = Open(l.found);
          if (!child) {
            SetLastError(CodeFrom(errno));
            return false;
          }
          if (!IsDirectory(child.get())) {
            SetLastError(kErrorPathNotFound);
            return false;
          }
          *record = l.found;
          *sequence = le16_to_cpu(child->mrec->sequence_number);
          dir = std::move(child);
          continue;
        }
      }
      if (atRoot && name == kOrphanFolder && HasOrphans()) {
        enterOrphans();
        continue;
      }
      // The first deleted folder of the name, as the listing gives it the
      // name; else "name:75", the one of that name in record 75 (a folder
      // listed under a suffixed name, where several of one name lie side by
      // side).
      const std::vector<const DeletedRecord*> here = DeletedIn(*record, *sequence, *isDeleted);
      const DeletedRecord* found = nullptr;
      for (const DeletedRecord* d : here)  // bound: the deleted entries
        if (found == nullptr && d->record.directory && ToUtf8(StoredNameOf(d->record.name)) == name) found = d;
      std::string wanted;
      std::uint64_t number = 0;
      if (found == nullptr && SplitRecord(name, ':', &wanted, &number))
        for (const DeletedRecord* d : here)  // bound: the deleted entries
          if (d->number == number && d->record.directory && ToUtf8(StoredNameOf(d->record.name)) == wanted) found = d;
      if (found == nullptr) {
        SetLastError(damaged != 0 ? damaged : kErrorPathNotFound);  // it may be in an index block that cannot be read
        return false;
      }
      *record = found->number;
      *sequence = found->record.sequence;
      *isDeleted = true;
      dir.reset();
    }
    return true;
  }

  // The library walks the index bitmap of a directory bit by bit. A damaged
  // bitmap length would make that walk all but endless, so it is bounded by
  // the volume: one bit per 512-byte index block of the whole volume at most.
  bool IndexBitmapSane(ntfs_inode* dir) {
    ntfs_attr* bmp = ntfs_attr_open(dir, AT_BITMAP, NTFS_INDEX_I30, 4);
    if (bmp == nullptr) return true;  // a small directory: its index root only
    unsigned __int128 volumeBytes = static_cast<unsigned __int128>(vol->nr_clusters < 0 ? 0 : vol->nr_clusters) *
                                    vol->cluster_size;
    unsigned __int128 limit = volumeBytes / 512 / 8 + 8;
    bool ok = bmp->data_size >= 0 && static_cast<unsigned __int128>(bmp->data_size) <= limit;
    ntfs_attr_close(bmp);
    return ok;
  }

  // The directory named by components, down from the root one name at a
  // time (as deep as there are names); null with LastError set.
  Inode Resolve(const std::vector<std::string>& components) {
    Inode dir = Open(FILE_root);
    if (!dir) {
      SetLastError(CodeFrom(errno));
      return nullptr;
    }
    for (const std::string& name : components) {
      Inode child = Find(dir.get(), name);
      if (!child) return nullptr;
      if (!IsDirectory(child.get())) {
        SetLastError(kErrorPathNotFound);
        return nullptr;
      }
      dir = std::move(child);
    }
    return dir;
  }

  // The entry of dir listed as name, opened; null with LastError set
  // (kErrorPathNotFound when there is none).
  Inode Find(ntfs_inode* dir, const std::string& name) {
    Lookup l{&name};
    std::uint32_t damaged = 0;
    if (!Walk(dir, &l, MatchEntry, l.hit, &l.lastPos, &damaged)) return nullptr;
    if (!l.hit && damaged != 0) {
      SetLastError(damaged);  // the name may be in the block that cannot be read
      return nullptr;
    }
    if (!l.hit) {
      SetLastError(kErrorPathNotFound);
      return nullptr;
    }
    Inode found = Open(l.found);
    if (!found) SetLastError(CodeFrom(errno));
    return found;
  }

  // Walks dir's index with filldir (which keeps the position of each entry
  // it is given in *lastPos); false with LastError set when the walk failed
  // before any entry for another reason than filldir stopping it (stopped
  // says so). An index block that cannot be read ends the library's walk:
  // it is walked again from the block after the last entry met, so that
  // one bad block costs its own entries; *damaged is then the first
  // failure's code (0 for a whole walk), and detail names it.
  bool Walk(ntfs_inode* dir, void* ctx, ntfs_filldir_t filldir, const bool& stopped, s64* lastPos,
            std::uint32_t* damaged) {
    *damaged = 0;
    if (!IndexBitmapSane(dir)) {
      SetLastError(kErrorIoDevice);
      return false;
    }
    s64 pos = 0;
    errno = 0;
    if (ntfs_readdir(dir, &pos, ctx, filldir) == 0 || stopped) return true;
    const std::uint32_t code = CodeFrom(errno);
    // Positions past the index root (the first mft_record_size of them) are
    // byte offsets in the index allocation, plus that size.
    const s64 root = vol->mft_record_size;
    const s64 block = vol->indx_record_size;
    s64 blocks = 0;
    if (ntfs_attr* ia = ntfs_attr_open(dir, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)) {
      blocks = block > 0 && ia->data_size > 0 ? ia->data_size / block : 0;
      ntfs_attr_close(ia);
    }
    if (*lastPos < 0 && blocks == 0) {
      SetLastError(code);
      return false;
    }
    *damaged = code;
    detail = "the folder's index cannot be read whole: " + ErrorCodeText(code);
    auto after = [&](s64 at) { return at < root || block <= 0 ? 0 : (at - root) / block + 1; };
    s64 next = after(*lastPos);
    // Bound: every pass starts at least one block further on, and none
    // starts past the index's last block.
    while (next < blocks) {
      const s64 before = *lastPos;
      pos = root + next * block;
      errno = 0;
      if (ntfs_readdir(dir, &pos, ctx, filldir) == 0 || stopped) break;
      // A pass that met nothing failed at or after next: the next pass
      // starts one block on; else after the block of the last entry met.
      next = *lastPos == before ? next + 1 : std::max(next + 1, after(*lastPos));
    }
    return true;
  }
};

NtfsLister::NtfsLister(std::shared_ptr<ByteSource> image, std::uint64_t offset, std::uint64_t length,
                       std::size_t maxEntries)
    : image_(std::move(image)), offset_(offset), length_(length), maxEntries_(maxEntries) {}

NtfsLister::~NtfsLister() = default;

bool NtfsLister::Mount() {
  if (vol_) return true;
  if (mountFailure_ != 0) {
    SetLastError(mountFailure_);
    return false;
  }
  SilenceLibrary();
  auto v = std::make_unique<Volume>();
  v->window.source = image_;
  v->window.offset = offset_;
  v->window.length = length_;
  struct ntfs_device* dev = ntfs_device_alloc("image", 0, &g_imageOps, &v->window);
  if (dev == nullptr) {
    SetLastError(kErrorNotEnoughMemory);  // not the volume's fault: tried again next time
    return false;
  }
  errno = 0;
  {
#ifdef QM_LEAK_CHECKER
    // On some failed mounts the library keeps an inode it opened inside the
    // mount (about 1.2 KB with its record and an attribute) that its error
    // path never closes. That is out of this lister's reach; the program runs
    // its listers in a child process (ChildLister.h), which takes the loss
    // with it. The leak checker overlooks what the mount itself allocates.
    __lsan::ScopedDisabler overlookTheMount;
#endif
    v->vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
  }
  if (v->vol == nullptr) {
    // A failed mount has closed the device but leaves it to us to free. One
    // that met a read that did not answer in time is tried again next call.
    const std::uint32_t code = v->window.timedOut ? platform::kErrorTimeout : CodeFrom(errno);
    if (code != platform::kErrorTimeout) mountFailure_ = code;
    ntfs_device_free(dev);
    SetLastError(code);
    return false;
  }
  vol_ = std::shared_ptr<Volume>(std::move(v));
  return true;
}

std::optional<std::vector<int>> NtfsLister::Descriptors() const {
  if (image_ == nullptr || !image_->DescriptorsComplete()) return std::nullopt;
  return image_->Descriptors();
}

std::string NtfsLister::FileSystemName() { return Mount() ? "NTFS  " : std::string(); }

std::string NtfsLister::Detail() { return detail_; }

// A call of the lister whose failure came from a read that did not answer
// in time says so, whatever the library made of it.
template <typename Result, typename Call>
Result NtfsLister::Timed(Call call) {
  if (vol_) vol_->window.timedOut = false;
  Result r = call();
  if (!r && vol_ && vol_->window.timedOut) SetLastError(platform::kErrorTimeout);
  return r;
}

std::unique_ptr<DirEnum> NtfsLister::FindFirst(const std::string& pattern, FindData* first) {
  return Timed<std::unique_ptr<DirEnum>>([&] { return List(pattern, first); });
}

std::unique_ptr<File> NtfsLister::OpenFile(const std::string& directory, const std::string& name) {
  return Timed<std::unique_ptr<File>>([&] { return OpenLive(directory, name); });
}

std::unique_ptr<File> NtfsLister::OpenDeleted(const std::string& directory, const std::string& name) {
  return Timed<std::unique_ptr<File>>([&] { return OpenGone(directory, name); });
}

std::unique_ptr<DirEnum> NtfsLister::List(const std::string& pattern, FindData* first) {
  detail_.clear();
  FindPattern parsed;
  if (!ParseFindPattern(pattern, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  Volume& v = *vol_;
  v.detail.clear();

  Inode dir = v.Resolve(parsed.components);
  if (!dir) {
    detail_ = v.detail;
    return nullptr;
  }

  Gathering g;
  g.limit = maxEntries_;
  std::uint32_t damaged = 0;
  if (!v.Walk(dir.get(), &g, GatherEntry, g.capped, &g.lastPos, &damaged)) {
    detail_ = "the folder's index cannot be read: " + ErrorCodeText(LastError());
    return nullptr;
  }
  // An index block that cannot be read: the names of the others are listed,
  // and the loss is told beside them.
  if (damaged != 0) detail_ = v.detail;

  // The order of the index: upcased names first, the exact name on a tie.
  const ntfschar* upcase = v.vol->upcase;
  const u32 upcaseLen = v.vol->upcase_len;
  std::stable_sort(g.entries.begin(), g.entries.end(), [&](const RawEntry& a, const RawEntry& b) {
    return ntfs_names_full_collate(reinterpret_cast<const ntfschar*>(a.name.data()), static_cast<u32>(a.name.size()),
                                   reinterpret_cast<const ntfschar*>(b.name.data()),
                                   static_cast<u32>(b.name.size()), CASE_SENSITIVE, upcase, upcaseLen) < 0;
  });

  std::vector<FindData> out;
  out.reserve(g.entries.size() + 2);
  if (!parsed.components.empty()) {
    FindData self;
    self.Name = ".";
    DescribeEntry(dir.get(), &self);
    out.push_back(std::move(self));
    FindData up;
    up.Name = "..";
    up.Attributes = attr::kDirectory;
    if (g.haveParent) {
      if (Inode parent = v.Open(g.parent)) DescribeEntry(parent.get(), &up);
    }
    out.push_back(std::move(up));
  }
  std::string unreadable;  // the first entry whose record does not open
  std::size_t unreadableCount = 0;
  for (RawEntry& e : g.entries) {
    FindData d;
    d.Name = ToUtf8(e.name);
    if (d.Name.empty()) continue;  // no unit of the name converts: nothing a panel could name
    if (Inode ni = v.Open(e.mref)) {
      DescribeEntry(ni.get(), &d);
      if (!IsDirectory(ni.get()) && ni->data_size > 0) {
        std::uint64_t size = static_cast<std::uint64_t>(ni->data_size);
        d.SizeLow = static_cast<std::uint32_t>(size);
        d.SizeHigh = static_cast<std::uint32_t>(size >> 32);
      }
    } else {
      // A record that does not open is still listed by its index entry,
      // and named beside the listing: its size and time are not known.
      d.Attributes = e.dtType == NTFS_DT_DIR ? attr::kDirectory : attr::kNormal;
      if (unreadableCount++ == 0) unreadable = d.Name + ": " + v.detail;
    }
    out.push_back(std::move(d));
  }
  if (unreadableCount > 0) {
    if (unreadableCount > 1) unreadable += " (and " + std::to_string(unreadableCount - 1) + " more entries' records)";
    detail_ = detail_.empty() ? unreadable : detail_ + "; " + unreadable;
  }
  if (out.empty()) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  *first = out.front();
  return std::make_unique<EntryListEnum>(std::move(out), g.capped ? kErrorNotEnoughMemory : kErrorNoMoreFiles);
}

namespace {

// A file's unnamed data stream, open for reading; the volume stays mounted
// while the file is open.
class NtfsFile final : public File {
 public:
  NtfsFile(std::shared_ptr<void> volume, Window* window, Inode inode, ntfs_attr* data)
      : volume_(std::move(volume)), window_(window), inode_(std::move(inode)), data_(data) {}
  ~NtfsFile() override { ntfs_attr_close(data_); }

  std::uint64_t Size() const override { return data_->data_size < 0 ? 0 : static_cast<std::uint64_t>(data_->data_size); }

  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    const std::uint64_t size = Size();
    if (offset >= size || n == 0) return 0;
    const std::uint64_t want = std::min<std::uint64_t>(n, size - offset);
    // Sparse runs read as zeros, compressed ones decompressed, by the library.
    errno = 0;
    window_->timedOut = false;
    s64 got = ntfs_attr_pread(data_, static_cast<s64>(offset), static_cast<s64>(want), buffer);
    if (got < 0) {
      SetLastError(window_->timedOut ? platform::kErrorTimeout : CodeFrom(errno));
      return -1;
    }
    return got;
  }

  // From the runlist of the unnamed data: a sparse run (LCN_HOLE) is a
  // hole, a run on clusters is data, neighbours of one kind one region. The
  // bytes past the initialized size read as zeros, so they are a hole too.
  // Resident, compressed (whose sparse runs are parts of compression units)
  // and encrypted data is data to the end.
  bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
    const std::uint64_t size = Size();
    *end = size;
    SetLastError(0);
    if (offset >= size || !NAttrNonResident(data_) || NAttrCompressed(data_) || NAttrEncrypted(data_)) return false;
    const std::uint64_t initialized =
        data_->initialized_size < 0 ? 0 : std::min(static_cast<std::uint64_t>(data_->initialized_size), size);
    if (offset >= initialized) return true;
    const std::uint64_t cluster = data_->ni->vol->cluster_size;
    if (cluster == 0) return false;
    const std::uint64_t vcn = offset / cluster;
    if (vcn > static_cast<std::uint64_t>(std::numeric_limits<s64>::max())) return false;
    // Maps the part of the runlist that holds vcn where it is not yet.
    const runlist_element* rl = ntfs_attr_find_vcn(data_, static_cast<VCN>(vcn));
    if (rl == nullptr || rl->length <= 0 || (rl->lcn < 0 && rl->lcn != LCN_HOLE)) return false;
    const bool hole = rl->lcn == LCN_HOLE;
    std::uint64_t until = static_cast<std::uint64_t>(rl->vcn) + static_cast<std::uint64_t>(rl->length);
    // Bound: the mapped runs of the list, at most kMaxRuns of them per answer;
    // it stops at the list's end and at a part not mapped yet.
    for (int i = 1; i < kMaxRuns; ++i) {
      const runlist_element& next = rl[i];
      if (next.length <= 0 || static_cast<std::uint64_t>(next.vcn) != until) break;
      if (hole ? next.lcn != LCN_HOLE : next.lcn < 0) break;
      until += static_cast<std::uint64_t>(next.length);
    }
    const std::uint64_t bytes = until > size / cluster ? size : until * cluster;
    if (hole) {
      // A hole that reaches the initialized size goes on to the end.
      *end = bytes >= initialized ? size : bytes;
      return true;
    }
    *end = std::min(bytes, initialized);
    return false;
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    return WriteTimeOf(inode_.get(), seconds, nanoseconds);
  }

 private:
  std::shared_ptr<void> volume_;
  Window* window_;  // the volume's, kept alive by volume_
  Inode inode_;
  ntfs_attr* data_;
  // Runs merged into one answer at most: a long alternation of runs is
  // answered in several.
  static constexpr int kMaxRuns = 65536;
};

}  // namespace

namespace {

// A deleted file's data as its record keeps it: resident bytes, or runs read
// from the image; holes and bytes past the initialized size read as zeros.
// Compressed data is decompressed by the library's own reader over an
// attribute made from the record's runs (the library opens no record that is
// no longer in use); that takes what CompressionReadable tells. Compressed
// data it cannot take fails every read.
class DeletedNtfsFile final : public File {
 public:
  DeletedNtfsFile(std::shared_ptr<void> volume, const Window* window, ntfs_volume* vol, Record record,
                  std::int64_t writeSeconds)
      : volume_(std::move(volume)), window_(window), vol_(vol), clusterBytes_(vol->cluster_size),
        record_(std::move(record)), writeSeconds_(writeSeconds) {
    if (record_.compressed && !record_.resident) MakeCompressedAttribute();
  }

  std::uint64_t Size() const override { return record_.dataSize; }

  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    const std::uint64_t size = Size();
    if (offset >= size || n == 0) return 0;
    const std::uint64_t want = std::min<std::uint64_t>(n, size - offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (record_.resident) {
      const std::uint64_t have = record_.residentBytes.size();
      for (std::uint64_t i = 0; i < want; ++i)  // bound: the bytes asked for
        out[i] = offset + i < have ? record_.residentBytes[static_cast<std::size_t>(offset + i)] : 0;
      return static_cast<std::int64_t>(want);
    }
    if (record_.compressed && !compressed_) {
      SetLastError(kErrorIoDevice);
      return -1;
    }
    if (compressed_) {
      errno = 0;
      const_cast<Window*>(window_)->timedOut = false;
      const s64 got = ntfs_compressed_attr_pread(&compressed_->na, static_cast<s64>(offset), static_cast<s64>(want), out);
      if (got <= 0) {
        SetLastError(window_->timedOut ? platform::kErrorTimeout : CodeFrom(errno));
        return -1;
      }
      return got;
    }
    std::uint64_t done = 0;
    while (done < want) {  // bound: every turn stores at least one byte
      const std::uint64_t pos = offset + done;
      const std::uint64_t vcn = pos / clusterBytes_;
      std::uint64_t piece = std::min<std::uint64_t>(want - done, clusterBytes_ - pos % clusterBytes_);
      const DataRun* run = RunAt(vcn);
      if (pos >= record_.initializedSize || run == nullptr || run->lcn < 0) {
        if (pos < record_.initializedSize) piece = std::min(piece, record_.initializedSize - pos);
        std::memset(out + done, 0, static_cast<std::size_t>(piece));
      } else {
        piece = std::min(piece, record_.initializedSize - pos);
        const std::uint64_t at = (static_cast<std::uint64_t>(run->lcn) + (vcn - static_cast<std::uint64_t>(run->vcn))) *
                                     clusterBytes_ + pos % clusterBytes_;
        const s64 got = ReadWindow(const_cast<Window*>(window_), out + done, static_cast<s64>(piece), static_cast<s64>(at));
        if (got < static_cast<s64>(piece)) {
          // The bytes before a sector that cannot be read are given; the next read fails there.
          if (got > 0) return static_cast<std::int64_t>(done + static_cast<std::uint64_t>(got));
          SetLastError(got < 0 && errno == ETIMEDOUT ? platform::kErrorTimeout : kErrorIoDevice);
          return done > 0 ? static_cast<std::int64_t>(done) : -1;
        }
      }
      done += piece;
    }
    return static_cast<std::int64_t>(done);
  }

  // From the record's runs: a sparse run, or clusters no run maps, is a
  // hole, a run on clusters is data, neighbours of one kind one region; the
  // bytes past the initialized size are a hole too. Resident and compressed
  // data is data to the end.
  bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
    const std::uint64_t size = Size();
    *end = size;
    SetLastError(0);
    if (offset >= size || record_.resident || record_.compressed || clusterBytes_ == 0) return false;
    const std::uint64_t initialized = std::min(record_.initializedSize, size);
    if (offset >= initialized) return true;
    const std::uint64_t vcn = offset / clusterBytes_;
    const DataRun* run = RunAt(vcn);
    const bool hole = run == nullptr || run->lcn < 0;
    std::uint64_t until = vcn + 1;
    // Bound: every turn moves past one run (or to the volume's last cluster).
    for (std::size_t turns = 0; turns <= record_.runs.size(); ++turns) {
      const DataRun* next = RunAt(until);
      const bool nextHole = next == nullptr || next->lcn < 0;
      if (nextHole != hole || until * clusterBytes_ >= initialized) break;
      if (next != nullptr) {
        until = static_cast<std::uint64_t>(next->vcn) + next->length;
      } else {
        // Clusters no run maps: a hole up to the next run that starts later.
        std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
        for (const DataRun& r : record_.runs)  // bound: the runs
          if (static_cast<std::uint64_t>(r.vcn) > until) start = std::min(start, static_cast<std::uint64_t>(r.vcn));
        if (start == std::numeric_limits<std::uint64_t>::max()) {
          until = (size + clusterBytes_ - 1) / clusterBytes_;
          break;
        }
        until = start;
      }
    }
    const std::uint64_t bytes = until > size / clusterBytes_ ? size : until * clusterBytes_;
    if (hole) {
      *end = bytes >= initialized ? size : bytes;
      return true;
    }
    *end = std::min(bytes, initialized);
    return false;
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    if (writeSeconds_ == 0) return false;
    *seconds = writeSeconds_;
    *nanoseconds = 0;
    return true;
  }

 private:
  // The run that maps cluster vcn of the data; null where none does.
  const DataRun* RunAt(std::uint64_t vcn) const {
    const DataRun* found = nullptr;
    for (const DataRun& r : record_.runs)  // bound: the runs
      if (static_cast<std::uint64_t>(r.vcn) <= vcn && vcn - static_cast<std::uint64_t>(r.vcn) < r.length) found = &r;
    return found;
  }

  // An attribute of the library's own shape for its compressed reader: an
  // inode of no record (the reader only asks it for the volume and the
  // compressed flag) and the whole runlist mapped, ended as the library
  // ends one, so that it never goes to the record for more.
  struct CompressedAttribute {
    ntfs_inode ni{};
    ntfs_attr na{};
    std::vector<runlist_element> rl;
  };
  void MakeCompressedAttribute() {
    const unsigned unit = record_.compressionUnit;
    if (!CompressionReadable(record_, clusterBytes_)) return;
    auto a = std::make_unique<CompressedAttribute>();
    std::uint64_t vcn = 0;
    for (const DataRun& r : record_.runs) {  // bound: the runs
      if (static_cast<std::uint64_t>(r.vcn) != vcn) return;  // a gap the library would look up in the record
      runlist_element e{};
      e.vcn = r.vcn;
      e.lcn = r.lcn < 0 ? static_cast<LCN>(LCN_HOLE) : static_cast<LCN>(r.lcn);
      e.length = static_cast<s64>(r.length);
      a->rl.push_back(e);
      vcn += r.length;
    }
    const std::uint64_t allocated = vcn * clusterBytes_;
    if (allocated < record_.dataSize) return;
    runlist_element last{};
    last.vcn = static_cast<VCN>(vcn);
    last.lcn = LCN_ENOENT;
    last.length = 0;
    a->rl.push_back(last);
    a->ni.vol = vol_;
    a->ni.flags = FILE_ATTR_COMPRESSED;
    a->ni.mft_no = 0;
    a->na.ni = &a->ni;
    a->na.rl = a->rl.data();
    a->na.type = AT_DATA;
    a->na.name = AT_UNNAMED;
    a->na.data_flags = ATTR_IS_COMPRESSED;
    NAttrSetInitialized(&a->na);
    NAttrSetNonResident(&a->na);
    NAttrSetFullyMapped(&a->na);
    a->na.allocated_size = static_cast<s64>(allocated);
    a->na.data_size = static_cast<s64>(record_.dataSize);
    a->na.initialized_size = static_cast<s64>(record_.initializedSize);
    a->na.compressed_size = static_cast<s64>(allocated);
    a->na.compression_block_clusters = static_cast<u8>(1u << unit);
    a->na.compression_block_size = static_cast<u32>(clusterBytes_ << unit);
    a->na.compression_block_size_bits = static_cast<u8>(__builtin_ctzll(clusterBytes_ << unit));
    compressed_ = std::move(a);
  }

  std::shared_ptr<void> volume_;  // keeps the volume (and its window) alive
  const Window* window_;
  ntfs_volume* vol_;
  std::uint64_t clusterBytes_;
  Record record_;
  std::int64_t writeSeconds_;
  std::unique_ptr<CompressedAttribute> compressed_;
};

}  // namespace

bool NtfsLister::ListDeleted(const std::string& directory, std::vector<DeletedFind>* out, bool* insideDeleted) {
  out->clear();
  *insideDeleted = false;
  detail_.clear();
  FindPattern parsed;
  if (!ParseFindPattern(directory + "*", &parsed)) return false;
  if (!Mount()) return false;
  Volume& v = *vol_;
  v.detail.clear();
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  if (!v.ResolveWithDeleted(parsed.components, &record, &sequence, insideDeleted)) return false;
  for (const Volume::DeletedRecord* d : v.DeletedIn(record, sequence, *insideDeleted))  // bound: the deleted entries
    out->push_back(d->find);
  if (record == FILE_root && !*insideDeleted && v.HasOrphans()) {
    DeletedFind orphans;
    orphans.Name = kOrphanFolder;
    orphans.Attributes = attr::kDirectory;
    orphans.State = kDeletedExact;
    out->push_back(std::move(orphans));
  }
  return true;
}

std::unique_ptr<File> NtfsLister::OpenGone(const std::string& directory, const std::string& name) {
  detail_.clear();
  // "name/75": the deleted entry of that name kept in record 75, where
  // several of one name lie in the folder ("/" is in no NTFS name).
  std::string wanted = name;
  std::optional<std::uint64_t> number;
  if (name.find('/') != std::string::npos) {
    std::uint64_t n = 0;
    if (!SplitRecord(name, '/', &wanted, &n)) {
      SetLastError(kErrorFileNotFound);
      return nullptr;
    }
    number = n;
  }
  FindPattern parsed;
  if (!ParseFilePath(directory, wanted, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  Volume& v = *vol_;
  v.detail.clear();
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  bool isDeleted = false;
  if (!v.ResolveWithDeleted(parsed.components, &record, &sequence, &isDeleted)) {
    detail_ = v.detail;
    return nullptr;
  }
  for (const Volume::DeletedRecord* d : v.DeletedIn(record, sequence, isDeleted)) {  // bound: the deleted entries
    if (d->record.directory || Volume::ToUtf8Name(d->record) != wanted) continue;
    if (number && d->number != *number) continue;
    Record r = d->record;
    if (!r.haveData) r.dataSize = 0;
    return std::make_unique<DeletedNtfsFile>(vol_, &v.window, v.vol, std::move(r), d->find.WriteSeconds);
  }
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

std::unique_ptr<File> NtfsLister::OpenLive(const std::string& directory, const std::string& name) {
  detail_.clear();
  FindPattern parsed;
  if (!ParseFilePath(directory, name, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  Volume& v = *vol_;
  v.detail.clear();
  Inode dir = v.Resolve(parsed.components);
  if (!dir) {
    detail_ = v.detail;
    return nullptr;
  }
  Inode file = v.Find(dir.get(), name);
  if (!file) {
    detail_ = v.detail;
    if (LastError() == kErrorPathNotFound) SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  if (IsDirectory(file.get())) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  errno = 0;
  ntfs_attr* data = ntfs_attr_open(file.get(), AT_DATA, AT_UNNAMED, 0);
  if (data == nullptr) {
    SetLastError(CodeFrom(errno));
    return nullptr;
  }
  return std::make_unique<NtfsFile>(vol_, &v.window, std::move(file), data);
}

bool NtfsLister::DiskFreeSpace(FreeSpace* out) {
  if (!Mount()) return false;
  ntfs_volume* vol = vol_->vol;
  errno = 0;
  if (ntfs_volume_get_free_space(vol) != 0 || vol->free_clusters < 0 || vol->nr_clusters < 0) {
    SetLastError(CodeFrom(errno));
    return false;
  }
  // nr_clusters came through the boot sector checks: it fits the 64-bit byte count.
  std::uint64_t cluster = vol->cluster_size;
  // The library counts the clear bits of the whole cluster bitmap; a damaged
  // bitmap longer than the volume has bits past its last cluster, which are
  // no free space.
  const s64 freeClusters = std::min(vol->free_clusters, vol->nr_clusters);
  out->TotalFree = static_cast<std::uint64_t>(freeClusters) * cluster;
  out->FreeToCaller = out->TotalFree;
  out->TotalBytes = static_cast<std::uint64_t>(vol->nr_clusters) * cluster;
  return true;
}

std::unique_ptr<VolumeLister> MakeNtfsLister(std::shared_ptr<ByteSource> image, std::uint64_t offset,
                                             std::uint64_t length, const std::string& type) {
  if (type != "ntfs") return nullptr;
  // libntfs-3g reads the volume in a child process: a hostile volume that
  // crashes or stalls it costs that volume's listings, not the program.
  return std::make_unique<ChildLister>(std::make_unique<NtfsLister>(std::move(image), offset, length));
}

}  // namespace ntfs
