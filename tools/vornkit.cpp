// vornkit: makes, lists and checks distribution kits for kit authors. Packing
// goes through the kit writer (kit/kit_writer.h) the test suites build their
// kits with; listing and checking go through the kit reader the wizard itself
// uses, so a kit that passes here opens in the wizard. Every kit made here
// gets its digest beside it (KIT.sha256, as sha256sum writes it), which the
// wizard checks before it installs anything; sign has the author's gpg sign
// that digest (KIT.sha256.asc), which the wizard checks with gpgv against
// the keys the administrator trusts. Exit status: 0 done, 1 failed, 2 wrong
// usage.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/install_data.h"
#include "kit/kit_digest.h"
#include "kit/kit_names.h"
#include "kit/kit_signature.h"
#include "kit/kit_writer.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/text_utils.h"

namespace {

const char kUsage[] =
    "usage: vornkit pack DIR -o KIT [--desc LANG PRODUCT VENDOR DOCUMENT]...\n"
    "                    [--sign KEYID [--homedir DIR]]\n"
    "       vornkit list KIT\n"
    "       vornkit verify KIT [--keyring FILE]\n"
    "       vornkit digest KIT\n"
    "       vornkit sign KIT --key KEYID [--homedir DIR]\n"
    "\n"
    "  pack    write a kit of every regular file below DIR (names relative to DIR,\n"
    "          \"/\" separators, last-write times from the modification times).\n"
    "          Each --desc adds one kit description (language code, product name,\n"
    "          vendor name, description document relative to the template\n"
    "          directory); without --desc the kit has one English description\n"
    "          with empty texts. The same tree always gives the same bytes.\n"
    "          The kit's digest KIT.sha256 is written beside it; with --sign,\n"
    "          its signature KIT.sha256.asc too, as sign writes it.\n"
    "  list    print the kit's descriptions and file table.\n"
    "  verify  open the kit as the wizard does and check that every file's data\n"
    "          lies inside the kit and that the wizard can install every name:\n"
    "          convertible, relative, free of \"..\" components, naming a file,\n"
    "          no two names for one file (\"\\\" is a separator) and no file that\n"
    "          another name needs as a directory. pack refuses such trees.\n"
    "          When KIT.sha256 is there, check the kit against it too, and\n"
    "          when KIT.sha256.asc is there, check it with gpgv as the wizard\n"
    "          does: against /etc/vornsetup/trusted.gpg.d/ and\n"
    "          ~/.config/vornsetup/trusted.gpg.d/, or the keyring FILE. Warns\n"
    "          of last-write times that ext4 cannot keep (before 1901-12-13,\n"
    "          after 2446-05-10): installed copies keep the nearest time they can.\n"
    "  digest  check the kit as verify does, then write its digest KIT.sha256\n"
    "          (SHA-256 in the format of sha256sum, which sha256sum -c checks).\n"
    "          Publish it with the kit: the wizard refuses a kit that differs\n"
    "          from its digest, and with --require-digest a kit without one.\n"
    "          An older signature KIT.sha256.asc of another digest goes.\n"
    "  sign    check the kit against its digest as verify does, then have gpg\n"
    "          (/usr/bin/gpg, your own key, agent and passphrase prompt) write\n"
    "          a detached, ASCII-armoured signature of the digest by KEYID:\n"
    "          KIT.sha256.asc. --homedir is gpg's. Publish it with the kit and\n"
    "          the digest, and your public key (gpg --export KEYID) where the\n"
    "          administrators take it from: the wizard refuses a kit whose\n"
    "          signature is bad or not by a key they trust.\n"
    "\n"
    "Exit status: 0 success, 1 failure (reason on stderr), 2 wrong usage.\n";

struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& what) : std::runtime_error(what) {}
};
// Kept as a sibling of Failure, not derived from it, so that main can give a wrong command line
// exit status 2 and a hint at --help.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// ---- digests ----

WideString wide_path(const std::string& path) {
  WideString wide = widen_lib(path);
  if (path.empty() || narrow_lib(wide) != path) {
    throw ToolError("cannot use the path " + path + " in this locale");
  }
  return wide;
}

std::string base_name(const std::string& path) {
  // The digest line names the kit without its directory: "out/a.kit" gives "a.kit". A path without
  // a slash is returned unchanged.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The SHA-256 of the file at `path`, read in pieces.
Sha256Digest file_digest(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw ToolError("cannot read " + path + ": " + strerror(errno));
  Sha256 hash;
  std::vector<char> piece(1 << 18);
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), f)) > 0) hash.update(piece.data(), got);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) throw ToolError("cannot read " + path);
  return hash.finish();
}

