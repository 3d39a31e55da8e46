// The appliance profile: what the simulated appliance reports and enforces
// (capability words, time-outs, log level; the protocol version is a server
// option of its own), its users
// with their password hashes and roles, its storage units with their
// restrictions, and its nodes' names. Set by tests, by qzsim options or from
// a profile file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

struct user_account {
    std::string name;
    // The password as the appliance stores it: a crypt(3) text, SHA-512
    // ("$6$salt$digest") unless made otherwise. Never the password.
    std::string hash;
    std::vector<std::string> roles;
    std::uint32_t uid = 0, gid = 0;
    // The salt text of the hash ("$6$salt", with its "rounds=" part) and
    // the digest type (1 MD5, 6 SHA-512), as the login tells the client.
    std::string salt() const;
    int digest_type() const;
    bool has_role(const std::string &r) const;
};

struct storage_unit {
    std::string name;
    bool read_only = false;
    std::uint64_t quota_bytes = 0;    // 0: none
    std::vector<std::string> users;   // who may use it; empty: every user
    int node = 0;                     // the node that holds it (the lookup service answers this)
};

struct profile {
    std::vector<std::uint32_t> capabilities;   // capability words, as reported
    int idle_timeout_ms = 360000;     // a connection without a call this long is closed
    int read_timeout_ms = 60000;      // a record (or reply write) stalled this long closes the connection
    int handshake_timeout_ms = 30000; // TLS handshake
    int log_level = 1;                // 0 nothing, 1 errors, 2 connections, 3 every call
    std::vector<user_account> users;
    std::vector<storage_unit> units;
    std::vector<std::string> node_names;  // by node index; "qzsim-N" where missing

    // Adds (or replaces) a user with a password; false with a reason.
    bool add_user(const std::string &name, const std::string &password, const std::vector<std::string> &roles,
                  std::string *why);
    const user_account *find_user(const std::string &name) const;
    const storage_unit *find_unit(const std::string &name) const;
    std::string node_name(int i) const;
};

// A crypt(3) SHA-512 text of the password with a fresh random salt (or of
// salt_text when given, e.g. "$6$rounds=10000$abc"); false with a reason.
bool hash_password(const std::string &password, const std::string &salt_text, std::string *hash, std::string *why);
// True when the password matches the user's stored hash.
bool check_password(const user_account &u, const std::string &password);

struct options;

// One profile setting in the file's form, e.g. "user NAME:PASSWORD
// roles=admin", "unit su1 read-only node=1", "idle-timeout-ms 5000",
// "protocol-version 42", "nodes 2"; false with a reason.
bool apply_profile_line(const std::string &line, options *o, std::string *why);
// A profile file: one setting a line, '#' starts a comment.
bool load_profile(const std::string &file, options *o, std::string *why);

}  // namespace qzsim
