// The kit's signature: its file read as it is (never through a link, never
// waiting on a FIFO), gpgv run on it over the digest from memory, gpgv's
// status lines read as apt reads them, the trusted keyrings and the machine's
// configuration; and the kit author's gpg making one (vornkit sign).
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
// gpg signs the same way (run_fixed), by its fixed path with the digest from
// memory, but in the author's own environment and terminal: its agent and
// pinentry hold the key and ask for its passphrase; nothing of either passes
// through this process.
#include "kit/kit_signature.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

// One run of a program of the system's own (gpgv, gpg) by its fixed path.
struct FixedRun {
  const char* m_program = nullptr;
  std::vector<std::string> m_args;  // after argv[0]
  // The environment: envp as given; null for this process's own.
  char** m_envp = nullptr;
  // Descriptors 4, 5, ...: sealed memfds (sealed_memory) the program reads.
  std::vector<int> m_inputs;
  // Its standard output is read (else /dev/null); standard input and error
  // are this process's own with `m_terminal`, /dev/null without.
  bool m_output = false;
  bool m_terminal = false;
  // The terminating signals blocked in the program (the installer takes a
  // cancel up after its checks), or left as they are in this process.
  bool m_holdSignals = true;
};

struct FixedRunEnd {
  bool m_started = false;
  int m_errno = 0;          // not started: why
  bool m_overflow = false;  // more output than the limits: ended with SIGKILL
  int m_waitStatus = -1;
  std::string m_status;  // what it wrote to descriptor 3
  std::string m_output;  // its standard output, with m_output
};

// Both ends of a pipe above the descriptors the program gets; false with errno.
bool high_pipe(int ends[2]) {
  int made[2];
  if (pipe2(made, O_CLOEXEC) != 0) return false;
  ends[0] = above_targets(made[0]);
  ends[1] = above_targets(made[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  const int saved = errno;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  errno = saved;
  return false;
}

// Starts the program, reads its status (descriptor 3) and, where asked,
// its standard output to their ends, each at most kGpgvStatusLimit or
// kSignatureFileLimit bytes, and waits for it.
FixedRunEnd run_fixed(const FixedRun& how) {
  FixedRunEnd end;
  int status[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (!high_pipe(status) || (how.m_output && !high_pipe(output))) {
    end.m_errno = errno;
    for (int fd : {status[0], status[1], output[0], output[1]}) {
      if (fd >= 0) close(fd);
    }
    return end;
  }
  std::vector<std::string> args = how.m_args;
  args.insert(args.begin(), how.m_program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (!how.m_terminal) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (how.m_output) {
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, status[1], 3);
  int target = 4;
  for (int input : how.m_inputs) posix_spawn_file_actions_adddup2(&actions, input, target++);
  // Nothing else of this process: no kit, no journal, no lock.
  posix_spawn_file_actions_addclosefrom_np(&actions, target);
  sigset_t blocked, defaults;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (how.m_holdSignals) {
    posix_spawnattr_setsigmask(&attributes, &blocked);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, how.m_program, &actions, &attributes, argv.data(),
                                  how.m_envp != nullptr ? how.m_envp : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(status[1]);
  if (how.m_output) close(output[1]);
  if (started != 0) {
    close(status[0]);
    if (how.m_output) close(output[0]);
    end.m_errno = started;
    return end;
  }
  end.m_started = true;

  // Both pipes at once: the program may fill one while this reads the other.
  struct Reading {
    int fd;
    std::string* into;
    size_t limit;
  } readings[2] = {{status[0], &end.m_status, kGpgvStatusLimit},
                   {how.m_output ? output[0] : -1, &end.m_output, kSignatureFileLimit}};
  for (;;) {
    pollfd fds[2] = {{readings[0].fd, POLLIN, 0}, {readings[1].fd, POLLIN, 0}};
    if (readings[0].fd < 0 && readings[1].fd < 0) break;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (readings[i].fd < 0 || fds[i].revents == 0) continue;
      char piece[4096];
      const ssize_t got = read(readings[i].fd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(readings[i].fd);
        readings[i].fd = -1;
      } else if (readings[i].into->size() + static_cast<size_t>(got) > readings[i].limit) {
        end.m_overflow = true;
      } else {
        readings[i].into->append(piece, static_cast<size_t>(got));
      }
    }
    if (end.m_overflow) break;
  }
  for (const Reading& r : readings) {
    if (r.fd >= 0) close(r.fd);
  }
  if (end.m_overflow) kill(pid, SIGKILL);
  int waited = 0;
  pid_t result;
  do {
    result = waitpid(pid, &waited, 0);
  } while (result < 0 && errno == EINTR);
  if (result == pid) end.m_waitStatus = waited;
  return end;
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
  FixedRun how;
  how.m_program = kGpgvPath;
  how.m_args = {"--status-fd", "3", "--weak-digest", "SHA1", "--enable-special-filenames"};
  // No keyring would make gpgv take the home directory's: /dev/null is one
  // without keys.
  if (keyrings.empty()) how.m_args.insert(how.m_args.end(), {"--keyring", "/dev/null"});
  for (const std::string& keyring : keyrings) {
    how.m_args.insert(how.m_args.end(), {"--keyring", keyring});
  }
  how.m_args.insert(how.m_args.end(), {"--", "-&4", "-&5"});
  char locale[] = "LC_ALL=C";
  char* envp[] = {locale, nullptr};
  how.m_envp = envp;
  how.m_inputs = {sig, data};
  const FixedRunEnd run = run_fixed(how);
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

bool sign_digest(const std::string& digest, const std::string& keyId, const std::string& homedir,
                 std::string* signature, std::string* fingerprint) {
  signature->clear();
  fingerprint->clear();
  const int data = sealed_memory("vornkit-digest", digest);
  if (data < 0) return false;
  FixedRun how;
  how.m_program = kGpgPath;
  if (!homedir.empty()) how.m_args = {"--homedir", homedir};
  // SHA-512 whatever an old gpg.conf prefers: gpgv refuses SHA-1.
  how.m_args.insert(how.m_args.end(), {"--batch", "--status-fd", "3", "--enable-special-filenames",
                                       "--local-user", keyId, "--digest-algo", "SHA512", "--armor",
                                       "--detach-sign", "--output", "-", "--", "-&4"});
  how.m_inputs = {data};
  how.m_output = true;
  how.m_terminal = true;
  how.m_holdSignals = false;
  const FixedRunEnd run = run_fixed(how);
  close(data);
  if (!run.m_started || run.m_overflow || !WIFEXITED(run.m_waitStatus) ||
      WEXITSTATUS(run.m_waitStatus) != 0) {
    return false;
  }
  // "SIG_CREATED D <algo> <hash> <class> <time> <fingerprint>"
  for (const std::string& line : text_lines(run.m_status)) {
    static const char kCreated[] = "[GNUPG:] SIG_CREATED ";
    if (line.compare(0, sizeof kCreated - 1, kCreated) != 0) continue;
    const std::vector<std::string> fields = fields_of(line.substr(sizeof kCreated - 1));
    if (fields.size() >= 6 && is_hex(fields[5])) *fingerprint = upper(fields[5]);
  }
  if (fingerprint->empty() || run.m_output.empty()) return false;
  *signature = run.m_output;
  return true;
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