// Writes KIT.sha256 with `sha`, replacing an older one whole; returns its
// text. A digest that cannot be written leaves none of an older kit behind:
// it would only make the new kit look changed. Nor does a signature of
// another digest stay: it would make the kit look forged.
std::string write_digest(const std::string& kit, const Sha256Digest& sha) {
  const std::string digest = kit + kDigestSuffix;
  const std::string signature = digest + kSignatureSuffix;
  const std::string line = digest_line(sha, base_name(kit));
  const KitDigestFile before = read_kit_digest(wide_path(kit));
  if (before.m_state == kDigestAbsent || before.m_text != line) unlink(signature.c_str());
  const KitWriteError written = write_container(digest, line);
  if (written.failed()) {
    unlink(digest.c_str());
    throw ToolError("cannot write the digest " + digest + ": " + written.message);
  }
  return line;
}

// Has gpg sign the digest text `digest` of `kit` by `key` and writes
// KIT.sha256.asc whole; says who signed.
void write_signature(const std::string& kit, const std::string& digest, const std::string& key,
                     const std::string& homedir) {
  const std::string path = kit + kDigestSuffix + kSignatureSuffix;
  std::string signature, fingerprint;
  if (!sign_digest(digest, key, homedir, &signature, &fingerprint)) {
    throw ToolError("gpg could not sign " + kit + kDigestSuffix + " with the key " + key +
                    " (gpg's reason above)");
  }
  const KitWriteError written = write_container(path, signature);
  if (written.failed()) {
    throw ToolError("cannot write the signature " + path + ": " + written.message);
  }
  printf("%s: written (signed by the key %s)\n", path.c_str(), fingerprint.c_str());
}

// ---- packing ----

struct Entry {
  // `relative` becomes the name in the kit, `full` is the path the data is read from, and `st` is
  // the lstat result of the walk, which later supplies size and modification time.
  std::string relative;
  std::string full;
  struct stat st;
};

