// The journal's bytes. All numbers are unsigned 32-bit little-endian.
//   header: "VORNJRN1", root (u32 length, bytes), token (u32 length, bytes),
//           CRC-32 of everything before it
//   record: kind (1 byte), index (u32), path (u32 length, bytes),
//           for kind 'I' only: device (u64), inode (u64),
//           CRC-32 of the record's bytes before it
// Kinds: 'D' a directory to be made (its index numbers it within the run:
// the name it is made under), 'X' a directory someone else made, 'N'
// a new file, 'R' a replaced file, 'I' the identity of what the run made
// (see rollback.cpp for the rule), 'C' the commit. A u64 is two u32, the low
// one first. A reader that meets a kind it does not know stops there, as at
// damage: journals are read only by the version that wrote them or a newer
// one.
// A record that the process was still writing when it died is cut short, or,
// after a power cut, holds whatever the disk kept; its checksum tells.
#include "rollback/journal_file.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace {

// The format written, and the one earlier versions wrote (still read).
const char kMagic[] = "VORNJRN2";
const char kMagicVersion1[] = "VORNJRN1";
const size_t kMagicSize = 8;
// No path is longer than this; a larger length is damage.
const uint32_t kMaxText = 1u << 16;

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u64(std::string& out, uint64_t value) {
  put_u32(out, static_cast<uint32_t>(value));
  put_u32(out, static_cast<uint32_t>(value >> 32));
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

uint32_t checksum(const std::string& bytes, size_t begin, size_t end) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + begin,
                                     static_cast<uInt>(end - begin)));
}

void seal(std::string& out, size_t begin) { put_u32(out, checksum(out, begin, out.size())); }

// Reads from `bytes` at `pos`; every read fails (false) past the end.
class Reader {
 public:
  Reader(const std::string& bytes, size_t pos) : m_bytes(bytes), m_pos(pos) {}
  bool u32(uint32_t& value) {
    if (m_bytes.size() - m_pos < 4) return ended();
    value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(static_cast<unsigned char>(m_bytes[m_pos + i])) << (8 * i);
    }
    m_pos += 4;
    return true;
  }
  bool u64(uint64_t& value) {
    uint32_t low, high;
    if (!u32(low) || !u32(high)) return false;
    value = (static_cast<uint64_t>(high) << 32) | low;
    return true;
  }
  bool byte(char& value) {
    if (m_pos >= m_bytes.size()) return ended();
    value = m_bytes[m_pos++];
    return true;
  }
  bool text(std::string& value) {
    uint32_t length;
    if (!u32(length) || length > kMaxText) return false;
    if (m_bytes.size() - m_pos < length) return ended();
    value.assign(m_bytes, m_pos, length);
    m_pos += length;
    return true;
  }
  // The checksum that follows must match the bytes from `begin` up to here.
  bool sealed(size_t begin) {
    uint32_t want = checksum(m_bytes, begin, m_pos);
    uint32_t got;
    return u32(got) && got == want;
  }
  size_t pos() const { return m_pos; }
  // Whether a read failed for want of bytes (a file cut short), rather than
  // for what the bytes say.
  bool cutShort() const { return m_cutShort; }

 private:
  bool ended() {
    m_cutShort = true;
    return false;
  }
  const std::string& m_bytes;
  size_t m_pos;
  bool m_cutShort = false;
};

bool has_identity(char kind) {
  return kind == JournalRecord::kMade || kind == JournalRecord::kCopied;
}

void put_identity(std::string& out, const JournalRecord& record) {
  put_u64(out, record.device);
  put_u64(out, record.inode);
  put_u64(out, static_cast<uint64_t>(record.birthSec));
  put_u32(out, record.birthNsec);
  put_u32(out, record.hasBirth ? 1u : 0u);
}

bool read_identity(Reader& reader, uint32_t version, JournalRecord& record) {
  if (!reader.u64(record.device) || !reader.u64(record.inode)) return false;
  if (version < 2) return true;
  uint64_t seconds;
  uint32_t flags;
  if (!reader.u64(seconds) || !reader.u32(record.birthNsec) || !reader.u32(flags)) return false;
  record.birthSec = static_cast<int64_t>(seconds);
  record.hasBirth = (flags & 1u) != 0;
  return true;
}

// Nothing was ever written there: no byte, or only the zeros a file system
// shows for blocks it never got.
bool never_written(const std::string& bytes) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

bool known_kind(char kind, uint32_t version) {
  return kind == JournalRecord::kDirectory || kind == JournalRecord::kNotOurs ||
         kind == JournalRecord::kNewFile || kind == JournalRecord::kReplaced ||
         kind == JournalRecord::kCommitted || kind == JournalRecord::kMade ||
         kind == JournalRecord::kLauncher || (version >= 2 && kind == JournalRecord::kCopied);
}

