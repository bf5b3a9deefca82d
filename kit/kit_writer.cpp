// Kits written field by field, compressed with zlib's raw deflate. Shares no
// code with the kit reader on purpose, so the two can check each other.
#include "kit/kit_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/temp_names.h"

namespace {

// Builds a kit as one byte string, tables first and file data after, and stores it as a raw
// deflate stream. Strings and numbers are serialised into records, the records into tables, and
// both the in-memory path and the streaming path use the same table builder and deflater, which is
// what keeps their bytes alike. Deflated output leaves through a sink callback that either appends
// to a string or writes to a temporary file beside the target. That file keeps the first error,
// and only its commit step renames it into place, so an early return anywhere before it drops the
// unfinished kit.
const char16_t kReplacement = 0xFFFD;

// Decodes text into out, a bad sequence as one U+FFFD per byte that starts
// it; false when there was one.
bool decode_utf8(const std::string& text, std::u16string* out) {
  bool valid = true;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      // cp stays unset on this path; good is false from the start then, and each later use of cp
      // is behind it.
      len = 0;
    }
    // The length test comes before the loop, so a sequence cut off by the end of the text is never
    // read past it.
    bool good = len != 0 && i + len <= text.size();
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) good = false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len, which refuses overlong forms:
    // C0 AF decodes to 0x2F, below the 0x80 a two-byte form must reach.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      good = false;
    }
    if (!good) {
      valid = false;
      out->push_back(kReplacement);
      // Only the first byte is dropped, so decoding resumes at the next one. ED A0 80 therefore
      // gives three replacements: ED opens an encoded surrogate, and A0 and 80 cannot start a
      // sequence.
      ++i;
      continue;
    }
    // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D give
    // D83D and low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return valid;
}

}  // namespace