// Files a kit written into the tree it packs must not swallow: its older self
// and that one's digest.
struct Skipped {
  std::vector<struct stat> files;
  bool has(const struct stat& st) const {
    for (const struct stat& s : files) {
      // Device and inode identify the file whatever path led to it, so another spelling of the
      // kit's path or a hard link to it is skipped too.
      if (s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
  }
};

void collect(const std::string& dir, const std::string& prefix, const Skipped& skip,
             std::vector<Entry>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) throw ToolError("cannot read directory " + dir + ": " + strerror(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) throw ToolError("cannot read directory " + dir + ": " + strerror(err));
  std::sort(names.begin(), names.end());

  for (const std::string& n : names) {
    Entry entry;
    entry.full = dir == "/" ? "/" + n : dir + "/" + n;
    entry.relative = prefix.empty() ? n : prefix + "/" + n;
    if (lstat(entry.full.c_str(), &entry.st) != 0) {
      throw ToolError("cannot read " + entry.full + ": " + strerror(errno));
    }
    if (S_ISDIR(entry.st.st_mode)) {
      collect(entry.full, entry.relative, skip, out);
    } else if (S_ISREG(entry.st.st_mode)) {
      if (skip.has(entry.st)) continue;
      out.push_back(entry);
    } else {
      fprintf(stderr, "vornkit: skipping %s: not a regular file\n", entry.full.c_str());
    }
  }
}

void check_utf8(const std::string& text, const std::string& what) {
  if (!is_utf8(text)) throw ToolError(what + " is not valid UTF-8: " + text);
}

int pack(const std::vector<std::string>& args) {
  std::string dir, kit, key, homedir;
  bool haveKit = false;
  std::vector<KitDesc> descs;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "-o") {
      if (i + 1 >= args.size()) throw UsageError("-o needs a file name");
      kit = args[++i];
      haveKit = true;
    } else if (!optionsDone && a == "--desc") {
      if (i + 4 >= args.size()) {
        throw UsageError("--desc needs four texts: LANG PRODUCT VENDOR DOCUMENT");
      }
      KitDesc d;
      d.language = args[++i];
      d.product = args[++i];
      d.vendor = args[++i];
      d.document = args[++i];
      descs.push_back(d);
    } else if (!optionsDone && (a == "--sign" || a == "--homedir")) {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError(a + " needs a value");
      (a == "--sign" ? key : homedir) = args[++i];
    } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      throw UsageError("more than one directory given: " + a);
    }
  }
  if (dir.empty()) throw UsageError("pack needs a directory");
  if (!haveKit || kit.empty()) throw UsageError("pack needs -o KIT");
  if (!homedir.empty() && key.empty()) throw UsageError("--homedir goes with --sign");

  for (const KitDesc& d : descs) {
    check_utf8(d.language, "language code");
    check_utf8(d.product, "product name");
    check_utf8(d.vendor, "vendor name");
    check_utf8(d.document, "description document");
    if (d.language.empty()) throw ToolError("a description needs a language code");
  }

  struct stat st;
  if (stat(dir.c_str(), &st) != 0) throw ToolError("cannot read " + dir + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw ToolError(dir + " is not a directory");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct stat kitStat;
  bool kitExists = stat(kit.c_str(), &kitStat) == 0;
  if (kitExists && S_ISDIR(kitStat.st_mode)) throw ToolError(kit + " is a directory");
  Skipped skip;
  if (kitExists) skip.files.push_back(kitStat);
  struct stat digestStat;
  if (stat((kit + kDigestSuffix).c_str(), &digestStat) == 0) skip.files.push_back(digestStat);
  if (stat((kit + kDigestSuffix + kSignatureSuffix).c_str(), &digestStat) == 0) {
    skip.files.push_back(digestStat);
  }

  std::vector<Entry> entries;
  collect(dir, "", skip, entries);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });

  // No kit that the installer would refuse or fail on: the names as it will
  // take them ("\\" in a file name is a separator there).
  std::vector<WideString> names;
  for (const Entry& e : entries) {
    check_utf8(e.relative, "file name");
    const std::u16string name = utf8_to_utf16(e.relative);
    names.emplace_back(name.begin(), name.end());
  }
  const KitNamesProblem problem = find_kit_names_problem(names);
  if (!problem.reason.empty()) {
    std::string what = entries[problem.index].full + ": " + problem.reason;
    if (problem.other != std::string::npos) what += " (" + entries[problem.other].full + ")";
    throw ToolError("cannot pack " + what);
  }

  // Each file is read once, as the kit is written: the tree is never held.
  std::vector<KitFileSource> files;
  uint64_t total = 0;
  for (const Entry& e : entries) {
    KitFileSource f;
    f.name = e.relative;
    f.source = e.full;
    f.size = static_cast<uint64_t>(e.st.st_size);
    f.mtime = e.st.st_mtim.tv_sec;  // whole seconds: the wizard keeps no more
    total += f.size;
    if (total > 0xFFFFFFFFULL) throw ToolError("files too large: a kit holds less than 4 GiB");
    files.push_back(f);
  }

  const KitWriteError packed = pack_kit(kit, descs, files, descs.empty());
  if (packed.failed()) throw ToolError(packed.message);
  const std::string digest = write_digest(kit, file_digest(kit));
  if (!key.empty()) write_signature(kit, digest, key, homedir);
  return 0;
}

// ---- reading ----

// Kit texts for the terminal: UTF-8, control characters and unpaired
// surrogates escaped so that one record stays on one line.
std::string display(const WideString& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    char esc[16];
    // Covers line breaks, tabs and DEL: a tab comes out as \x09.
    if (u < 0x20 || u == 0x7F) {
      snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(u));
      out += esc;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // A valid pair is converted as one character: D83D DE00 becomes the four UTF-8 bytes of
      // U+1F600. The extra step of i keeps the low half from being taken for an unpaired one.
      out += utf16_to_utf8(std::u16string(text.data() + i, 2));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(u));
      out += esc;
    } else {
      out += utf16_to_utf8(std::u16string(1, u));
    }
  }
  return out;
}