// An absolute path without an empty or ".." component (the installer never
// journals one; a damaged journal must not make the undo reach elsewhere).
bool plausible_path(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(begin, end - begin);
    if (part == "..") return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

std::string encode_header(const JournalHeader& header) {
  std::string out(kMagic, kMagicSize);
  put_text(out, header.root);
  put_text(out, header.token);
  put_u64(out, header.hasRootDevice ? header.rootDevice : 0);
  seal(out, 0);
  return out;
}

std::string encode_record(const JournalRecord& record) {
  std::string out;
  out += static_cast<char>(record.kind);
  put_u32(out, record.index);
  put_text(out, record.path);
  if (has_identity(record.kind)) put_identity(out, record);
  seal(out, 0);
  return out;
}

bool decode_journal(const std::string& bytes, JournalHeader& header,
                    std::vector<JournalRecord>& records, JournalRead* read) {
  JournalRead local;
  JournalRead& result = read != nullptr ? *read : local;
  records.clear();
  result = kJournalDamaged;
  if (never_written(bytes)) {
    result = kJournalUnbegun;
    return false;
  }
  const size_t magic = std::min(bytes.size(), kMagicSize);
  uint32_t version = 0;
  if (bytes.compare(0, magic, kMagic, magic) == 0) {
    version = 2;
  } else if (bytes.compare(0, magic, kMagicVersion1, magic) == 0) {
    version = 1;
  } else {
    return false;
  }
  if (bytes.size() < kMagicSize) {
    result = kJournalUnbegun;
    return false;
  }
  Reader reader(bytes, kMagicSize);
  JournalHeader got;
  got.version = version;
  if (!reader.text(got.root) || !reader.text(got.token) ||
      (version >= 2 && !reader.u64(got.rootDevice)) || !reader.sealed(0)) {
    // A header is written whole, then synced, before anything changes: one
    // cut short was never on disk, and nothing was begun.
    if (reader.cutShort()) result = kJournalUnbegun;
    return false;
  }
  got.hasRootDevice = version >= 2 && got.rootDevice != 0;
  if (!plausible_path(got.root) || got.root.back() != '/' || got.token.empty()) {
    header = got;  // the directory it names, for the message
    result = kJournalRefused;
    return false;
  }
  header = got;
  result = kJournalRead;
  for (;;) {
    const size_t begin = reader.pos();
    JournalRecord record;
    char kind;
    if (!reader.byte(kind) || !known_kind(kind, version)) break;
    record.kind = static_cast<JournalRecord::Kind>(kind);
    if (!reader.u32(record.index) || !reader.text(record.path)) break;
    if (has_identity(kind) && !read_identity(reader, version, record)) break;
    if (!reader.sealed(begin)) break;
    if (!plausible_path(record.path)) {
      // Sealed: no process died writing it. Whoever wrote it, the undo must
      // not act on what the journal says from here on, nor drop it unsaid.
      result = kJournalRefused;
      break;
    }
    records.push_back(record);
  }
  return true;
}

uint32_t read_journal_file(const WideString& path, std::string& bytes) {
  bytes.clear();
  HANDLE handle = kInvalidHandle;
  uint32_t rc = FileSystem::CreateFile(path, kGenericRead, 0, kOpenExisting, handle);
  if (rc != 0) return rc;
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    rc = FileSystem::ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    if (rc != 0) break;
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  FileSystem::CloseHandle(handle);
  return rc;
}

uint32_t make_journal_folder(const WideString& folder) {
  if (folder.size() < 2 || folder[0] != u'/') return kErrorPathNotFound;
  const WideString path = without_trailing_slash(folder);
  // Parents (the state directory itself, ~/.local) are made as the base
  // directory rules ask, 0700, when they are missing.
  for (size_t slash = path.find(u'/', 1); slash != WideString::npos;
       slash = path.find(u'/', slash + 1)) {
    uint32_t rc = FileSystem::CreatePrivateDirectory(path.substr(0, slash));
    if (rc != 0 && rc != kErrorAlreadyExists) return kErrorPathNotFound;
  }
  uint32_t rc = FileSystem::CreatePrivateDirectory(path);
  if (rc != 0 && rc != kErrorAlreadyExists) return kErrorPathNotFound;
  // Backups of the user's files and the journals that say what to do with
  // them: only a real directory of this user that nobody else can change.
  FileStatus status;
  if (FileSystem::GetFileStatus(path, false, status) != 0) return kErrorPathNotFound;
  return journal_folder_problem(path, nullptr) == kJournalFolderUsable ? kErrorSuccess
                                                                       : kErrorPathNotFound;
}

JournalFolderProblem journal_folder_problem(const WideString& folder, uint32_t* mode) {
  const WideString path = without_trailing_slash(folder);
  FileStatus status;
  if (FileSystem::GetFileStatus(path, false, status) != 0) return kJournalFolderUsable;
  if (status.kind == kFileKindLink) return kJournalFolderLink;
  if (status.kind != kFileKindDirectory) return kJournalFolderNotDirectory;
  if (status.owner != getuid()) return kJournalFolderForeignOwner;
  if ((status.mode & 022) != 0) {
    if (mode != nullptr) *mode = status.mode;
    return kJournalFolderOpenToOthers;
  }
  return kJournalFolderUsable;
}
