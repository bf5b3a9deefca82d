// Definitions of the kit reader's template operations; included by
// install_data.h only. The unpacked kit is read through the file-system type,
// so every read, seek and delete is the facade's.
//
// Unpacked kit (all integers u32 little-endian; a string is a u32 count of
// UTF-16 units, then the units as UTF-16LE):
//   layout flag; flag 0: product, vendor, document (language "en");
//   otherwise description count, then records of
//     [record size][language][product][vendor][document][skipped rest];
//   file count, then records of
//     [record size][name][time low][time high][data offset][data size][skipped rest];
//   data area up to the end. Data offsets count from the start of the data area.
//
// Rules the table reading keeps:
//   1. Every read delivers exactly what it asks for; a short read is a damaged kit.
//   2. Before anything is allocated or read for a count, a record size or a
//      string length, it is checked against what remains of the unpacked kit,
//      so a small hostile kit can never make the reader allocate much.
//   3. A record's values are taken from its own block only; a value that runs
//      past the record is a damaged kit.
//   4. A streamed kit's size is not known before its end: there a count is
//      checked only against the largest kit, and a record or a string grows
//      as its bytes come out of the inflate, never ahead of them, so what is
//      allocated stays within twice what the stream really holds.
#pragma once

namespace config {
namespace detail {

// A failure code that is never 0: the code the failing operation returned
// (or, for SetFilePointer, which returns a position, this thread's last
// error), and a damaged kit should even that be 0.
inline uint32_t failure_code(uint32_t code) { return code != 0 ? code : kErrorInvalidData; }

[[noreturn]] inline void fail(uint32_t code) {
  throw static_cast<uint32_t>(code != 0 ? code : kErrorInvalidData);
}

inline uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline WideString load_units(const uint8_t* p, uint32_t count) {
  WideString text;
  text.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  }
  return text;
}

typedef std::vector<uint8_t, nuke::Allocator<uint8_t> > ByteBlock;

// Sequential exact reads from the unpacked kit, with the position kept so that
// nothing is asked for beyond its end. The tables are read from the kit in
// pieces of kChunk bytes (never past its end), not one read per value: a kit
// of many files has two values per record to read.
template <class FS>
class KitCursor {
 public:
  static const uint32_t kChunk = 65536;

  KitCursor(HANDLE handle, uint64_t size)
      : m_handle(handle),
        m_stream(nullptr),
        m_size(size),
        m_position(0),
        m_chunk(kChunk),
        m_taken(0),
        m_filled(0) {}
  // Over a stream: as far as the largest kit the format can open.
  explicit KitCursor(KitStream* stream)
      : m_handle(kInvalidHandle),
        m_stream(stream),
        m_size(0xFFFFFFFFu),
        m_position(0),
        m_chunk(kChunk),
        m_taken(0),
        m_filled(0) {}

  uint64_t remaining() const { return m_size - m_position; }
  uint64_t position() const { return m_position; }

  // Fails as a damaged kit unless `bytes` more bytes are there.
  void require(uint64_t bytes) const {
    if (bytes > remaining()) fail(kErrorInvalidData);
  }

  void read(void* buffer, uint32_t count) {
    require(count);
    uint8_t* into = static_cast<uint8_t*>(buffer);
    while (count != 0) {
      if (m_taken == m_filled) fill();
      const uint32_t piece = count < m_filled - m_taken ? count : m_filled - m_taken;
      memcpy(into, m_chunk.data() + m_taken, piece);
      m_taken += piece;
      m_position += piece;
      into += piece;
      count -= piece;
    }
  }

  // A stream gets back what was inflated beyond the bytes taken.
  void giveBack() {
    if (m_stream != nullptr && m_taken < m_filled) {
      m_stream->unread(m_chunk.data() + m_taken, m_filled - m_taken);
      m_taken = m_filled;
    }
  }

  uint32_t u32() {
    uint8_t raw[4];
    read(raw, 4);
    return load_u32(raw);
  }

  // A string standing on its own (short layout): count, then the units.
  WideString string(ByteBlock& scratch) {
    uint32_t count = u32();
    require(2 * static_cast<uint64_t>(count));
    grow(scratch, 2 * static_cast<uint64_t>(count));
    return load_units(scratch.data(), count);
  }

  // A record: its size (at least 4, these bytes included), then the rest of
  // it into `block`.
  void record(ByteBlock& block) {
    uint32_t size = u32();
    if (size < 4) fail(kErrorInvalidData);
    require(size - 4);
    grow(block, size - 4);
  }