std::string format_time(const _FILETIME& t) {
  // A FILETIME counts units of 100 ns since 1601, ten million to the second, and 11644473600
  // seconds lie between 1601 and 1970. A count of 116444736000000000 therefore gives 0, printed as
  // 1970-01-01 00:00:00.
  uint64_t count = static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  time_t seconds = static_cast<time_t>(count / 10000000ULL) - 11644473600LL;
  uint32_t fraction = static_cast<uint32_t>(count % 10000000ULL);
  struct tm tm;
  char text[64];
  if (!gmtime_r(&seconds, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return "?";
  }
  std::string out = text;
  // Whole seconds are printed without a fraction; a remainder of 5000000 appends ".5000000". Seven
  // digits keep the full precision of the count.
  if (fraction != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%07u", fraction);
    out += frac;
  }
  return out;
}

// The number is part of the text in every case, so a code without wording of its own can still be
// identified.
std::string describe_error(uint32_t code) {
  const char* what = "error";
  switch (code) {
    case kErrorFileNotFound:
      what = "no such file";
      break;
    case kErrorInvalidData:
      what = "damaged kit";
      break;
    case kErrorCantWrite:
      what = "cannot create a temporary file";
      break;
    case kErrorInvalidParameter:
      what = "cannot read or write";
      break;
    default:
      break;
  }
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

void open_kit(KitReader& reader, const std::string& kit) {
  uint32_t rc = reader.open(wide_path(kit));
  if (rc != 0) throw ToolError("cannot open kit " + kit + ": " + describe_error(rc));
}

int list(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("list needs exactly one kit");
  KitReader reader;
  open_kit(reader, args[0]);
  printf("descriptions: %zu\n", reader.m_descriptions.size());
  for (const KitDescription& d : reader.m_descriptions) {
    printf("  language \"%s\"  product \"%s\"  vendor \"%s\"  document \"%s\"\n",
           display(d.m_language).c_str(), display(d.m_product).c_str(), display(d.m_vendor).c_str(),
           display(d.m_document).c_str());
  }
  printf("files: %zu\n", reader.m_files.size());
  if (!reader.m_files.empty()) {
    // The column widths repeat those of the rows below and must change together with them.
    printf("  %10s  %-27s  %10s  %s\n", "size", "last write (UTC)", "offset", "name");
  }
  for (const KitFileRecord& f : reader.m_files) {
    printf("  %10u  %-27s  %10u  %s\n", f.m_size, format_time(f.m_lastWriteTime).c_str(),
           f.m_offset, display(f.m_name).c_str());
  }
  return 0;
}

// Opens the kit as the wizard does (against `expected` when given) and checks
// every name and every file's data; the reader stays open. The unpacked size.
uint64_t check_kit(KitReader& reader, const std::string& kit,
                   const std::vector<Sha256Digest>* expected) {
  uint32_t rc = reader.open(wide_path(kit), expected);
  if (rc == kErrorDigestMismatch) {
    throw ToolError(kit + ": does not match its digest " + kit + kDigestSuffix + " (sha256 " +
                    digest_hex(reader.m_containerHash.m_digest) +
                    "): the kit is damaged or was changed");
  }
  if (rc != 0) throw ToolError("cannot open kit " + kit + ": " + describe_error(rc));

  int64_t high = 0;
  uint32_t low = FileSystem::SetFilePointer(reader.m_handle, 0, &high, kFileEnd);
  if (low == 0xFFFFFFFFu && FileSystem::GetLastError() != 0) {
    throw ToolError("cannot read kit " + kit + ": " + describe_error(FileSystem::GetLastError()));
  }
  uint64_t unpacked = static_cast<uint64_t>(high) << 32 | low;

  auto where = [&](size_t i) {
    return "file " + std::to_string(i + 1) + " \"" + display(reader.m_files[i].m_name) + "\"";
  };
  std::vector<WideString> names;
  for (const KitFileRecord& f : reader.m_files) names.push_back(f.m_name);
  const KitNamesProblem problem = find_kit_names_problem(names);
  if (!problem.reason.empty()) {
    std::string what = kit + ": " + where(problem.index) + ": " + problem.reason;
    if (problem.other != std::string::npos) what += " (" + where(problem.other) + ")";
    throw ToolError(what);
  }
  for (size_t i = 0; i < reader.m_files.size(); ++i) {
    const KitFileRecord& f = reader.m_files[i];
    if (static_cast<uint64_t>(f.m_offset) + f.m_size > unpacked) {
      throw ToolError(kit + ": " + where(i) + ": data at " + std::to_string(f.m_offset) + ", " +
                      std::to_string(f.m_size) + " bytes, runs past the end of the unpacked kit (" +
                      std::to_string(unpacked) + " bytes)");
    }
  }
  return unpacked;
}

// ext4, where most template directories live, keeps the times from
// 1901-12-13 20:45:52 to 2446-05-10 22:38:55 UTC and stores a time past
// either end as that end, without an error (ext3, and XFS without bigtime,
// end at 2038-01-19 03:14:07). The installer compares a kit's time as the
// file system stores it: an installed copy at that end is as new as any kit
// time past it, so a later version of the file whose time lies past it too
// never replaces the copy.
const int64_t kExt4Earliest = -0x80000000LL;
const int64_t kExt4Latest = 0x37FFFFFFFLL;

// One line on standard error for each file whose time ext4 cannot keep.
void warn_of_times_ext4_cannot_keep(const std::string& kit, const KitReader& reader) {
  for (size_t i = 0; i < reader.m_files.size(); ++i) {
    const KitFileRecord& f = reader.m_files[i];
    const int64_t seconds = FileTimeToEpoch(f.m_lastWriteTime);
    if (seconds >= kExt4Earliest && seconds <= kExt4Latest) continue;
    const bool late = seconds > kExt4Latest;
    fprintf(stderr,
            "vornkit: warning: %s: file %zu \"%s\": last write %s UTC lies %s, the %s time ext4 "
            "keeps%s: an installed copy gets the %s time its file system keeps, and a later "
            "version of the file whose time lies %s that one too will not replace it\n",
            kit.c_str(), i + 1, display(f.m_name).c_str(), format_time(f.m_lastWriteTime).c_str(),
            late ? "after 2446-05-10 22:38:55" : "before 1901-12-13 20:45:52",
            late ? "latest" : "earliest",
            late ? " (ext3 and XFS without bigtime keep up to 2038-01-19 03:14:07)" : "",
            late ? "latest" : "earliest", late ? "after" : "before");
  }
}

// What a signature that does not vouch for the kit means, for a kit author.
std::string refusal_of(const KitSignature& s) {
  const std::string key = s.m_fingerprint + (s.m_userId.empty() ? "" : " (" + s.m_userId + ")");
  switch (s.m_state) {
    case kSignatureBad:
      return "made with the key " + key +
             ", but not of this digest: the digest changed after signing, or it signs another file";
    case kSignatureUnknownKey:
      return "made with the key " + key + ", which is not one of the trusted keys";
    case kSignatureExpired:
      return "made with the key " + key + ", which has expired (or the signature has)";
    case kSignatureRevoked:
      return "made with the key " + key + ", which its owner has revoked";
    case kSignatureInvalid:
      return "no detached signature of the digest that gpgv can check (gpg --armor --detach-sign "
             "makes one; SHA-1 is refused)";
    case kSignatureUnchecked:
      return std::string("cannot be checked: ") + kGpgvPath + " could not be run (" +
             strerror(s.m_errno != 0 ? s.m_errno : EIO) + ")";
    default:
      break;
  }
  switch (s.m_unreadable) {
    case kUnreadableLink:
      return "a symbolic link, which the wizard never follows";
    case kUnreadableNotRegular:
      return "not a regular file";
    case kUnreadableTooLarge:
      return "larger than " + std::to_string(kSignatureFileLimit) + " bytes";
    default:
      return std::string("cannot be read: ") + strerror(s.m_errno != 0 ? s.m_errno : EIO);
  }
}

// Checks the signature beside the kit (if any) as the wizard does, against
// the digest's bytes as they were read; says what it found, throws when it
// does not vouch for the kit.
void verify_signature(const std::string& kit, const KitDigestFile& digest,
                      const std::string& keyring) {
  KitSignature signature = read_kit_signature(wide_path(kit));
  const std::string path = narrow_lib(signature.m_path);
  if (signature.m_state == kSignatureAbsent) {
    printf("%s: no signature %s (vornkit sign writes it)\n", kit.c_str(), path.c_str());
    return;
  }
  if (signature.m_state == kSignatureRead && digest.m_state != kDigestRead) {
    throw ToolError(path + ": signs the digest " + kit + kDigestSuffix + ", which is not there");
  }
  std::vector<std::string> places;
  if (signature.m_state == kSignatureRead) {
    check_kit_signature(signature, digest.m_text, trusted_keyrings(keyring, &places));
  }
  if (signature.m_state != kSignatureGood) {
    std::string where;
    for (const std::string& place : places) where += (where.empty() ? "" : ", ") + place;
    throw ToolError(path + ": " + refusal_of(signature) +
                    (signature.m_state == kSignatureUnknownKey ? "; looked in " + where : ""));
  }
  printf("%s: good signature %s by the key %s%s\n", kit.c_str(), path.c_str(),
         signature.m_fingerprint.c_str(),
         signature.m_userId.empty() ? "" : (" (" + signature.m_userId + ")").c_str());
}

int verify(const std::vector<std::string>& given) {
  std::vector<std::string> args;
  std::string keyring;
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--keyring") {
      if (i + 1 >= given.size() || given[i + 1].empty()) throw UsageError("--keyring needs a file");
      keyring = given[++i];
    } else {
      args.push_back(given[i]);
    }
  }
  if (args.size() != 1) throw UsageError("verify needs exactly one kit");
  // gpgv takes a keyring without a "/" from its home directory: always a path.
  if (!keyring.empty() && keyring[0] != '/') keyring = current_directory() + "/" + keyring;
  const std::string& kit = args[0];
  const KitDigestFile digest = read_kit_digest(wide_path(kit));
  const std::string digestPath = kit + kDigestSuffix;
  if (digest.m_state == kDigestUnreadable) {
    throw ToolError("cannot read the digest " + digestPath + ": " + describe_error(digest.m_code));
  }
  if (digest.m_state == kDigestUnparseable) {
    throw ToolError(digestPath + ": not a digest of " + base_name(kit) +
                    " in the format of sha256sum");
  }
  verify_signature(kit, digest, keyring);
  KitReader reader;
  const uint64_t unpacked =
      check_kit(reader, kit, digest.m_state == kDigestRead ? &digest.m_digests : nullptr);
  printf("%s: sound: %zu description(s), %zu file(s), %llu bytes unpacked\n", kit.c_str(),
         reader.m_descriptions.size(), reader.m_files.size(),
         static_cast<unsigned long long>(unpacked));
  warn_of_times_ext4_cannot_keep(kit, reader);
  const std::string hex = digest_hex(reader.m_containerHash.m_digest);
  if (digest.m_state == kDigestRead) {
    printf("%s: matches its digest %s (sha256 %s)\n", kit.c_str(), digestPath.c_str(), hex.c_str());
  } else {
    printf("%s: no digest %s to check it against (sha256 %s; vornkit digest writes it)\n",
           kit.c_str(), digestPath.c_str(), hex.c_str());
  }
  return 0;
}

