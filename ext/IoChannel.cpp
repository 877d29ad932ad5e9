#include "ext/IoChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

extern "C" {
#include <ext2fs/ext2_err.h>
}

namespace ext {
namespace {

thread_local PendingDevice g_pending;

// The most bytes one device read asks for; a longer range is read in pieces.
constexpr std::uint64_t kMaxDeviceRead = 1u << 24;
// Unreadable ranges a channel remembers at most; a metadata read that would
// add more fails whole rather than hand out zeros it cannot name.
constexpr std::size_t kMaxRemembered = 65536;

struct Channel {
  PendingDevice dev;
  std::vector<std::uint8_t> bounce;  // whole sectors around an unaligned range
  bool data = false;                 // under DataReads
  std::vector<UnreadableRange> bad;  // in order, apart; zeros stood in for them
  std::vector<std::uint32_t> codes;  // beside bad: each range's failure
  std::uint32_t lastFailure = 0;
};

Channel* ChannelOf(io_channel ch) {
  if (ch == nullptr || ch->manager != DeviceManager()) return nullptr;
  return static_cast<Channel*>(ch->private_data);
}

// Forgets what of [offset, end) was remembered as unreadable: it just read.
void Forget(Channel* c, std::uint64_t offset, std::uint64_t end) {
  if (c->bad.empty()) return;
  std::vector<UnreadableRange> keep;
  std::vector<std::uint32_t> keepCodes;
  // Bound: the remembered ranges, at most kMaxRemembered.
  for (std::size_t i = 0; i < c->bad.size(); ++i) {
    const UnreadableRange& r = c->bad[i];
    const std::uint64_t rEnd = r.offset + r.length;
    if (rEnd <= offset || r.offset >= end) {
      keep.push_back(r);
      keepCodes.push_back(c->codes[i]);
      continue;
    }
    if (r.offset < offset) {
      keep.push_back({r.offset, offset - r.offset});
      keepCodes.push_back(c->codes[i]);
    }
    if (rEnd > end) {
      keep.push_back({end, rEnd - end});
      keepCodes.push_back(c->codes[i]);
    }
  }
  c->bad = std::move(keep);
  c->codes = std::move(keepCodes);
}

void Remember(Channel* c, const AroundResult& r) {
  for (const UnreadableRange& b : r.bad) {
    const auto at = std::lower_bound(c->bad.begin(), c->bad.end(), b.offset,
                                     [](const UnreadableRange& x, std::uint64_t o) { return x.offset < o; });
    const auto index = at - c->bad.begin();
    c->bad.insert(at, b);
    c->codes.insert(c->codes.begin() + index, r.code);
  }
}

// Reads count bytes at byte offset of the device, which must be whole
// sectors at a sector boundary; 0, or the library's code of the failure.
// Metadata is read around bad sectors (ExtVolume.h's header says why);
// file data fails whole.
errcode_t ReadAligned(Channel* c, std::uint64_t offset, std::uint8_t* into, std::uint64_t count) {
  // Bound: count bytes in pieces of kMaxDeviceRead.
  while (count > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min(count, kMaxDeviceRead));
    if (c->data) {
      std::uint32_t delivered = 0;
      if (!c->dev.device->Seek(offset) || !c->dev.device->Read(into, piece, &delivered)) {
        const std::uint32_t code = platform::LastError();
        c->lastFailure = code != 0 ? code : platform::kErrorIoDevice;
        return LibraryCodeOf(c->lastFailure);
      }
      if (delivered != piece) return EXT2_ET_SHORT_READ;
    } else {
      AroundResult r;
      if (!ReadAround(*c->dev.device, offset, into, piece, c->dev.sectorBytes, &r)) {
        c->lastFailure = r.code != 0 ? r.code : platform::kErrorIoDevice;
        return LibraryCodeOf(c->lastFailure);
      }
      if (r.delivered != piece) return EXT2_ET_SHORT_READ;
      Forget(c, offset, offset + piece);
      if (!r.Whole()) {
        c->lastFailure = r.code;
        if (c->bad.size() + r.bad.size() > kMaxRemembered) return LibraryCodeOf(r.code);
        Remember(c, r);
      }
    }
    offset += piece;
    into += piece;
    count -= piece;
  }
  return 0;
}

// Reads count bytes at byte offset of the volume; bytes past the volume's
// end are refused, as a short read.
errcode_t ReadBytes(Channel* c, std::uint64_t offset, void* data, std::uint64_t count) {
  if (count == 0) return 0;
  if (offset > c->dev.length || count > c->dev.length - offset) return EXT2_ET_SHORT_READ;
  const std::uint64_t sector = c->dev.sectorBytes;
  const std::uint64_t first = offset / sector * sector;
  const std::uint64_t end = (offset + count + sector - 1) / sector * sector;
  auto* out = static_cast<std::uint8_t*>(data);
  if (first == offset && end == offset + count) return ReadAligned(c, offset, out, count);
  // Unaligned: the whole sectors around the range, read in pieces of at most
  // kMaxDeviceRead bytes into the bounce buffer.
  // Bound: the range's sectors, a piece at a time.
  std::uint64_t at = first;
  while (at < end) {
    const std::uint64_t piece = std::min(end - at, kMaxDeviceRead);
    try {
      c->bounce.resize(static_cast<std::size_t>(piece));
    } catch (const std::bad_alloc&) {
      return EXT2_ET_NO_MEMORY;
    }
    if (const errcode_t err = ReadAligned(c, at, c->bounce.data(), piece); err != 0) return err;
    const std::uint64_t from = std::max(at, offset);
    const std::uint64_t to = std::min(at + piece, offset + count);
    std::memcpy(out + (from - offset), c->bounce.data() + (from - at), static_cast<std::size_t>(to - from));
    at += piece;
  }
  return 0;
}

errcode_t Open(const char* name, int flags, io_channel* channel) {
  if (g_pending.device == nullptr || name == nullptr) return EXT2_ET_BAD_DEVICE_NAME;
  if ((flags & IO_FLAG_RW) != 0) return EROFS;  // the volume is only ever read
  io_channel ch = nullptr;
  errcode_t err = ext2fs_get_memzero(sizeof(struct struct_io_channel), &ch);
  if (err != 0) return err;
  auto* c = new (std::nothrow) Channel;
  if (c == nullptr) {
    ext2fs_free_mem(&ch);
    return EXT2_ET_NO_MEMORY;
  }
  err = ext2fs_get_mem(std::strlen(name) + 1, &ch->name);
  if (err != 0) {
    delete c;
    ext2fs_free_mem(&ch);
    return err;
  }
  std::strcpy(ch->name, name);
  c->dev = g_pending;
  g_pending = PendingDevice{};
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = DeviceManager();
  ch->block_size = 1024;
  ch->private_data = c;
  ch->refcount = 1;
  *channel = ch;
  return 0;
}

errcode_t Close(io_channel ch) {
  if (--ch->refcount > 0) return 0;
  delete static_cast<Channel*>(ch->private_data);
  ext2fs_free_mem(&ch->name);
  ext2fs_free_mem(&ch);
  return 0;
}

errcode_t SetBlockSize(io_channel ch, int size) {
  if (size <= 0) return EXT2_ET_INVALID_ARGUMENT;
  ch->block_size = size;
  return 0;
}

// count > 0: that many blocks; count < 0: -count bytes.
errcode_t ReadBlocks64(io_channel ch, unsigned long long block, int count, void* data) {
  const std::uint64_t size = static_cast<std::uint64_t>(ch->block_size);
  const std::uint64_t bytes = count < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(count))
                                        : static_cast<std::uint64_t>(count) * size;
  if (block > std::numeric_limits<std::uint64_t>::max() / size) return EXT2_ET_SHORT_READ;
  return ReadBytes(static_cast<Channel*>(ch->private_data), block * size, data, bytes);
}

