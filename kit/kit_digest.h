// The SHA-256 of a kit container and the digest file beside a kit
// ("vornx8.efd.sha256" for "vornx8.efd"), in the format sha256sum writes, so
// that `sha256sum -c` checks the same file. The container format itself has
// no checksum and cannot change; the digest goes beside it. Hashing is
// OpenSSL's; nothing here decides what a damaged kit means to the user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/text_utils.h"

typedef std::array<uint8_t, 32> Sha256Digest;

// The digest file's name is the kit's followed by this.
const char kDigestSuffix[] = ".sha256";

// The largest digest file read: one for a kit is a line of some 80 bytes.
const uint32_t kDigestFileLimit = 65536;

// An incremental SHA-256. Throws std::bad_alloc when the library cannot set
// it up (it then has no other way to fail).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything given since construction; the hash is then spent.
  Sha256Digest finish();

 private:
  void* m_context;  // the library's EVP_MD_CTX
};

// The SHA-256 of a container, once it has been read whole.
struct ContainerHash {
  bool m_known = false;
  Sha256Digest m_digest{};
};

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Sha256Digest& digest);

// The line sha256sum writes for the file `name`: the digest in lower-case
// hex, two spaces, the name, a line feed. A name holding "\" or a line feed
// is written escaped, the line then starting with "\", as sha256sum does.
std::string digest_line(const Sha256Digest& digest, const std::string& name);

// The lines of a text, split at its line feeds (the last line may lack one);
// nothing else of them is removed.
std::vector<std::string> text_lines(const std::string& text);

// Reads a digest file's text as `sha256sum --check --strict` reads it, for
// the file `name` (a plain name, no directory). Lines end in a line feed,
// the last one may lack it, and one carriage return before it is dropped;
// leading blanks are skipped; empty lines and lines starting with "#" are
// passed over. Every other line must be a checksum line for `name` (or
// "./name"): 64 hex digits of either case, a blank, an optional " " or "*",
// the name; or the tagged form "SHA256 (name) = <hex>". True with the
// digests of those lines (at least one) in `digests`; false for anything
// else: a malformed line, a line for another file, no line at all.
bool parse_digest_file(const std::string& text, const std::string& name,
                       std::vector<Sha256Digest>* digests);

// What is beside a kit.
enum DigestFileState : int32_t {
  kDigestAbsent = 0,       // no digest file
  kDigestUnreadable = 1,   // it is there but cannot be read (code in m_code)
  kDigestUnparseable = 2,  // read, but not a digest of this kit
  kDigestRead = 3,         // m_digests holds what it says
};

struct KitDigestFile {
  DigestFileState m_state = kDigestAbsent;
  WideString m_path;    // the digest file's path
  uint32_t m_code = 0;  // unreadable: the facade's code; unparseable: kErrorInvalidData
  std::vector<Sha256Digest> m_digests;
  // Read or unparseable: the bytes as they were read, once. A signature of
  // the digest is checked against these, and the kit compared with what
  // they say: whatever the file holds later plays no part.
  std::string m_text;
};

// The digest file's path for a kit: the kit's path followed by ".sha256".
WideString kit_digest_path(const WideString& kitPath);

// Reads the digest file beside the kit at `kitPath` through the file system
// facade: a regular file only (a FIFO or directory there is unreadable, and
// is not waited for), at most kDigestFileLimit bytes (more is unparseable).
KitDigestFile read_kit_digest(const WideString& kitPath);
