// SHA-256 through OpenSSL's EVP interface, and the digest file in the format
// of sha256sum: written as it writes it, read as its strict check reads it.
#include "kit/kit_digest.h"

#include <openssl/evp.h>

#include <new>

#include "platform/file_system.h"

// A hash object owns one library context from construction to destruction, fed by update() and
// closed by finish(). On the reading side, read_kit_digest() fetches a bounded piece of the file
// and hands it to parse_digest_file(), which splits it into lines and gives each one that is
// neither blank nor a comment to parse_line(). That picks the tagged or the plain form, and takes
// a line only if both its hex and its name fit. One unfit line voids the whole file. digest_line()
// and unescape() mirror each other, so an escaped name survives the round trip.
Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  EVP_MD_CTX* context = static_cast<EVP_MD_CTX*>(m_context);
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(context);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context)); }

void Sha256::update(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), digest.data(), &length);
  return digest;
}

std::string digest_hex(const Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string digest_line(const Sha256Digest& digest, const std::string& name) {
  std::string escaped;
  bool escapes = false;
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
      escapes = true;
    } else if (c == '\n') {
      escaped += "\\n";
      escapes = true;
    } else {
      escaped += c;
    }
  }
  // The name a\b gives a line that starts with a backslash and ends in a\\b; the leading mark
  // tells a reader to undo the doubling.
  return (escapes ? "\\" : "") + digest_hex(digest) + "  " + escaped + "\n";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits at the start of `text` (nothing more is looked at).
bool parse_hex(const std::string& text, Sha256Digest* digest) {
  // Keeps every index below, up to 63, inside the text. A bad digit further on returns false with
  // the earlier bytes already stored, so the digest counts only on true.
  if (text.size() < 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// The name of an escaped line: "\\" and "\n" stand for a backslash and a
// line feed; any other escape makes the line malformed.
bool unescape(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    if (i + 1 >= text.size()) return false;
    // Stepping over the second character keeps it from starting an escape itself: two backslashes
    // and an n give a backslash and an n, not a line feed.
    const char next = text[++i];
    if (next == '\\') {
      *name += '\\';
    } else if (next == 'n') {
      *name += '\n';
    } else {
      return false;
    }
  }
  return true;
}

bool names_the_kit(const std::string& named, const std::string& name) {
  return named == name || named == "./" + name;
}

// One line that is neither empty nor a comment.
bool parse_line(const std::string& line, const std::string& name, Sha256Digest* digest) {
  if (line.find('\0') != std::string::npos) return false;
  static const char kTag[] = "SHA256 (";
  static const char kTagEnd[] = ") = ";
  if (line.compare(0, sizeof kTag - 1, kTag) == 0) {
    // The least is 8 + 4 + 64 = 76 characters; below that the unsigned subtractions that follow
    // could wrap.
    if (line.size() < sizeof kTag - 1 + sizeof kTagEnd - 1 + 64) return false;
    // Measured from the end, so a name may itself contain ") = ". For vornx8.efd the line has 86
    // characters: the hex starts at 22, the end tag at 18, and the name is the 10 characters from
    // 8.
    const size_t hexAt = line.size() - 64;
    const size_t endAt = hexAt - (sizeof kTagEnd - 1);
    if (line.compare(endAt, sizeof kTagEnd - 1, kTagEnd) != 0) return false;
    const std::string named = line.substr(sizeof kTag - 1, endAt - (sizeof kTag - 1));
    return names_the_kit(named, name) && parse_hex(line.substr(hexAt), digest);
  }
  size_t at = 0;
  const bool escaped = line[0] == '\\';
  if (escaped) at = 1;
  if (!parse_hex(line.substr(at), digest)) return false;
  at += 64;
  // A 65th digit is caught here, since it stands where the blank must be.
  if (at >= line.size() || (line[at] != ' ' && line[at] != '\t')) return false;
  ++at;
  // At most one more character is dropped; a further blank counts as part of the name.
  if (at < line.size() && (line[at] == ' ' || line[at] == '*')) ++at;
  std::string named = line.substr(at);
  // Reads from the line again, not from named, because unescape() clears its output first.
  if (escaped && !unescape(line.substr(at), &named)) return false;
  return names_the_kit(named, name);
}

}  // namespace

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps past the line feed, so a final one adds no empty line: "a\n\nb\n" gives "a", "" and
    // "b".
    start = end + 1;
  }
  return lines;
}

bool parse_digest_file(const std::string& text, const std::string& name,
                       std::vector<Sha256Digest>* digests) {
  digests->clear();
  for (std::string line : text_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    Sha256Digest digest;
    if (!parse_line(line.substr(first), name, &digest)) {
      // Digests of earlier good lines are dropped too, so a failed parse leaves none behind.
      digests->clear();
      return false;
    }
    digests->push_back(digest);
  }
  return !digests->empty();
}

WideString kit_digest_path(const WideString& kitPath) { return kitPath + widen_lib(kDigestSuffix); }

KitDigestFile read_kit_digest(const WideString& kitPath) {
  KitDigestFile result;
  result.m_path = kit_digest_path(kitPath);
  HANDLE handle = kInvalidHandle;
  uint32_t rc = FileSystem::OpenRegularFile(result.m_path, handle);
  if (rc == kErrorFileNotFound) return result;  // no digest beside the kit
  if (rc != 0) {
    result.m_state = kDigestUnreadable;
    result.m_code = rc;
    return result;
  }
  // One byte more than the limit tells a file that is too large.
  std::string text(kDigestFileLimit + 1, '\0');
  uint32_t got = 0;
  rc = FileSystem::ReadFile(handle, &text[0], kDigestFileLimit + 1, &got, nullptr);
  FileSystem::CloseHandle(handle);
  if (rc != 0) {
    result.m_state = kDigestUnreadable;
    result.m_code = rc;
    return result;
  }
  // Cuts the unused NUL padding, which parse_line() would otherwise refuse as part of the last
  // line.
  text.resize(got);
  result.m_text = text;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const WideString kitName = kitPath.substr(kitPath.rfind(u'/') + 1);
  // The size is tested first: with 65537 bytes read, the rest of the file is unknown, so its start
  // is not parsed.
  if (got > kDigestFileLimit || !parse_digest_file(text, narrow_lib(kitName), &result.m_digests)) {
    result.m_state = kDigestUnparseable;
    result.m_code = kErrorInvalidData;
    return result;
  }
  result.m_state = kDigestRead;
  return result;
}