  // `count` bytes into `block`, which grows by what has been read.
  void grow(ByteBlock& block, uint64_t count) {
    block.clear();
    while (count != 0) {
      const uint32_t piece = count < kChunk ? static_cast<uint32_t>(count) : kChunk;
      const size_t had = block.size();
      block.resize(had + piece);
      read(block.data() + had, piece);
      count -= piece;
    }
  }

 private:
  // The next piece of the kit after what was taken; only called with bytes
  // required, so there is always something left to read.
  void fill() {
    const uint64_t unread = m_size - m_position;
    const uint32_t want = unread < kChunk ? static_cast<uint32_t>(unread) : kChunk;
    uint32_t got = 0;
    if (m_stream != nullptr) {
      const uint32_t rc = m_stream->read(m_chunk.data(), want, &got);
      if (rc != 0) fail(rc);
    } else {
      uint32_t rc = FS::ReadFile(m_handle, m_chunk.data(), want, &got, nullptr);
      if (rc != 0) fail(failure_code(rc));
    }
    if (got == 0) fail(kErrorInvalidData);  // the kit ends before its tables do
    m_taken = 0;
    m_filled = got;
  }

  HANDLE m_handle;
  KitStream* m_stream;
  uint64_t m_size;
  uint64_t m_position;  // of the next byte taken, from the start of the kit
  ByteBlock m_chunk;
  uint32_t m_taken;   // bytes of the chunk handed out
  uint32_t m_filled;  // bytes of the chunk read from the kit
};

// Takes values out of one record's block.
class RecordParser {
 public:
  explicit RecordParser(const ByteBlock& block) : m_block(block), m_position(0) {}

  uint32_t u32() {
    need(4);
    uint32_t value = load_u32(m_block.data() + m_position);
    m_position += 4;
    return value;
  }

  WideString string() {
    uint32_t count = u32();
    need(2 * static_cast<uint64_t>(count));
    WideString text = load_units(m_block.data() + m_position, count);
    m_position += 2 * static_cast<size_t>(count);
    return text;
  }

 private:
  void need(uint64_t bytes) const {
    if (bytes > m_block.size() - m_position) fail(kErrorInvalidData);
  }

  const ByteBlock& m_block;
  size_t m_position;
};

// The smallest records that can hold their fields: size, four string counts;
// size, a name count, four numbers.
const uint32_t kMinDescriptionRecord = 20;
const uint32_t kMinFileRecord = 24;

}  // namespace detail

template <class Compressor, class FS>
InstallData<Compressor, FS>::InstallData()
    : m_handle(kInvalidHandle), m_bufferSize(1048576), m_buffer(new uint8_t[1048576]) {}

