// The kit's signature: its file read as it is (never through a link, never
// waiting on a FIFO), gpgv run on it over the digest from memory, gpgv's
// status lines read as apt reads them, the trusted keyrings and the machine's
// configuration.
//
// How gpgv is run, and why:
//   1. /usr/bin/gpgv by its path, argv fixed but for the keyrings (absolute
//      paths, each the value of --keyring), no shell, environment LC_ALL=C
//      alone: no variable of the caller (GNUPGHOME, HOME, PATH) reaches it,
//      and with a keyring given gpgv reads nothing of a home directory.
//   2. The signature and the signed data are sealed memfds made from the
//      bytes the caller holds, given as descriptors 4 and 5 ("-&4", "-&5"
//      with --enable-special-filenames): no name, so nothing can be swapped
//      under gpgv, and what it checked is what the caller uses.
//   3. Its status output (descriptor 3) is read to its end, at most
//      kGpgvStatusLimit bytes: more ends gpgv (SIGKILL) and the check.
//   4. It gets no descriptor of this process but 0, 1 and 2 (/dev/null) and
//      those three; the terminating signals stay blocked in it, as in the
//      file commands, so a Ctrl-C at the terminal does not cut the check
//      short (the installer takes the cancel up once its checks are over).
#include "kit/kit_signature.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kit/kit_digest.h"
#include "platform/paths.h"
#include "platform/state_dir.h"

#ifndef VORN_CONFIG_DIR
#define VORN_CONFIG_DIR "/etc/vornsetup"
#endif

TrustPlaces g_trustPlaces = {VORN_CONFIG_DIR "/vornsetup.conf", VORN_CONFIG_DIR "/trusted.gpg.d"};

