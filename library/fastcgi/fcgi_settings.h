// The VYX_ process settings (fcgi_settings.cpp): one table of every name,
// its kind, range, default and meaning, read once into ProcessSettings.
// Part of fcgi.h, which includes it; never installed.
#ifndef VYX_FASTCGI_FCGI_SETTINGS_H
#define VYX_FASTCGI_FCGI_SETTINGS_H

namespace fcgi {

// A peer that goes quiet for this long while the process waits for it (in
// the middle of a record, for the body, to take the response, or on an idle
// kept connection) loses the connection. VYX_TIMEOUT_MS overrides it.
constexpr int default_timeout_ms = 30000;

constexpr int max_workers = 256;

// The VYX_ environment settings of a process, read once at the first
// vyx_accept(). Numbers are 0 where 0 means "none".
struct ProcessSettings {
    const char *listen = nullptr; // VYX_LISTEN; nullptr: unset or empty
    long timeout_ms = default_timeout_ms;
    long workers = 0;
    long max_requests = 0;
    long request_timeout_ms = 0;
    char status[256] = {};     // VYX_STATUS; empty: none
    char access_log[256] = {}; // VYX_ACCESS_LOG; empty: none
    // For a unix socket VYX_LISTEN makes: its permission bits (-1: as the
    // umask leaves them), owner and group (-1: the process's own).
    long socket_mode = -1;
    long socket_owner = -1;
    long socket_group = -1;
    long slow_ms = 0;               // VYX_SLOW_MS; 0: no slow log
    const char *slow_log = nullptr; // VYX_SLOW_LOG; nullptr: stderr
};

enum class SettingKind {
    Address, // unix:/path or tcp:host:port, checked by opening it
    Number,  // digits only, in [low, high]
    Path,    // starting with '/', shorter than its text field
    Log,     // as Path, or "-" for standard error
    Mode,    // octal digits only, in [low, high]
    User,    // a user's name or number
    Group,   // a group's name or number
    File,    // a file to append to, checked by opening it
};

// One row per setting: what the checks, the error lines, the warning for a
// misspelt name and the documentation's list come from.
struct ProcessSetting {
    const char *name;
    SettingKind kind;
    long low, high, fallback;      // Number, Mode; fallback: User, Group
    long ProcessSettings::*number; // Number, Mode, User, Group
    const char *meaning;
    bool needs_socket; // says nothing to a CGI program
    char (ProcessSettings::*text)[256] = nullptr; // Path, Log
    const char *ProcessSettings::*given = nullptr; // Address, File
};

inline constexpr ProcessSetting process_settings[] = {
    {"VYX_LISTEN", SettingKind::Address, 0, 0, 0, nullptr,
     "the socket to open and serve: unix:/path or tcp:host:port", false,
     nullptr, &ProcessSettings::listen},
    {"VYX_WORKERS", SettingKind::Number, 1, max_workers, 0,
     &ProcessSettings::workers,
     "worker processes under a keeper; unset, the process serves alone", true},
    {"VYX_TIMEOUT_MS", SettingKind::Number, 1, 24L * 3600 * 1000,
     default_timeout_ms, &ProcessSettings::timeout_ms,
     "how long a peer may stall or a kept connection idle", true},
    {"VYX_MAX_REQUESTS", SettingKind::Number, 1, 1000000000, 0,
     &ProcessSettings::max_requests,
     "requests a worker serves before a fresh one takes its place", true},
    {"VYX_REQUEST_TIMEOUT_MS", SettingKind::Number, 1, 24L * 3600 * 1000, 0,
     &ProcessSettings::request_timeout_ms,
     "how long a request may run before its worker is killed", true},
    {"VYX_STATUS", SettingKind::Path, 0, 0, 0, nullptr,
     "the path the library answers with the pool's figures", true,
     &ProcessSettings::status},
    {"VYX_ACCESS_LOG", SettingKind::Log, 0, 0, 0, nullptr,
     "the file each request's JSON line is appended to, or - for standard "
     "error",
     true, &ProcessSettings::access_log},
    {"VYX_SOCKET_MODE", SettingKind::Mode, 0, 0777, -1,
     &ProcessSettings::socket_mode,
     "the permission bits of the unix socket VYX_LISTEN makes, in octal",
     true},
    {"VYX_SOCKET_OWNER", SettingKind::User, 0, 0, -1,
     &ProcessSettings::socket_owner,
     "the user, by name or number, the unix socket VYX_LISTEN makes belongs "
     "to",
     true},
    {"VYX_SOCKET_GROUP", SettingKind::Group, 0, 0, -1,
     &ProcessSettings::socket_group,
     "the group, by name or number, of the unix socket VYX_LISTEN makes",
     true},
    {"VYX_SLOW_MS", SettingKind::Number, 1, 24L * 3600 * 1000, 0,
     &ProcessSettings::slow_ms,
     "how long a request may run before one line names it, with its call "
     "stack",
     true},
    {"VYX_SLOW_LOG", SettingKind::File, 0, 0, 0, nullptr,
     "the file the slow requests' lines are appended to; unset, stderr",
     true, nullptr, &ProcessSettings::slow_log},
};

// Says on stderr, once per name, what the environment holds that vyx will
// not use: a VYX_ name that is no setting (with the setting it is close
// to), and, for a program run as CGI (serving false), each setting that
// needs a socket to serve.
void warn_unused_settings(bool serving) noexcept;

// Reads and checks every setting into *out; false after one line on stderr
// naming the wrong one (vyxerrno 1, vyxsyserr EINVAL).
bool read_settings(ProcessSettings *out) noexcept;

// One line on stderr, "vyx: NAME=VALUE: why", and code 1 with err as the
// system error. Returns -1.
int bad_setting(const char *name, const char *value, const char *why,
                int err) noexcept;

// The decimal number s in [low, high], digits only; false otherwise.
bool parse_number(const char *s, long low, long high, long *out) noexcept;

} // namespace fcgi

#endif
