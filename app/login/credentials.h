// The login of a batch run: the user and the secret (a password, or an OAuth 2.0 access token)
// from the environment, and the mechanism to log in with.
//
// The secret comes from the first of: the first line of what QUILLPOST_PASSWORD_COMMAND writes
// (run through /bin/sh), the netrc entry of the host ($NETRC, else ~/.netrc), and
// QUILLPOST_PASSWORD. The user is the one of the server parameter, else the login of the
// host's netrc entry. A run without a user or without a secret logs in to nothing.
//
// No text made here ever holds the secret.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "smtp/smtp_client.h"

inline constexpr const char* PasswordCommandVariable = "QUILLPOST_PASSWORD_COMMAND";
inline constexpr const char* PasswordVariable = "QUILLPOST_PASSWORD";
inline constexpr const char* AuthMechanismVariable = "QUILLPOST_AUTH";

// A login that cannot be prepared: the password command failed, the netrc file is refused,
// QUILLPOST_AUTH names no mechanism. what() says why (Windows-1252), never the secret.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BatchLogin {
  std::string user;
  std::string secret;
  TSmtpAuthType mechanism = smtpAuthAutoSelect;  // chosen from the server's offer unless named
  std::string source;  // where the secret came from, for the trace: a variable or the netrc file
};

// The mechanism named by QUILLPOST_AUTH's value (plain, login, cram-md5, xoauth2, oauthbearer;
// any case); nothing for another name.
std::optional<TSmtpAuthType> MechanismNamed(std::string_view name);

// Runs command through /bin/sh, its standard input empty, its standard error the program's,
// and gives the first line of its output without the line end. Only that line is read (64 KiB
// at most): then the output is closed, so that a command writing on ends as it would under
// "head -n 1", and when the shell has ended, what it left in its process group is killed.
// timeoutMs bounds the whole command, however it trickles. A command that fails, is killed,
// outlasts timeoutMs or writes nothing throws CredentialsError naming origin (by default the
// variable).
std::string RunPasswordCommand(const std::string& command, int timeoutMs = 25000,
                               std::string_view origin = PasswordCommandVariable);

// The login for host with the user of the server parameter (empty when it names none), or
// nothing. Throws CredentialsError, NetrcError.
std::optional<BatchLogin> FindBatchLogin(const std::string& host, const std::string& user);