errcode_t ReadBlocks(io_channel ch, unsigned long block, int count, void* data) {
  return ReadBlocks64(ch, block, count, data);
}

errcode_t WriteBlocks(io_channel, unsigned long, int, const void*) { return EROFS; }
errcode_t WriteBlocks64(io_channel, unsigned long long, int, const void*) { return EROFS; }
errcode_t WriteByte(io_channel, unsigned long, int, const void*) { return EROFS; }
errcode_t Flush(io_channel) { return 0; }  // nothing is ever written
errcode_t SetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }
errcode_t Discard(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t ZeroOut(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t ReadAhead(io_channel, unsigned long long, unsigned long long) { return 0; }

struct struct_io_manager g_manager = [] {
  struct struct_io_manager m {};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "quillmoor read-only device";
  m.open = Open;
  m.close = Close;
  m.set_blksize = SetBlockSize;
  m.read_blk = ReadBlocks;
  m.write_blk = WriteBlocks;
  m.flush = Flush;
  m.write_byte = WriteByte;
  m.set_option = SetOption;
  m.read_blk64 = ReadBlocks64;
  m.write_blk64 = WriteBlocks64;
  m.discard = Discard;
  m.cache_readahead = ReadAhead;
  m.zeroout = ZeroOut;
  return m;
}();

}  // namespace

void SetPendingDevice(const PendingDevice& pending) { g_pending = pending; }

io_manager DeviceManager() { return &g_manager; }

long LibraryCodeOf(std::uint32_t code) {
  switch (code) {
    case platform::kErrorTimeout: return ETIMEDOUT;
    case platform::kErrorNotReady: return ENXIO;
    case platform::kErrorHandleEof: return EXT2_ET_SHORT_READ;
    case platform::kErrorNotEnoughMemory: return ENOMEM;
    default:
      if ((code & platform::kErrnoCodeBit) != 0 && (code & platform::kLibraryCodeBit) == 0)
        return static_cast<long>(code & ~platform::kErrnoCodeBit);
      return EIO;
  }
}


bool Unreadable(io_channel channel, std::uint64_t offset, std::uint64_t length, std::uint32_t* code) {
  const Channel* c = ChannelOf(channel);
  if (c == nullptr) return false;
  // Bound: the remembered ranges, at most kMaxRemembered.
  for (std::size_t i = 0; i < c->bad.size(); ++i) {
    const UnreadableRange& r = c->bad[i];
    if (r.offset < offset + length && offset < r.offset + r.length) {
      if (code != nullptr) *code = c->codes[i];
      return true;
    }
  }
  return false;
}

bool AnyUnreadable(io_channel channel) {
  const Channel* c = ChannelOf(channel);
  return c != nullptr && !c->bad.empty();
}

std::vector<UnreadableRange> UnreadableIn(io_channel channel, std::uint64_t offset, std::uint64_t length) {
  std::vector<UnreadableRange> out;
  const Channel* c = ChannelOf(channel);
  if (c == nullptr) return out;
  for (const UnreadableRange& r : c->bad)  // bound: the remembered ranges
    if (r.offset < offset + length && offset < r.offset + r.length) out.push_back(r);
  return out;
}

std::uint32_t LastFailure(io_channel channel) {
  const Channel* c = ChannelOf(channel);
  return c != nullptr ? c->lastFailure : 0;
}

DataReads::DataReads(io_channel channel) : channel_(channel) {
  Channel* c = ChannelOf(channel_);
  was_ = c != nullptr && c->data;
  if (c != nullptr) c->data = true;
}

DataReads::~DataReads() {
  if (Channel* c = ChannelOf(channel_)) c->data = was_;
}

std::uint32_t SectorBytes(io_channel channel) {
  const Channel* c = ChannelOf(channel);
  return c != nullptr ? c->dev.sectorBytes : 512;
}

bool ReadDataPrefix(io_channel channel, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* good,
                    std::uint32_t* code) {
  *good = 0;
  *code = platform::kErrorIoDevice;
  Channel* c = ChannelOf(channel);
  if (c == nullptr || count == 0) return false;
  if (offset > c->dev.length || count > c->dev.length - offset) {
    *code = platform::kErrorHandleEof;
    return false;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t sector = c->dev.sectorBytes;
  std::uint32_t delivered = 0;
  if (c->dev.device->Seek(offset) && c->dev.device->Read(out, count, &delivered) && delivered == count) {
    *good = count;
    return true;
  }
  const std::uint32_t whole = platform::LastError();
  if (whole == platform::kErrorTimeout) {
    // A stalled disk would stall each sector again.
    *code = whole;
    c->lastFailure = whole;
    return false;
  }
  // Bound: the range's sectors, one read each, up to the first that fails.
  for (std::uint32_t at = 0; at < count; at += sector) {
    const std::uint32_t n = std::min(sector, count - at);
    if (!c->dev.device->Seek(offset + at) || !c->dev.device->Read(out + at, n, &delivered) || delivered != n) {
      const std::uint32_t failed = platform::LastError();
      *code = failed != 0 ? failed : (whole != 0 ? whole : platform::kErrorIoDevice);
      c->lastFailure = *code;
      return false;
    }
    *good = at + n;
  }
  return true;  // every sector read on its own
}

}  // namespace ext
