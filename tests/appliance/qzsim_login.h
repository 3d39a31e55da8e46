// The appliance's login: the legacy query (38, the RSA public key), the
// secure query (146: a fresh server nonce, the user's salt and digest type),
// mount-and-auth-secure (147: the private data opened under the PSK made
// from the stored crypt hash, the appliance's own reply under the same PSK,
// from version 37 a Diffie-Hellman exchange), the authenticated mount (51:
// the credentials opened by AES or RSA and checked with crypt(3); tokens;
// re-authentication) and the SSL query (107: the switch to TLS after its
// answer).
//
// Every derivation is the appliance's own, straight from OpenSSL and
// libxcrypt. Login state lives on the connection: what 146 told the client,
// what 147 settled (PSK, secret, the TLS pre-shared key), who the mount
// logged in.
//
// Re-authentication: the saved credentials of a reconnecting client are
// under the key of its earlier login, so the appliance keeps the AES key of
// each successful mount per user and client host, and accepts it again only
// on a connection where that user has just passed 147 (the proof of the
// password).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qzsim {

class server;

// What the appliance's login does, and the faults it can be told to
// show. Counters ("the next n ...") count down as they are used.
struct login_settings {
    // The 147 reply's words: the appliance's TLS mode and strength.
    std::uint32_t auth_mode = 0;
    std::uint32_t encr_strength = 0;
    // The 107 answer when the client asks for mode 0 (none: stay plain).
    int default_tls_mode = 0;
    // A forced 107 answer: mode (-1: none forced) and status.
    int ssl_answer_mode = -1;
    std::uint32_t ssl_answer_status = 0;
    // 146 puts the salt into the trailing field instead of the text area.
    bool salt_in_ext_data = false;
    // Tokens that log in (token text -> user name).
    std::map<std::string, std::string> tokens;
    // Faults.
    int tamper_mntsec = 0;        // flip a ciphertext byte of the 147 reply
    int reflect_mntsec = 0;       // answer 147 with the request's own IV and ciphertext
    int wrong_client_nonce = 0;   // echo another client nonce in the 147 reply
    int user_suffix = 0;          // echo the user name with characters after it
    int zero_server_nonce = 0;    // 146 answers a nonce of 32 zero bytes
    int empty_server_name = 0;    // 146 answers no server name
    int salt_len_delta = 0;       // 146 declares the salt this much longer (every answer)
    int short_reply = 0;          // the 147 plaintext cut to 100 bytes
    int long_handle = 0;          // 51 answers a 65-byte handle
    int reply_version_delta = 0;  // 147 answers another reply version (every answer)
};

login_settings get_login(server &s);
void set_login(server &s, const login_settings &l);

// The login procedures; registered by the server at start-up.
void register_login_procs(server &s);

}  // namespace qzsim