bool is_utf8(const std::string& text) {
  std::u16string ignored;
  return decode_utf8(text, &ignored);
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  decode_utf8(text, &out);
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high surrogate counts only with a low one right after it; the index test keeps a high
    // surrogate at the end of the text from reading beyond it, and it falls to the replacement
    // branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Shifts the epoch from 1970 to 1601 by 11644473600 seconds, then scales to 100 ns units.
// 946684800 (2000-01-01) becomes 125911584000000000, or 0x01BF53EB256D4000.
uint64_t kit_filetime(int64_t seconds, uint32_t hundredNs) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL + hundredNs;
}

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// The count is in UTF-16 units, not bytes or characters, and no terminator follows: "P" becomes 01
// 00 00 00 50 00, and a surrogate pair counts as two.
void put_str16(std::string& out, const std::u16string& units) {
  put_u32(out, static_cast<uint32_t>(units.size()));
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

void put_str(std::string& out, const std::string& utf8) { put_str16(out, utf8_to_utf16(utf8)); }

namespace {

// The leading size includes its own four bytes. A file record named "a.txt" has a body of 14 + 8 +
// 4 + 4 = 30 bytes, so it says 34.
std::string sized_record(const std::string& body) {
  std::string record;
  put_u32(record, static_cast<uint32_t>(body.size() + 4));
  return record + body;
}

}  // namespace

std::string description_record(const KitDesc& desc, const std::string& extra) {
  std::string body;
  put_str(body, desc.language);
  put_str(body, desc.product);
  put_str(body, desc.vendor);
  put_str(body, desc.document);
  return sized_record(body + extra);
}

std::string file_record(const std::string& name, uint64_t filetime, uint32_t offset, uint32_t size,
                        const std::string& extra) {
  std::string body;
  put_str(body, name);
  put_u32(body, static_cast<uint32_t>(filetime));
  put_u32(body, static_cast<uint32_t>(filetime >> 32));
  put_u32(body, offset);
  put_u32(body, size);
  return sized_record(body + extra);
}

namespace {

// One file's record fields; the data follows in the data area.
struct TableEntry {
  std::string name;
  uint64_t filetime;
  // Kept in 64 bits although the record holds 32, so that size_error can add up the true sizes.
  uint64_t size;
};

// Everything before the data area.
std::string kit_tables(const std::vector<KitDesc>& descs, const std::vector<TableEntry>& files,
                       bool shortLayout) {
  std::string out;
  if (shortLayout) {
    // Without a description the short layout still writes its three strings, each as a zero count.
    KitDesc first = descs.empty() ? KitDesc() : descs.front();
    put_u32(out, 0);
    put_str(out, first.product);
    put_str(out, first.vendor);
    put_str(out, first.document);
  } else {
    put_u32(out, 1);
    put_u32(out, static_cast<uint32_t>(descs.size()));
    for (const KitDesc& d : descs) out += description_record(d);
  }

  put_u32(out, static_cast<uint32_t>(files.size()));
  // Offsets count from the start of the data area, not of the kit: files of 3 and 5 bytes get 0
  // and 3. They are cut to 32 bits in the record, which loses nothing once size_error has accepted
  // the total. The tables' length does not depend on these values, so they can be built before
  // that check.
  uint64_t offset = 0;
  for (const TableEntry& f : files) {
    out += file_record(f.name, f.filetime, static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(f.size));
    offset += f.size;
  }
  return out;
}

// Offsets and positions in a kit are 32-bit: the unpacked kit, tables and
// data, stays below 4 GiB.
KitWriteError size_error(const std::string& tables, const std::vector<TableEntry>& files) {
  // The tables count too: one file "f" of 0xFFFFFFFF bytes without descriptions has 38 bytes of
  // tables, which takes the total past the limit.
  uint64_t total = tables.size();
  for (const TableEntry& f : files) total += f.size;
  if (total <= 0xFFFFFFFFULL) return KitWriteError();
  return KitWriteError{"kit too large: the unpacked kit must stay below 4 GiB"};
}

// Takes the deflated bytes; false stops the deflate (the sink keeps why).
typedef bool (*Sink)(void* context, const char* data, size_t size);

// zlib's raw deflate, fed piece by piece; its output goes to a sink.
class RawDeflater {
 public:
  // Zeroed allocator fields select zlib's own memory functions. The negative window bits ask for
  // raw deflate, without header or trailer, with a 32 KiB window.
  explicit RawDeflater(int level) {
    memset(&m_zs, 0, sizeof m_zs);
    // Only memory can be missing for it: out of memory, as anywhere else.
    if (deflateInit2(&m_zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~RawDeflater() { deflateEnd(&m_zs); }

  // `last` ends the stream after this piece. False when the sink refused a
  // piece.
  bool feed(const char* data, size_t size, bool last, Sink sink, void* context) {
    size_t pos = 0;
    int ret;
    // The body runs at least once, so a call with no data and `last` set still reaches deflate
    // with Z_FINISH and ends the stream.
    do {
      // zlib's counts are 32-bit: feed at most 1 GiB per call.
      size_t piece = size - pos;
      if (piece > (1u << 30)) piece = 1u << 30;
      m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + pos));
      m_zs.avail_in = static_cast<uInt>(piece);
      // Z_FINISH goes only with the final piece of the final call; after it the stream takes no
      // more input. Elsewhere Z_NO_FLUSH lets zlib hold data back, so piece borders do not force
      // block ends.
      const int flush = last && pos + piece == size ? Z_FINISH : Z_NO_FLUSH;
      do {
        m_zs.next_out = reinterpret_cast<Bytef*>(m_buffer);
        m_zs.avail_out = sizeof m_buffer;
        ret = deflate(&m_zs, flush);
        // Only a stream in a state zlib did not leave it in gives this.
        assert(ret != Z_STREAM_ERROR);
        // A completely filled buffer may mean more output is waiting, hence the inner loop; with
        // room left over, zlib has taken the whole piece. The sink may be called with zero bytes.
        if (!sink(context, m_buffer, sizeof m_buffer - m_zs.avail_out)) return false;
      } while (m_zs.avail_out == 0);
      pos += piece;
    } while (pos < size || (last && ret != Z_STREAM_END));
    return true;
  }

 private:
  z_stream m_zs;
  char m_buffer[65536];
};

bool append_to_string(void* context, const char* data, size_t size) {
  static_cast<std::string*>(context)->append(data, size);
  return true;
}

// A new file beside `path` that replaces it on commit() and is removed
// otherwise. The first failure is kept (error()); every later step then
// does nothing.
class SiblingFile {
 public:
  // The temporary's name extends the target's, so both share a directory and the rename stays
  // within one file system.
  explicit SiblingFile(const std::string& path) : m_path(path) {
    // It gets the permissions a plainly created file would get.
    m_fd = create_unique_file(path + ".", 0666, m_temp);
    if (m_fd < 0) {
      m_error.message = "cannot create a file beside " + path + ": " + strerror(errno);
    }
  }
  ~SiblingFile() {
    if (m_fd >= 0) close(m_fd);
    // Also covers a close or rename that failed in commit(). An empty m_temp means there is no
    // name to remove.
    if (!m_committed && !m_temp.empty()) unlink(m_temp.c_str());
  }

  // Static so that it fits Sink; `self` must point to a SiblingFile. A write may take fewer bytes
  // than asked, so the loop goes on from where it stopped.
  static bool write_all(void* self, const char* data, size_t size) {
    SiblingFile* file = static_cast<SiblingFile*>(self);
    if (file->m_error.failed()) return false;
    while (size != 0) {
      ssize_t n = write(file->m_fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return file->fail(errno);
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Puts the file at its path, unless a step failed before.
  KitWriteError commit() {
    if (m_error.failed()) return m_error;
    int fd = m_fd;
    // Cleared before the close, whatever its result, so the destructor cannot close the same
    // descriptor number again.
    m_fd = -1;
    // Checked because some file systems report a failed write only at close; the older file must
    // not be replaced then.
    if (close(fd) != 0) {
      fail(errno);
    } else if (rename(m_temp.c_str(), m_path.c_str()) != 0) {
      fail(errno);
    } else {
      m_committed = true;
    }
    return m_error;
  }

  const KitWriteError& error() const { return m_error; }

 private:
  // Returns false so that a write step can return it directly.
  bool fail(int error) {
    m_error.message = "cannot write " + m_path + ": " + strerror(error);
    return false;
  }

  std::string m_path;
  std::string m_temp;
  int m_fd = -1;
  bool m_committed = false;
  KitWriteError m_error;
};

}  // namespace

std::string build_unpacked_kit(const std::vector<KitDesc>& descs, const std::vector<KitFile>& files,
                               bool shortLayout) {
  std::vector<TableEntry> entries;
  for (const KitFile& f : files) {
    entries.push_back({f.name, kit_filetime(f.mtime, f.mtime100ns), f.data.size()});
  }
  std::string out = kit_tables(descs, entries, shortLayout);
  for (const KitFile& f : files) out += f.data;
  return out;
}

std::string deflate_raw(const std::string& data, int level) {
  std::string out;
  RawDeflater(level).feed(data.data(), data.size(), true, append_to_string, &out);
  return out;
}

KitWriteError write_container(const std::string& path, const std::string& container) {
  SiblingFile file(path);
  // The result can be ignored: a failure is kept in the file, and commit() returns it instead of
  // renaming.
  SiblingFile::write_all(&file, container.data(), container.size());
  return file.commit();
}

KitWriteError write_kit(const std::string& path, const std::vector<KitDesc>& descs,
                        const std::vector<KitFile>& files, bool shortLayout) {
  std::vector<TableEntry> entries;
  // A time of 0 is enough here, since the field has a fixed width and only the tables' length
  // matters for the check.
  for (const KitFile& f : files) entries.push_back({f.name, 0, f.data.size()});
  const KitWriteError tooLarge = size_error(kit_tables(descs, entries, shortLayout), entries);
  if (tooLarge.failed()) return tooLarge;
  return write_container(path, deflate_raw(build_unpacked_kit(descs, files, shortLayout)));
}

KitWriteError pack_kit(const std::string& path, const std::vector<KitDesc>& descs,
                       const std::vector<KitFileSource>& files, bool shortLayout) {
  std::vector<TableEntry> entries;
  for (const KitFileSource& f : files) entries.push_back({f.name, kit_filetime(f.mtime), f.size});
  const std::string tables = kit_tables(descs, entries, shortLayout);
  const KitWriteError tooLarge = size_error(tables, entries);
  // Tested before the temporary is created, so a refused kit never touches the directory.
  if (tooLarge.failed()) return tooLarge;

  SiblingFile kit(path);
  if (kit.error().failed()) return kit.error();
  // The same level as deflate_raw's default, needed for the same bytes as write_kit.
  RawDeflater deflater(9);
  if (!deflater.feed(tables.data(), tables.size(), false, SiblingFile::write_all, &kit)) {
    return kit.error();
  }
  std::vector<char> piece(1 << 18);
  for (const KitFileSource& f : files) {
    int fd = open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    // Returning here or from any later failure destroys `kit` uncommitted, which removes the
    // temporary and leaves an older kit in place.
    if (fd < 0) return KitWriteError{"cannot read " + f.source + ": " + strerror(errno)};
    uint64_t left = f.size;
    // One byte more than the file should hold: a file that grew is noticed.
    for (;;) {
      // left + 1 never exceeds the buffer, as left is smaller than it in that branch. For a file
      // of exactly 5 bytes, 6 are asked and 5 come; then 1 is asked and 0 come, which ends the
      // loop.
      const size_t want = left < piece.size() ? static_cast<size_t>(left) + 1 : piece.size();
      ssize_t n = read(fd, piece.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        close(fd);
        return KitWriteError{"cannot read " + f.source + ": " + strerror(error)};
      }
      // Five bytes on disk with size 4 given: the read returns 5 > 4. With size 6 given: 5 arrive,
      // then 0 with one byte still due.
      if (static_cast<uint64_t>(n) > left || (n == 0 && left != 0)) {
        close(fd);
        return KitWriteError{f.source + " changed while the kit was written"};
      }
      if (n == 0) break;
      if (!deflater.feed(piece.data(), static_cast<size_t>(n), false, SiblingFile::write_all,
                         &kit)) {
        close(fd);
        return kit.error();
      }
      left -= static_cast<uint64_t>(n);
    }
    close(fd);
  }
  // Ends the stream only after the last file, so a kit without files is finished the same way; the
  // rename must wait for these last bytes.
  if (!deflater.feed(nullptr, 0, true, SiblingFile::write_all, &kit)) return kit.error();
  return kit.commit();
}