int sign(const std::vector<std::string>& args) {
  std::string kit, key, homedir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--key" || a == "--homedir") {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError(a + " needs a value");
      (a == "--key" ? key : homedir) = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else if (kit.empty()) {
      kit = a;
    } else {
      throw UsageError("sign needs exactly one kit");
    }
  }
  if (kit.empty()) throw UsageError("sign needs a kit");
  if (key.empty()) throw UsageError("sign needs --key KEYID");
  const KitDigestFile digest = read_kit_digest(wide_path(kit));
  const std::string digestPath = kit + kDigestSuffix;
  if (digest.m_state != kDigestRead) {
    throw ToolError(digestPath +
                    (digest.m_state == kDigestAbsent
                         ? ": no digest to sign (vornkit digest writes it)"
                         : ": not a digest of " + base_name(kit) + " that can be read"));
  }
  // A signature vouches for the digest, and so for the kit: never for one
  // the digest does not name, or that the wizard would refuse.
  KitReader reader;
  check_kit(reader, kit, &digest.m_digests);
  // The bytes just checked, not a second reading that might differ.
  write_signature(kit, digest.m_text, key, homedir);
  return 0;
}

int digest(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("digest needs exactly one kit");
  const std::string& kit = args[0];
  // A digest vouches for a kit: never for one the wizard would refuse.
  KitReader reader;
  // Null, so an outdated KIT.sha256 does not stop the command that is to replace it.
  check_kit(reader, kit, nullptr);
  // The bytes just checked, not a second reading that might differ.
  write_digest(kit, reader.m_containerHash.m_digest);
  printf("%s%s: written (sha256 %s)\n", kit.c_str(), kDigestSuffix,
         digest_hex(reader.m_containerHash.m_digest).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_process_locale();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    if (args.empty()) throw UsageError("no command given");
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "pack") return pack(rest);
    if (command == "list") return list(rest);
    if (command == "verify") return verify(rest);
    if (command == "digest") return digest(rest);
    if (command == "sign") return sign(rest);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    fprintf(stderr, "vornkit: %s\nTry 'vornkit --help'.\n", e.what());
    return 2;
  } catch (const ToolError& e) {
    fprintf(stderr, "vornkit: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "vornkit: %s\n", e.what());
    return 1;
  }
}