template <class Compressor, class FS>
InstallData<Compressor, FS>::~InstallData() {
  if (m_handle != kInvalidHandle) FS::CloseHandle(m_handle);
  delete[] m_buffer;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::open(const WideString& kitPath,
                                           const std::vector<Sha256Digest>* expected) {
  // open() is meant to run once; a second call must not leak the first kit.
  if (m_handle != kInvalidHandle) {
    FS::CloseHandle(m_handle);
    m_handle = kInvalidHandle;
  }
  m_stream.reset();
  m_streamed = false;
  m_noRoomForUnpacked = false;
  m_readFailure = Failure();
  m_descriptions.clear();
  m_files.clear();
  m_containerHash = ContainerHash();
  if (m_allowStream) return openStreamed(kitPath, expected);
  return openUnpacked(kitPath, expected);
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::openStreamed(const WideString& kitPath,
                                                   const std::vector<Sha256Digest>* expected) {
  try {
    m_stream.reset(new KitStream);
    uint32_t rc = m_stream->load(kitPath);
    if (rc != 0) detail::fail(rc);
    // The tables are inflated while the container's hash is still being
    // taken, and not trusted before it has been compared: whatever the
    // inflate made of them, a container that is not the published one is a
    // changed kit.
    detail::KitCursor<FS> cursor(m_stream.get());
    try {
      rc = readTables(cursor);
    } catch (uint32_t code) {
      rc = code;
    } catch (...) {
      m_stream->hashed(&m_containerHash);
      throw;
    }
    m_stream->hashed(&m_containerHash);
    if (expected != nullptr) {
      for (const Sha256Digest& digest : *expected) {
        if (digest != m_containerHash.m_digest) detail::fail(kErrorDigestMismatch);
      }
    }
    if (rc != 0) detail::fail(rc);
    cursor.giveBack();

    // The data in the table's order, without overlaps: each file's bytes
    // come out of the inflate after the previous file's.
    uint64_t end = 0;
    for (const KitFileRecord& file : m_files) {
      if (file.m_size == 0) continue;  // reads nothing, wherever it points
      if (file.m_offset < end) {
        m_stream.reset();
        m_files.clear();
        m_descriptions.clear();
        return openUnpacked(kitPath, expected);
      }
      end = static_cast<uint64_t>(file.m_offset) + file.m_size;
    }
    // A digest that matched vouches for the whole container; without one,
    // the rest of the stream is what tells a whole kit from a cut one.
    if (expected == nullptr) {
      rc = m_stream->drain();
      if (rc != 0) detail::fail(rc);
      m_stream->restart();
    }
    m_streamed = true;
    return 0;
  } catch (uint32_t code) {
    m_files.clear();
    if (m_stream) m_readFailure = m_stream->failure();
    m_stream.reset();
    // ISA-L is no authority on damage: zlib decides, on the unpacking.
    if (code == KitStream::kStreamNotClean) {
      m_descriptions.clear();
      m_containerHash = ContainerHash();
      return openUnpacked(kitPath, expected);
    }
    return code;
  }
}

template <class Compressor, class FS>
template <class Cursor>
uint32_t InstallData<Compressor, FS>::readTables(Cursor& cursor) {
  detail::ByteBlock block;

  uint32_t flag = cursor.u32();
  if (flag == 0) {
    KitDescription description;
    description.m_language = u"en";
    description.m_product = cursor.string(block);
    description.m_vendor = cursor.string(block);
    description.m_document = cursor.string(block);
    m_descriptions.push_back(description);
  } else {
    uint32_t count = cursor.u32();
    cursor.require(static_cast<uint64_t>(count) * detail::kMinDescriptionRecord);
    for (uint32_t i = 0; i < count; ++i) {
      cursor.record(block);
      detail::RecordParser record(block);
      KitDescription description;
      description.m_language = record.string();
      description.m_product = record.string();
      description.m_vendor = record.string();
      description.m_document = record.string();
      m_descriptions.push_back(description);
    }
  }

  m_files.clear();
  uint32_t count = cursor.u32();
  cursor.require(static_cast<uint64_t>(count) * detail::kMinFileRecord);
  // A streamed kit's count is not bounded by its size yet: the table grows
  // as its records come.
  m_files.reserve(count < 65536 ? count : 65536);
  for (uint32_t i = 0; i < count; ++i) {
    cursor.record(block);
    detail::RecordParser record(block);
    KitFileRecord file;
    file.m_name = record.string();
    file.m_lastWriteTime.dwLowDateTime = record.u32();
    file.m_lastWriteTime.dwHighDateTime = record.u32();
    file.m_offset = record.u32();
    file.m_size = record.u32();
    m_files.push_back(file);
  }

  // The data area starts where the tables end; the kit's own position lies
  // further on, where the last piece read ended.
  const uint32_t dataStart = static_cast<uint32_t>(cursor.position());

  // Offsets become absolute. An offset that would pass 2^32 cannot name a
  // byte of the kit, and wrapping it round would extract the wrong bytes.
  for (size_t i = 0; i < m_files.size(); ++i) {
    uint64_t absolute = static_cast<uint64_t>(m_files[i].m_offset) + dataStart;
    if (absolute > 0xFFFFFFFFu) detail::fail(kErrorInvalidData);
    m_files[i].m_offset = static_cast<uint32_t>(absolute);
  }
  return 0;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::openUnpacked(const WideString& kitPath,
                                                   const std::vector<Sha256Digest>* expected) {
  // The digest outranks the data: a container that is not the published one
  // is reported as changed, whatever its deflate stream then makes of it.
  auto checked = [&](uint32_t unpacked) -> uint32_t {
    if (expected != nullptr && m_containerHash.m_known) {
      for (const Sha256Digest& digest : *expected) {
        if (digest != m_containerHash.m_digest) return kErrorDigestMismatch;
      }
    }
    return unpacked;
  };

  try {
    // Only a regular file is a kit. Asked first, without waiting (a FIFO, a
    // device) and before anything is created: anything else fails at once as
    // a damaged kit and leaves nothing behind.
    HANDLE kit = kInvalidHandle;
    uint32_t rc = FS::OpenRegularFile(kitPath, kit);
    if (rc != 0) detail::fail(rc);
    FS::CloseHandle(kit);

    uint32_t kitSize = 0;
    if (m_roomForUnpacked != nullptr && FS::GetFileSize(kitPath, &kitSize) == 0 &&
        !m_roomForUnpacked(kitSize)) {
      m_noRoomForUnpacked = true;
      detail::fail(kErrorDiskFull);
    }

    WideString tempDir;
    rc = FS::GetTempPath(tempDir);
    if (rc != 0) detail::fail(rc);

    // Without a name from the start: a crash at any point leaves nothing.
    rc = FS::CreateUnnamedFile(tempDir, m_handle);
    if (rc != 0) detail::fail(rc);
    const WideString unnamed = FS::GetHandlePath(m_handle);
    FileStatus through;
    if (FS::GetFileStatus(unnamed, true, through) == 0) {
      rc = checked(m_compressor.unpack(kitPath, unnamed, &m_containerHash));
      if (rc != 0) detail::fail(rc);
    } else {
      // No way to name the open file (no /proc): a name of its own for the
      // unpacking, gone as soon as the file is open.
      FS::CloseHandle(m_handle);
      m_handle = kInvalidHandle;
      WideString named;
      rc = FS::GetTempFileName(tempDir, u"edf", named);
      if (rc != 0) detail::fail(rc);
      rc = checked(m_compressor.unpack(kitPath, named, &m_containerHash));
      if (rc == 0)
        rc = FS::CreateFile(named, kGenericRead | kGenericWrite, 0, kOpenExisting, m_handle);
      FS::DeleteFile(named);
      if (rc != 0) detail::fail(rc);
    }

    // The unpacked size, once: every table read is checked against it.
    int64_t high = 0;
    uint32_t low = FS::SetFilePointer(m_handle, 0, &high, kFileEnd);
    if (low == 0xFFFFFFFFu && FS::GetLastError() != 0) detail::fail(FS::GetLastError());
    if (high != 0) detail::fail(kErrorInvalidData);  // offsets are 32-bit: no kit is this big
    if (FS::SetFilePointer(m_handle, 0, nullptr, kFileBegin) != 0) {
      detail::fail(detail::failure_code(FS::GetLastError()));
    }

    detail::KitCursor<FS> cursor(m_handle, low);
    return readTables(cursor);
  } catch (uint32_t code) {
    m_files.clear();
    if (m_handle != kInvalidHandle) {
      FS::CloseHandle(m_handle);
      m_handle = kInvalidHandle;
    }
    return code;
  }
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::extract(uint64_t index, HANDLE out) {
  if (index >= m_files.size() || !isOpen()) return kErrorInvalidParameter;
  const KitFileRecord& file = m_files[index];
  if (m_streamed) {
    if (file.m_size == 0 || file.m_offset >= m_stream->position()) return streamOut(file, out);
    // Asked again for bytes the stream has passed: from here on, from the
    // unpacked kit.
    const uint32_t rc = unpackFromStream();
    if (rc != 0) return rc;
  }
  uint32_t rc = 0;
  uint32_t result = 0;
  do {
    // Positioned reads: a small file costs one read and one write.
    uint64_t at = file.m_offset;
    uint32_t remaining = file.m_size;
    while (remaining != 0) {
      // Never more than the file still needs: small files cost small reads.
      uint32_t want = remaining < m_bufferSize ? remaining : m_bufferSize;
      uint32_t got = 0;
      rc = FS::ReadFileAt(m_handle, at, m_buffer, want, &got);
      if (rc != 0) {
        result = detail::failure_code(rc);
        break;
      }
      if (got == 0) {  // the unpacked kit ends inside this file's data
        result = kErrorInvalidData;
        break;
      }
      if (got > remaining) got = remaining;
      uint32_t written = 0;
      rc = FS::WriteFile(out, m_buffer, got, &written, nullptr);
      if (rc != 0) {
        result = detail::failure_code(rc);
        break;
      }
      remaining -= got;
      at += got;
    }
    if (result != 0) break;
    // The times go to whole seconds.
    FS::SetFileTime(out, nullptr, nullptr, &file.m_lastWriteTime);
  } while (false);
  return result;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::read(uint64_t index, uint8_t* into) {
  if (index >= m_files.size() || !isOpen()) return kErrorInvalidParameter;
  const KitFileRecord& file = m_files[index];
  auto damage = [](uint32_t rc) {
    return rc == KitStream::kStreamNotClean ? kErrorInvalidData : rc;
  };
  if (m_streamed && file.m_size != 0 && file.m_offset < m_stream->position()) {
    const uint32_t rc = unpackFromStream();
    if (rc != 0) return rc;
  }
  uint32_t remaining = file.m_size;
  if (m_streamed && remaining != 0) {
    const uint32_t rc = m_stream->skip(file.m_offset - m_stream->position());
    if (rc != 0) return damage(rc);
  }
  uint64_t at = file.m_offset;
  while (remaining != 0) {
    uint32_t got = 0;
    if (m_streamed) {
      const uint32_t rc = m_stream->read(into, remaining, &got);
      if (rc != 0) return damage(rc);
    } else {
      const uint32_t rc = FS::ReadFileAt(m_handle, at, into, remaining, &got);
      if (rc != 0) return detail::failure_code(rc);
    }
    if (got == 0) return kErrorInvalidData;  // the kit ends inside this file's data
    if (got > remaining) got = remaining;
    into += got;
    at += got;
    remaining -= got;
  }
  return 0;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::streamOut(const KitFileRecord& file, HANDLE out) {
  // What the stream cannot give is a damaged kit, whichever inflate judges.
  auto damage = [](uint32_t rc) {
    return rc == KitStream::kStreamNotClean ? kErrorInvalidData : rc;
  };
  uint32_t remaining = file.m_size;
  if (remaining != 0) {
    uint32_t rc = m_stream->skip(file.m_offset - m_stream->position());
    if (rc != 0) return damage(rc);
  }
  while (remaining != 0) {
    const uint32_t want = remaining < m_bufferSize ? remaining : m_bufferSize;
    uint32_t got = 0;
    uint32_t rc = m_stream->read(m_buffer, want, &got);
    if (rc != 0) return damage(rc);
    if (got == 0) return kErrorInvalidData;  // the kit ends inside this file's data
    uint32_t written = 0;
    rc = FS::WriteFile(out, m_buffer, got, &written, nullptr);
    if (rc != 0) return detail::failure_code(rc);
    remaining -= got;
  }
  FS::SetFileTime(out, nullptr, nullptr, &file.m_lastWriteTime);
  return 0;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::unpackFromStream() {
  WideString tempDir;
  uint32_t rc = FS::GetTempPath(tempDir);
  if (rc != 0) return rc;
  HANDLE unpacked = kInvalidHandle;
  rc = FS::CreateUnnamedFile(tempDir, unpacked);
  if (rc != 0) return rc;
  m_stream->restart();
  for (;;) {
    uint32_t got = 0;
    rc = m_stream->read(m_buffer, m_bufferSize, &got);
    if (rc == KitStream::kStreamNotClean) rc = kErrorInvalidData;
    if (rc != 0 || got == 0) break;
    uint32_t written = 0;
    rc = FS::WriteFile(unpacked, m_buffer, got, &written, nullptr);
    if (rc != 0) {
      rc = detail::failure_code(rc);
      break;
    }
  }
  if (rc != 0) {
    FS::CloseHandle(unpacked);
    return rc;
  }
  m_handle = unpacked;
  m_streamed = false;
  m_stream.reset();
  return 0;
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::copy(uint64_t index, const WideString& target) {
  size_t slash = target.rfind(u'/');
  const WideString dir = slash == WideString::npos ? WideString() : target.substr(0, slash + 1);
  FileStatus status;
  uint32_t mode = kModeOfNewFile;
  if (FS::GetFileStatus(target, true, status) == 0 && status.kind == kFileKindRegular) {
    mode = status.mode & 01777;
  }
  return copy(index, target, dir + u".vorn" + FS::RandomName(8), mode);
}

template <class Compressor, class FS>
uint32_t InstallData<Compressor, FS>::copy(uint64_t index, const WideString& target,
                                           const WideString& temp, uint32_t mode) {
  if (index >= m_files.size() || !isOpen()) return kErrorInvalidParameter;

  HANDLE out = kInvalidHandle;
  uint32_t rc = FS::CreateNewFile(temp, kGenericWrite, 0660, out);
  if (rc != 0) return rc;

  uint32_t result = extract(index, out);
  // A replaced file's permission bits stay.
  if (result == 0 && mode != kModeOfNewFile) {
    rc = FS::SetFileMode(out, mode);
    if (rc != 0) result = rc;
  }

  // A close that fails may have lost written data (a network file system
  // reports it only here): that file must not replace anything.
  rc = FS::CloseHandle(out);
  if (result == 0 && rc != 0) result = rc;
  if (result == 0) result = FS::RenameFile(temp, target);
  if (result != 0) FS::DeleteFile(temp);
  return result;
}

}  // namespace config
