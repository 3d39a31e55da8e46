/*
 * Turns setting lines into the options and profile a simulated server runs with, and keeps and
 * checks its users' crypt hashes. load_profile feeds a file line by line to apply_profile_line,
 * which handles plain numbers itself and passes user and unit lines to helpers that read on from
 * the same word stream. Passwords go through profile::add_user to hash_password, which
 * check_password uses again to repeat a stored hash. A refused setting gives false with a reason
 * in *why, and settings applied before it stay.
 */
#include "appliance/qzsim_profile.h"

#include "appliance/qzsim_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <crypt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qzsim {

namespace {

// Base 0 takes prefixed hex as well as decimal, so 0x800 gives 2048, and a leading 0 means octal.
// The whole text must be used up: "5s" leaves end at the 's' and is refused. *out is written on
// success alone.
bool parse_num(const std::string &s, unsigned long long max, unsigned long long *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// Empty pieces are dropped, so "a,,b" gives two items and an empty text gives none.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// "NAME:PASSWORD" or "NAME" with hash=... / password=... among the words.
bool apply_user(std::istringstream &in, profile *p, std::string *why)
{
    std::string first;
    in >> first;
    std::string name = first, password, hash;
    std::size_t colon = first.find(':');
    bool has_password = colon != std::string::npos;
    if (has_password) {
        name = first.substr(0, colon);
        password = first.substr(colon + 1);
    }
    std::vector<std::string> roles;
    std::uint32_t uid = 0, gid = 0;
    std::string w;
    // Settings may come in any order. A number out of range ends in the unknown setting error too,
    // as parse_num is part of the condition.
    while (in >> w) {
        unsigned long long v;
        if (w.rfind("hash=", 0) == 0)
            hash = w.substr(5);
        else if (w.rfind("password=", 0) == 0) {
            password = w.substr(9);
            has_password = true;
        } else if (w.rfind("uid=", 0) == 0 && parse_num(w.substr(4), 0xffffffffu, &v))
            uid = static_cast<std::uint32_t>(v);
        else if (w.rfind("gid=", 0) == 0 && parse_num(w.substr(4), 0xffffffffu, &v))
            gid = static_cast<std::uint32_t>(v);
        else if (w.rfind("roles=", 0) == 0)
            for (auto &r : split(w.substr(6), ','))
                roles.push_back(r);
        else {
            *why = "unknown user setting \"" + w + "\"";
            return false;
        }
    }
    if (name.empty() || (!has_password && hash.empty())) {
        *why = "a user needs NAME:PASSWORD or hash=...";
        return false;
    }
    // A password wins over hash= when both are given: add_user makes a fresh hash, and the branch
    // that stores the given one is skipped.
    if (has_password && !p->add_user(name, password, roles, why))
        return false;
    OPENSSL_cleanse(password.data(), password.size());
    if (!has_password) {
        user_account u;
        u.name = name;
        u.hash = hash;
        u.roles = roles;
        p->users.push_back(u);
    }
    // add_user knows nothing of uid and gid, so they are set on the stored account afterwards; a
    // line without them sets both to 0.
    for (auto &u : p->users) {
        if (u.name == name) {
            u.uid = uid;
            u.gid = gid;
        }
    }
    return true;
}

bool apply_unit(std::istringstream &in, profile *p, std::string *why)
{
    storage_unit u;
    in >> u.name;
    if (u.name.empty() || u.name.find('/') != std::string::npos) {
        *why = "a storage unit needs a name without '/'";
        return false;
    }
    std::string w;
    while (in >> w) {
        unsigned long long v;
        if (w == "read-only")
            u.read_only = true;
        else if (w.rfind("quota=", 0) == 0 && parse_num(w.substr(6), ~0ull, &v))
            u.quota_bytes = v;
        else if (w.rfind("node=", 0) == 0 && parse_num(w.substr(5), 253, &v))
            u.node = static_cast<int>(v);
        else if (w.rfind("users=", 0) == 0)
            u.users = split(w.substr(6), ',');
        else {
            *why = "unknown storage unit setting \"" + w + "\"";
            return false;
        }
    }
    // A second line for a known unit replaces it whole, so settings it leaves out go back to their
    // defaults.
    for (auto &e : p->units) {
        if (e.name == u.name) {
            e = u;
            return true;
        }
    }
    p->units.push_back(u);
    return true;
}

}  // namespace

std::string user_account::salt() const
{
    // "$6$[rounds=N$]salt$digest": everything before the last '$'.
    std::size_t last = hash.rfind('$');
    // For "$6$abc$def" the last '$' is at 6 and the result is "$6$abc". A text with no '$', or
    // with one just at the start, gives an empty string.
    return last == std::string::npos || last == 0 ? std::string() : hash.substr(0, last);
}

int user_account::digest_type() const
{
    if (hash.rfind("$6$", 0) == 0)
        return 6;
    if (hash.rfind("$1$", 0) == 0)
        return 1;
    return 0;
}

bool user_account::has_role(const std::string &r) const
{
    for (auto &x : roles)
        if (x == r)
            return true;
    return false;
}

bool hash_password(const std::string &password, const std::string &salt_text, std::string *hash, std::string *why)
{
    std::string salt = salt_text;
    // An empty salt asks for a new one. The alphabet has 64 characters, which divide the 256 byte
    // values evenly, so b & 63 favours none: 0x41 & 63 is 1 and picks '/'.
    if (salt.empty()) {
        static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        unsigned char r[16];
        if (RAND_bytes(r, sizeof r) != 1) {
            *why = "no random salt";
            return false;
        }
        salt = "$6$";
        for (unsigned char b : r)
            salt += alphabet[b & 63];
    }
    auto data = std::make_unique<struct crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *out = crypt_r(password.c_str(), salt.c_str(), data.get());
    // Some crypt libraries report a refused salt with a text starting with '*' instead of null,
    // hence the look at the first character.
    bool ok = out != nullptr && out[0] == '$';
    if (ok)
        *hash = out;
    else
        *why = "crypt_r refused the salt \"" + salt + "\"";
    // out points into *data, so the hash has to be copied before this wipe.
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

bool check_password(const user_account &u, const std::string &password)
{
    std::string again, why;
    // The stored hash serves as the salt: crypt_r takes method, rounds and salt from its front, so
    // the right password gives the same text again.
    if (u.hash.empty() || !hash_password(password, u.hash, &again, &why))
        return false;
    // Lengths first, since CRYPTO_memcmp reads the same number of bytes from both; its time does
    // not depend on where they differ.
    return again.size() == u.hash.size() && CRYPTO_memcmp(again.data(), u.hash.data(), again.size()) == 0;
}

bool profile::add_user(const std::string &name, const std::string &password, const std::vector<std::string> &roles,
                       std::string *why)
{
    if (name.empty() || name.find_first_of(": \t") != std::string::npos) {
        *why = "bad user name \"" + name + "\"";
        return false;
    }
    user_account u;
    u.name = name;
    u.roles = roles;
    if (!hash_password(password, "", &u.hash, why))
        return false;
    // Hashing comes before this search, so its failure leaves an existing account as it was. On
    // success the account is replaced whole, with uid and gid back at 0.
    for (auto &e : users) {
        if (e.name == name) {
            e = u;
            return true;
        }
    }
    users.push_back(u);
    return true;
}

// The pointer goes into the users vector and is good until that vector changes.
const user_account *profile::find_user(const std::string &name) const
{
    for (auto &u : users)
        if (u.name == name)
            return &u;
    return nullptr;
}

const storage_unit *profile::find_unit(const std::string &name) const
{
    for (auto &u : units)
        if (u.name == name)
            return &u;
    return nullptr;
}

std::string profile::node_name(int i) const
{
    // Entries left empty by a jump in the indexes count as missing: after "node-name 1 beta"
    // alone, index 0 still gives "qzsim-0".
    if (i >= 0 && static_cast<std::size_t>(i) < node_names.size() && !node_names[static_cast<std::size_t>(i)].empty())
        return node_names[static_cast<std::size_t>(i)];
    return "qzsim-" + std::to_string(i);
}

bool apply_profile_line(const std::string &line, options *o, std::string *why)
{
    profile *p = &o->prof;
    std::string text = line.substr(0, line.find('#'));
    std::istringstream in(text);
    std::string what;
    if (!(in >> what))
        return true;  // blank or comment
    if (what == "user")
        return apply_user(in, p, why);
    if (what == "unit")
        return apply_unit(in, p, why);
    std::string arg;
    in >> arg;
    unsigned long long v = 0;
    if (what == "capabilities") {
        p->capabilities.clear();
        // arg already holds the first word, so the loop tests before it reads on. With no word arg
        // is empty and parse_num refuses it, so one capability is the least.
        do {
            if (!parse_num(arg, 0xffffffffu, &v)) {
                *why = "bad capability word \"" + arg + "\"";
                return false;
            }
            p->capabilities.push_back(static_cast<std::uint32_t>(v));
        } while (in >> arg);
        return true;
    }
    if (what == "node-name") {
        std::string name;
        in >> name;
        if (!parse_num(arg, 253, &v) || name.empty()) {
            *why = "node-name needs INDEX NAME";
            return false;
        }
        if (p->node_names.size() <= v)
            p->node_names.resize(v + 1);
        p->node_names[v] = name;
        return true;
    }
    // Each row has exactly one target pointer set, and max keeps the value within that target's
    // type.
    struct {
        const char *key;
        unsigned long long max;
        int *i;
        std::uint32_t *u;
    } nums[] = {
        {"protocol-version", 0xffffffffu, nullptr, &o->protocol_version},
        {"nodes", 254, &o->nodes, nullptr},
        {"idle-timeout-ms", 0x7fffffff, &p->idle_timeout_ms, nullptr},
        {"read-timeout-ms", 0x7fffffff, &p->read_timeout_ms, nullptr},
        {"handshake-timeout-ms", 0x7fffffff, &p->handshake_timeout_ms, nullptr},
        {"log-level", 3, &p->log_level, nullptr},
    };
    for (auto &n : nums) {
        if (what != n.key)
            continue;
        std::string extra;
        // A second word is an error. Both tests come before the store, so a refused line leaves
        // the old value.
        if (!parse_num(arg, n.max, &v) || (in >> extra)) {
            *why = std::string("bad value for ") + n.key + ": \"" + arg + "\"";
            return false;
        }
        if (n.i)
            *n.i = static_cast<int>(v);
        else
            *n.u = static_cast<std::uint32_t>(v);
        return true;
    }
    *why = "unknown profile setting \"" + what + "\"";
    return false;
}

bool load_profile(const std::string &file, options *o, std::string *why)
{
    std::ifstream in(file);
    if (!in) {
        *why = "cannot read " + file;
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        // Blank and comment lines are counted too, so the number in the reason is the one an
        // editor shows.
        if (!apply_profile_line(line, o, why)) {
            *why = file + ":" + std::to_string(n) + ": " + *why;
            return false;
        }
    }
    return true;
}

}  // namespace qzsim