namespace {

// The largest configuration file read.
const size_t kConfigLimit = 65536;

// Reads at most `limit` + 1 bytes of `fd` (one more tells a file that is
// too large). False with errno on a read error.
bool read_up_to(int fd, size_t limit, std::string* out) {
  out->clear();
  char piece[4096];
  while (out->size() <= limit) {
    const ssize_t got = read(fd, piece, std::min(sizeof piece, limit + 1 - out->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    out->append(piece, static_cast<size_t>(got));
  }
  return true;
}

// The file at `path` opened for reading as it is: O_NOFOLLOW, and
// O_NONBLOCK so that a FIFO does not wait for a writer; -1 with errno.
int open_as_it_is(const char* path, struct stat* status) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, status) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// `fd` moved to a number above the three gpgv reads, so that placing them
// can never overwrite another; the old number is closed. -1 on failure.
int above_targets(int fd) {
  if (fd < 0) return -1;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// A sealed memfd holding `bytes`, read from its start; -1 with errno.
int sealed_memory(const char* name, const std::string& bytes) {
  const int fd = above_targets(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct GpgvRun {
  bool m_started = false;
  int m_errno = 0;          // not started: why
  bool m_overflow = false;  // more status output than kGpgvStatusLimit: ended
  int m_waitStatus = -1;
  std::string m_status;
};

// Starts gpgv on the descriptors and reads its status to its end.
GpgvRun run_gpgv(int signature, int data, const std::vector<std::string>& keyrings) {
  GpgvRun run;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    run.m_errno = errno;
    return run;
  }
  const int statusRead = above_targets(pipeEnds[0]);
  const int statusWrite = above_targets(pipeEnds[1]);
  if (statusRead < 0 || statusWrite < 0) {
    run.m_errno = errno;
    if (statusRead >= 0) close(statusRead);
    if (statusWrite >= 0) close(statusWrite);
    return run;
  }

  std::vector<std::string> args = {kGpgvPath,       "--status-fd", "3",
                                   "--weak-digest", "SHA1",        "--enable-special-filenames"};
  // No keyring would make gpgv take the home directory's: /dev/null is
  // one without keys.
  if (keyrings.empty()) args.insert(args.end(), {"--keyring", "/dev/null"});
  for (const std::string& keyring : keyrings) args.insert(args.end(), {"--keyring", keyring});
  args.insert(args.end(), {"--", "-&4", "-&5"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  char locale[] = "LC_ALL=C";
  char* envp[] = {locale, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, statusWrite, 3);
  posix_spawn_file_actions_adddup2(&actions, signature, 4);
  posix_spawn_file_actions_adddup2(&actions, data, 5);
  posix_spawn_file_actions_addclosefrom_np(&actions, 6);
  sigset_t blocked, defaults;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, kGpgvPath, &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(statusWrite);
  if (started != 0) {
    close(statusRead);
    run.m_errno = started;
    return run;
  }
  run.m_started = true;

  char piece[4096];
  for (;;) {
    const ssize_t got = read(statusRead, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (run.m_status.size() + static_cast<size_t>(got) > kGpgvStatusLimit) {
      run.m_overflow = true;
      kill(pid, SIGKILL);
      break;
    }
    run.m_status.append(piece, static_cast<size_t>(got));
  }
  close(statusRead);
  int waited = 0;
  pid_t result;
  do {
    result = waitpid(pid, &waited, 0);
  } while (result < 0 && errno == EINTR);
  if (result == pid) run.m_waitStatus = waited;
  return run;
}

// ---------------------------------------------------------------- status lines

// The fields of a status line after its keyword, split at blanks.
std::vector<std::string> fields_of(const std::string& rest) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t end = std::min(rest.find(' ', at), rest.size());
    if (end > at) fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// A user id as a status line writes it: "%XX" for the bytes it escapes.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the status lines say of one signature (from one NEWSIG to the next).
struct OneSignature {
  bool m_good = false;     // GOODSIG
  bool m_valid = false;    // VALIDSIG
  bool m_bad = false;      // BADSIG
  bool m_expired = false;  // EXPSIG, EXPKEYSIG
  bool m_revoked = false;  // REVKEYSIG
  bool m_error = false;    // ERRSIG: cannot be checked
  bool m_noKey = false;    // ERRSIG with code 9, NO_PUBKEY
  std::string m_keyId;     // from the line that named the key
  std::string m_fingerprint;
  std::string m_considered;  // KEY_CONSIDERED: the key gpgv looked at
  std::string m_userId;

  SignatureState state() const {
    if (m_bad) return kSignatureBad;
    if (m_revoked) return kSignatureRevoked;
    if (m_expired) return kSignatureExpired;
    if (m_noKey) return kSignatureUnknownKey;
    if (m_error) return kSignatureInvalid;
    // GOODSIG alone is not enough: VALIDSIG carries the fingerprint that
    // says which key made it, and both come only for a valid signature.
    if (m_good && m_valid) return kSignatureGood;
    return kSignatureInvalid;
  }
  std::string fingerprint() const {
    if (!m_fingerprint.empty()) return m_fingerprint;
    if (!m_considered.empty()) return m_considered;
    return m_keyId;
  }
};

bool is_hex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isxdigit(static_cast<unsigned char>(c));
  });
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

GpgvVerdict parse_gpgv_status(const std::string& status, bool exitedZero) {
  static const char kPrefix[] = "[GNUPG:] ";
  std::vector<OneSignature> signatures;
  for (const std::string& line : text_lines(status)) {
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    const std::string body = line.substr(sizeof kPrefix - 1);
    const size_t blank = std::min(body.find(' '), body.size());
    const std::string keyword = body.substr(0, blank);
    const std::string rest = blank < body.size() ? body.substr(blank + 1) : std::string();
    const std::vector<std::string> fields = fields_of(rest);
    if (keyword == "NEWSIG") {
      signatures.emplace_back();
      continue;
    }
    if (signatures.empty()) continue;  // nothing of a signature before its start
    OneSignature& s = signatures.back();
    // "<keyid> <user id>": the user id is the rest of the line, blanks and all.
    const bool keyAndUser = keyword == "GOODSIG" || keyword == "BADSIG" || keyword == "EXPSIG" ||
                            keyword == "EXPKEYSIG" || keyword == "REVKEYSIG";
    if (keyAndUser && !fields.empty()) {
      s.m_keyId = upper(fields[0]);
      const size_t idEnd = rest.find(' ');
      if (idEnd != std::string::npos) s.m_userId = unescaped(rest.substr(idEnd + 1));
    }
    if (keyword == "GOODSIG") {
      s.m_good = true;
    } else if (keyword == "BADSIG") {
      s.m_bad = true;
    } else if (keyword == "EXPSIG" || keyword == "EXPKEYSIG") {
      s.m_expired = true;
    } else if (keyword == "REVKEYSIG") {
      s.m_revoked = true;
    } else if (keyword == "VALIDSIG" && !fields.empty() && is_hex(fields[0])) {
      s.m_valid = true;
      // The primary key's fingerprint is the tenth field; the first is that
      // of the (sub)key that signed.
      s.m_fingerprint = upper(fields.size() >= 10 && is_hex(fields[9]) ? fields[9] : fields[0]);
    } else if (keyword == "ERRSIG") {
      s.m_error = true;
      if (!fields.empty()) s.m_keyId = upper(fields[0]);
      if (fields.size() >= 6 && fields[5] == "9") s.m_noKey = true;
      if (fields.size() >= 7 && is_hex(fields[6])) s.m_fingerprint = upper(fields[6]);
    } else if (keyword == "NO_PUBKEY") {
      s.m_noKey = true;
      s.m_error = true;
      if (!fields.empty() && s.m_keyId.empty()) s.m_keyId = upper(fields[0]);
    } else if (keyword == "KEY_CONSIDERED" && !fields.empty() && is_hex(fields[0])) {
      s.m_considered = upper(fields[0]);
    }
  }

  GpgvVerdict verdict;
  if (signatures.empty()) return verdict;  // no signature at all: invalid
  const OneSignature* decisive = nullptr;
  for (const OneSignature& s : signatures) {
    if (s.state() != kSignatureGood) {
      decisive = &s;
      break;
    }
  }
  if (decisive == nullptr) {
    decisive = &signatures.front();
    // Every signature good by its lines, and gpgv still failed: it knows
    // something its lines did not say. Never good.
    verdict.m_state = exitedZero ? kSignatureGood : kSignatureInvalid;
  } else {
    verdict.m_state = decisive->state();
  }
  verdict.m_fingerprint = decisive->fingerprint();
  verdict.m_userId = decisive->m_userId;
  return verdict;
}

WideString kit_signature_path(const WideString& kitPath) {
  return kitPath + widen_lib(std::string(".sha256") + kSignatureSuffix);
}

KitSignature read_kit_signature(const WideString& kitPath) {
  KitSignature signature;
  signature.m_path = kit_signature_path(kitPath);
  struct stat status;
  const int fd = open_as_it_is(narrow_lib(signature.m_path).c_str(), &status);
  if (fd < 0 && errno == ENOENT) return signature;
  signature.m_state = kSignatureUnreadable;
  if (fd < 0) {
    // O_NOFOLLOW refuses a link at the name with ELOOP.
    signature.m_unreadable = errno == ELOOP ? kUnreadableLink : kUnreadableSystem;
    signature.m_errno = errno == ELOOP ? 0 : errno;
    return signature;
  }
  if (!S_ISREG(status.st_mode)) {
    signature.m_unreadable = kUnreadableNotRegular;
  } else if (!read_up_to(fd, kSignatureFileLimit, &signature.m_bytes)) {
    signature.m_unreadable = kUnreadableSystem;
    signature.m_errno = errno;
  } else if (signature.m_bytes.size() > kSignatureFileLimit) {
    signature.m_unreadable = kUnreadableTooLarge;
  } else {
    signature.m_state = kSignatureRead;
  }
  close(fd);
  if (signature.m_state != kSignatureRead) signature.m_bytes.clear();
  return signature;
}

void check_kit_signature(KitSignature& signature, const std::string& signedData,
                         const std::vector<std::string>& keyrings) {
  signature.m_keyrings = keyrings;
  signature.m_state = kSignatureUnchecked;
  const int sig = sealed_memory("vornsetup-signature", signature.m_bytes);
  const int data = sealed_memory("vornsetup-digest", signedData);
  if (sig < 0 || data < 0) {
    signature.m_errno = errno;
    if (sig >= 0) close(sig);
    if (data >= 0) close(data);
    return;
  }
  const GpgvRun run = run_gpgv(sig, data, keyrings);
  close(sig);
  close(data);
  if (!run.m_started) {
    signature.m_errno = run.m_errno;
    return;
  }
  // Killed (by us, after too much output, or by anyone) or ended by a
  // signal: not the verdict of a check.
  if (run.m_overflow || !WIFEXITED(run.m_waitStatus)) return;
  const GpgvVerdict verdict = parse_gpgv_status(run.m_status, WEXITSTATUS(run.m_waitStatus) == 0);
  signature.m_state = verdict.m_state;
  signature.m_fingerprint = verdict.m_fingerprint;
  signature.m_userId = verdict.m_userId;
}

// ---------------------------------------------------------------- trust

std::vector<std::string> trusted_keyrings_in(const std::string& dir, uid_t owner) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gpg") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> keyrings;
  const std::string base = with_trailing_slash(dir);
  for (const std::string& name : names) {
    struct stat status;
    const std::string path = base + name;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (status.st_uid != 0 && status.st_uid != owner) continue;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    keyrings.push_back(path);
  }
  return keyrings;
}

std::vector<std::string> trusted_keyrings(const std::string& keyringOption,
                                          std::vector<std::string>* places) {
  places->clear();
  if (!keyringOption.empty()) {
    places->push_back(keyringOption);
    struct stat status;
    if (stat(keyringOption.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return {keyringOption};
  }
  places->push_back(with_trailing_slash(std::string(g_trustPlaces.m_keyrings)));
  std::vector<std::string> keyrings = trusted_keyrings_in(g_trustPlaces.m_keyrings, 0);
  const uid_t self = geteuid();
  const std::string own = self == 0 ? std::string() : narrow_lib(user_config_dir());
  if (!own.empty()) {
    places->push_back(own + "trusted.gpg.d/");
    const std::vector<std::string> more = trusted_keyrings_in(own + "trusted.gpg.d", self);
    keyrings.insert(keyrings.end(), more.begin(), more.end());
  }
  return keyrings;
}

bool parse_machine_config(const std::string& text, bool* requireSignature) {
  *requireSignature = false;
  for (std::string line : text_lines(text)) {
    auto trimmed = [](const std::string& s) {
      const size_t first = s.find_first_not_of(" \t\r");
      if (first == std::string::npos) return std::string();
      return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (key != "RequireSignature") return false;
    if (value == "yes" || value == "true" || value == "1") {
      *requireSignature = true;
    } else if (value == "no" || value == "false" || value == "0") {
      *requireSignature = false;
    } else {
      return false;
    }
  }
  return true;
}

bool machine_requires_signature(const std::string& path) {
  struct stat status;
  // The administrator's file may be a link (configuration management
  // often makes one); it is read wherever it points, but never waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  std::string text;
  const bool read = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    read_up_to(fd, kConfigLimit, &text) && text.size() <= kConfigLimit;
  close(fd);
  bool required = true;
  if (!read || !parse_machine_config(text, &required)) return true;
  return required;
}
