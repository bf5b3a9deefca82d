// The test keys: made with gpg --quick-gen-key, exported with --export, the
// expired one made with a faked time in the past, the revoked one revoked in a
// second home with its revocation certificate (so that the first can still
// sign with it).
#include "tests/support/gpg_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Makes four signing keys by running gpg as a child process, then signs test data with them. The
// constructor creates a temporary directory and has make() fill the keyrings and fingerprints,
// which later calls read by key index. Signing goes back to the same gpg home, so that directory
// has to last as long as the object. Child processes all go through run_with_input, and the
// members turn its false into an exception, except during cleanup.
const char kGpg[] = "/usr/bin/gpg";
const char kGpgconf[] = "/usr/bin/gpgconf";
// The expired key lives entirely in January 2020.
const char kMadeAt[] = "20200101T000000!";
// One minute after kMadeAt, so inside the key's one-day life. The trailing "!" makes gpg hold its
// clock still at that time.
const char kSignedAt[] = "20200101T000100!";

// Splits at runs of whitespace and knows no quoting, so an argument containing a blank can't be
// passed this way. That is why make() puts user ids into argv directly.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace

// execv does not search PATH, so argv[0] must be a path. The child's stderr is discarded, and
// `out` keeps whatever was read even when the result is false.
bool run_with_input(const std::vector<std::string>& argv, const std::string& input,
                    std::string* out) {
  int in[2], output[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, while the original pipe ends keep it
    // and vanish at exec.
    dup2(in[0], 0);
    dup2(output[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process. The 127
    // reaches the caller as false.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, the read below would never see end of file.
  close(output[1]);
  // Both ends at once: a program may write before it has read everything.
  size_t written = 0;
  out->clear();
  bool inputOpen = true;
  if (input.empty()) {
    close(in[1]);
    inputOpen = false;
  }
  for (;;) {
    // poll ignores a negative descriptor, so once the input is closed only the output is waited
    // for.
    pollfd fds[2] = {{output[0], POLLIN, 0}, {inputOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (inputOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = write(in[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 || written == input.size()) {
        close(in[1]);
        inputOpen = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char piece[4096];
      const ssize_t got = read(output[0], piece, sizeof piece);
      // The end of the output ends the loop, whether or not all the input was taken.
      if (got <= 0) break;
      out->append(piece, static_cast<size_t>(got));
    }
  }
  if (inputOpen) close(in[1]);
  close(output[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string GpgKeys::gpg(const std::string& args) const {
  std::vector<std::string> argv = {kGpg, "--homedir", m_home, "--batch", "--quiet"};
  for (const std::string& a : split(args)) argv.push_back(a);
  std::string out;
  if (!run_with_input(argv, std::string(), &out)) throw std::runtime_error("gpg " + args);
  return out;
}

std::string GpgKeys::user_id(Key key) {
  static const char* const kIds[kKeyCount] = {
      "Kit Author <author@example.org>", "Stranger <stranger@example.org>",
      "Old Author <old@example.org>", "Revoked Author <revoked@example.org>"};
  return kIds[key];
}

GpgKeys::GpgKeys() {
  std::string tmpl = "/tmp/vg.XXXXXX";
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp");
  m_dir = tmpl;
  m_home = m_dir + "/h";
  mkdir(m_home.c_str(), 0700);
  // The destructor does not run for an object whose constructor throws, so cleanup has to happen
  // here.
  try {
    make();
  } catch (...) {
    drop();  // no agent and no directory stay behind a failure either
    throw;
  }
}

void GpgKeys::make() {
  for (int k = 0; k < kKeyCount; ++k) {
    const Key key = static_cast<Key>(k);
    std::vector<std::string> argv = {kGpg,      "--homedir",       m_home,
                                     "--batch", "--quiet",         "--passphrase",
                                     "",        "--pinentry-mode", "loopback"};
    if (key == kExpired) argv.insert(argv.end(), {"--faked-system-time", kMadeAt});
    // Each key gets one day. Counted from the faked 2020 clock, that leaves kExpired long expired,
    // while the others are valid for a day from now.
    argv.insert(argv.end(), {"--quick-gen-key", user_id(key), "ed25519", "sign", "1d"});
    std::string out;
    if (!run_with_input(argv, std::string(), &out))
      throw std::runtime_error("gpg key " + user_id(key));
    // The last word of the user id is the address in angle brackets, which gpg matches exactly.
    const std::string listed = gpg("--with-colons --list-keys " + split(user_id(key)).back());
    const size_t fpr = listed.find("\nfpr:");
    if (fpr == std::string::npos) throw std::runtime_error("no fingerprint");
    // The first fpr record belongs to the primary key. Nine colons separate "fpr" from the
    // fingerprint, hence the 9, and 40 hex digits follow.
    const size_t start = listed.find(":::::::::", fpr) + 9;
    m_fingerprints[k] = listed.substr(start, 40);
    m_keyrings[k] = gpg("--export " + m_fingerprints[k]);
  }
  // Revoked in a second home: the first still signs with it.
  const std::string other = m_dir + "/r";
  mkdir(other.c_str(), 0700);
  std::string revocation =
      read_file(m_home + "/openpgp-revocs.d/" + m_fingerprints[kRevoked] + ".rev");
  // The certificate comes with its armour line masked against an accident.
  const size_t masked = revocation.find(":-----BEGIN");
  // Dropping the one colon turns ":-----BEGIN" into "-----BEGIN", which gpg accepts as armour.
  if (masked != std::string::npos) revocation.erase(masked, 1);
  write_file(other + "/key.gpg", m_keyrings[kRevoked]);
  write_file(other + "/rev.asc", revocation);
  std::string out;
  // The key goes in first, because a revocation can only be applied to a key already in the
  // keyring.
  for (const char* file : {"/key.gpg", "/rev.asc"}) {
    if (!run_with_input({kGpg, "--homedir", other, "--batch", "--quiet", "--import", other + file},
                        std::string(), &out)) {
      throw std::runtime_error("gpg --import");
    }
  }
  // Replaces the keyring stored in the loop above, which has no revocation yet.
  if (!run_with_input({kGpg, "--homedir", other, "--batch", "--export", m_fingerprints[kRevoked]},
                      std::string(), &m_keyrings[kRevoked])) {
    throw std::runtime_error("gpg --export");
  }
}

GpgKeys::~GpgKeys() { drop(); }

void GpgKeys::drop() {
  std::string out;
  for (const char* home : {"/h", "/r"}) {
    // "/r" is absent when make() failed early. Agents are stopped before the tree that holds their
    // homes is removed.
    if (path_exists(m_dir + home)) {
      run_with_input({kGpgconf, "--homedir", m_dir + home, "--kill", "all"}, std::string(), &out);
    }
  }
  remove_tree(m_dir);
}

// The data arrives on standard input and the result leaves on standard output. An `extra` of
// "--digest-algo SHA1" still gives a detached signature, while "--clearsign" suppresses
// --detach-sign.
std::string GpgKeys::sign(Key key, const std::string& data, const std::string& extra) const {
  std::vector<std::string> argv = {kGpg,      "--homedir",    m_home,           "--batch",
                                   "--quiet", "--local-user", fingerprint(key), "--armor"};
  if (key == kExpired) argv.insert(argv.end(), {"--faked-system-time", kSignedAt});
  const std::vector<std::string> more = split(extra);
  argv.insert(argv.end(), more.begin(), more.end());
  // --sign, --clearsign ... in `extra` make something else than a detached
  // signature; without one of them it is detached.
  bool mode = false;
  for (const std::string& m : more) mode = mode || m == "--sign" || m == "--clearsign";
  if (!mode) argv.push_back("--detach-sign");
  argv.insert(argv.end(), {"--output", "-"});
  std::string out;
  if (!run_with_input(argv, data, &out)) throw std::runtime_error("gpg sign");
  return out;
}

std::string GpgKeys::armoured_key(Key key) const {
  return gpg("--armor --export " + fingerprint(key));
}
