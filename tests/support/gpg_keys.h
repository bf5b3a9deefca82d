// Real OpenPGP keys for the tests of kit signatures, made by Debian's gpg in
// a GNUPGHOME of their own: ed25519 signing keys without a passphrase, each
// exported as the binary keyring an administrator would trust. Making them
// costs a few hundredths of a second; a test suite makes them once
// (SetUpTestSuite) and drops them at its end, which also ends the gpg-agent
// that gpg started for them.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

class GpgKeys {
 public:
  enum Key {
    kAuthor,    // the kit author's key, the one the tests trust
    kStranger,  // a key nobody trusts
    kExpired,   // made and used in 2020, expired a day later
    kRevoked,   // its keyring holds its revocation
    kKeyCount,
  };

  // Makes the keys in a short directory below /tmp (the agent's socket
  // lives there, and its path may not be long). Throws when gpg fails.
  GpgKeys();
  // Ends the agent (gpgconf --kill all) and removes the directory.
  ~GpgKeys();
  GpgKeys(const GpgKeys&) = delete;
  GpgKeys& operator=(const GpgKeys&) = delete;

  // The binary keyring (gpg --export) that trusts `key`; for kRevoked, the
  // key with its revocation.
  const std::string& keyring(Key key) const { return m_keyrings[key]; }
  // Its primary fingerprint, 40 upper-case hex digits.
  const std::string& fingerprint(Key key) const { return m_fingerprints[key]; }
  // Its user id, "Name <address>".
  static std::string user_id(Key key);
  // An ASCII-armoured detached signature of `data` by `key` (the expired
  // key signs at a time when it was still valid). `extra`: more options of
  // gpg, placed before the data ("--digest-algo SHA1", "--clearsign" ...).
  std::string sign(Key key, const std::string& data, const std::string& extra = "") const;
  // The key's public part, ASCII-armoured: no signature at all.
  std::string armoured_key(Key key) const;
  // The home directory (for a test that runs gpg itself: --homedir).
  const std::string& home() const { return m_home; }

  // Runs gpg with `args` (split at blanks) on this home; its standard output.
  std::string gpg(const std::string& args) const;

 private:
  void make();  // the keys and their keyrings
  void drop();  // their agents ended, their directory removed

  std::string m_dir;
  std::string m_home;
  std::string m_keyrings[kKeyCount];
  std::string m_fingerprints[kKeyCount];
};

// A test fixture `Base` (::testing::Test or one of its own) whose suite makes
// the keys once, before its first test, and drops them after its last. Keys
// that cannot be made fail every test of the suite (in SetUp: a test that
// could not run must never read as skipped or passed).
template <class Base>
class WithGpgKeys : public Base {
 protected:
  static void SetUpTestSuite() {
    try {
      s_keys = new GpgKeys();
    } catch (const std::exception& e) {
      s_error = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete s_keys;
    s_keys = nullptr;
  }
  // A fixture deriving from this one calls it first, and returns on
  // HasFatalFailure().
  void SetUp() override {
    Base::SetUp();
    ASSERT_NE(nullptr, s_keys) << "no test keys: " << s_error
                               << " (tools/install_deps.sh installs gpg and gpg-agent)";
  }
  static inline GpgKeys* s_keys = nullptr;
  static inline std::string s_error;
};

// Runs `argv` (argv[0] a path) with standard input from `input`; its
// standard output in `out`. True when it exited 0.
bool run_with_input(const std::vector<std::string>& argv, const std::string& input,
                    std::string* out);
