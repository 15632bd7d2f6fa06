/*
 * vyx.hpp - the C++ face of vyx, for programs written in C++17 or later.
 *
 * Header-only, over the C interface of vyx.h (read it for what each call
 * does underneath); it works with exceptions and RTTI turned off. A program
 * links libvyx.a as a C program does; a CGI program, started once per
 * request, links the C++ runtime in too (-static-libstdc++ -static-libgcc)
 * and then starts as fast as a C one.
 *
 *     int main()
 *     {
 *         vyx::request req;                      // vyx_init()
 *         if (!req) { ... req.error().message ... }
 *         auto who = req.form().get("who");      // std::optional<string_view>
 *         for (auto [name, value] : req.form()) ...
 *     }                                          // vyx_freeall()
 *
 * Views: every std::string_view handed out points into the library's
 * buffers and dies with the request that produced it (or with
 * vyx_freeformdata(), which takes the files too, or vyx_freecookies(), if
 * the program calls them). A value the library holds as NULL comes back as
 * an empty view.
 *
 * Cursors: get() and all() look the name up with vyx_fetchnode(), which
 * moves the list's cursor, as the C lookups do. Iterating over a list with
 * begin()/end() follows the links and never moves the cursor, so lookups
 * inside such a loop are safe.
 *
 * Like the library, all of this is single-threaded.
 */
#ifndef VYX_HPP
#define VYX_HPP

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vyx.h"

namespace vyx {

/* ---- names ------------------------------------------------------------- */

// A name to look up: the C lookups need a terminated text, which a
// const char* or a std::string has and a std::string_view may not.
class name_arg {
public:
    name_arg(const char *s) noexcept : s_(s) {}
    name_arg(const std::string &s) noexcept : s_(s.c_str()) {}
    const char *c_str() const noexcept { return s_; }

private:
    const char *s_;
};

namespace detail {

inline std::string_view text(const void *p) noexcept
{
    return p ? std::string_view(static_cast<const char *>(p))
             : std::string_view();
}

// Reads a node's value as text: form fields and cookies.
struct text_value {
    using type = std::string_view;
    static type read(const vyxnode *np) noexcept { return text(np->value); }
};

} // namespace detail

// One uploaded file (vyxfile): every view points into the request body.
struct file {
    std::string_view filename; // as sent, last path component only; never
                               // a path to use unchecked
    std::string_view type;     // the part's Content-Type, or empty
    std::string_view data;     // every byte, zero bytes included
};

namespace detail {

// Reads a node's value as a file: vyx_Files.
struct file_value {
    using type = file;
    static type read(const vyxnode *np) noexcept
    {
        const auto *f = static_cast<const vyxfile *>(np->value);
        if (!f)
            return file{};
        return file{text(f->filename), text(f->type),
                    std::string_view(f->data, f->data ? f->size : 0)};
    }
};

// One pair of a list, with the value read by ValueOf.
template <class ValueOf> struct entry {
    std::string_view name;
    typename ValueOf::type value;
};

// Iterator over nodes linked through next (all pairs in order) or through
// dupe (the further values of one name). A plain pointer walk: no cursor
// moves, nothing is allocated. It yields values, not references, so it is
// a forward iterator to C++20's ranges and an input iterator to the older
// algorithms, which want references from a forward one.
template <class ValueOf, class Result, vyxnode *vyxnode::*Link>
class node_iterator {
public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Result;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Result;

    node_iterator() noexcept = default;
    explicit node_iterator(const vyxnode *np) noexcept : np_(np) {}

    Result operator*() const noexcept
    {
        if constexpr (std::is_same_v<Result, typename ValueOf::type>)
            return ValueOf::read(np_);
        else
            return Result{text(np_->name), ValueOf::read(np_)};
    }
    node_iterator &operator++() noexcept
    {
        np_ = np_->*Link;
        return *this;
    }
    node_iterator operator++(int) noexcept
    {
        node_iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(node_iterator a, node_iterator b) noexcept
    {
        return a.np_ == b.np_;
    }
    friend bool operator!=(node_iterator a, node_iterator b) noexcept
    {
        return a.np_ != b.np_;
    }

private:
    const vyxnode *np_ = nullptr;
};

} // namespace detail

/* ---- lists --------------------------------------------------------------- */

// All values of one name, first one first, in the order of vyx_getvalues()
// (vyx.h: vyx_fetchnode() says what that order is). Holds one pointer; the
// nodes stay in the list.
template <class ValueOf> class values {
public:
    using iterator =
        detail::node_iterator<ValueOf, typename ValueOf::type,
                              &vyxnode::dupe>;

    values() noexcept = default;
    explicit values(const vyxnode *first) noexcept : first_(first) {}

    iterator begin() const noexcept { return iterator(first_); }
    iterator end() const noexcept { return iterator(); }
    bool empty() const noexcept { return first_ == nullptr; }
    // Walks the chain: linear in the number of values.
    std::size_t size() const noexcept
    {
        return static_cast<std::size_t>(std::distance(begin(), end()));
    }

private:
    const vyxnode *first_ = nullptr;
};

// A view of one of the request's lists (form fields, cookies, files):
// iteration over every pair in order, and lookups by name. An absent list
// (no cookie header, or a request that failed before its form was read) is
// an empty one.
template <class ValueOf> class list {
public:
    using value_type = detail::entry<ValueOf>;
    using iterator = detail::node_iterator<ValueOf, value_type, &vyxnode::next>;

    explicit list(vyxlist *l) noexcept : l_(l) {}

    iterator begin() const noexcept
    {
        return iterator(l_ ? l_->head : nullptr);
    }
    iterator end() const noexcept { return iterator(); }
    bool empty() const noexcept { return !l_ || !l_->head; }
    std::size_t size() const noexcept
    {
        return l_ ? static_cast<std::size_t>(l_->count) : 0;
    }

    // The first value of name, or nothing. Moves the cursor (vyx_fetchnode).
    std::optional<typename ValueOf::type> get(name_arg name) const noexcept
    {
        const vyxnode *np = find(name);
        if (!np)
            return std::nullopt;
        return ValueOf::read(np);
    }

    // Every value of name; empty when there is none. Moves the cursor.
    vyx::values<ValueOf> all(name_arg name) const noexcept
    {
        return vyx::values<ValueOf>(find(name));
    }

    // Whether name is present. Moves the cursor.
    bool contains(name_arg name) const noexcept { return find(name) != nullptr; }

    // The C list underneath, NULL when absent, for the calls of vyx.h.
    vyxlist *c_list() const noexcept { return l_; }

private:
    // A NULL name is handed on: vyx_fetchnode() sets code 14 for it, as a
    // C caller would see.
    const vyxnode *find(name_arg name) const noexcept
    {
        return l_ ? vyx_fetchnode(l_, name.c_str()) : nullptr;
    }

    vyxlist *l_;
};

using text_list = list<detail::text_value>;
using text_values = values<detail::text_value>;
using file_list = list<detail::file_value>;
using file_values = values<detail::file_value>;

/* ---- the environment record -------------------------------------------- */

// The 26 CGI variables of vyx_Env as views. Absent variables, and every
// field when nothing was captured, read as empty.
class environment {
public:
    std::string_view auth_type() const noexcept { return f(&vyxEnv::auth_type); }
    std::string_view content_length() const noexcept { return f(&vyxEnv::content_length); }
    std::string_view content_type() const noexcept { return f(&vyxEnv::content_type); }
    std::string_view document_root() const noexcept { return f(&vyxEnv::document_root); }
    std::string_view gateway_interface() const noexcept { return f(&vyxEnv::gateway_interface); }
    std::string_view http_accept() const noexcept { return f(&vyxEnv::http_accept); }
    std::string_view http_cookie() const noexcept { return f(&vyxEnv::http_cookie); }
    std::string_view http_pragma() const noexcept { return f(&vyxEnv::http_pragma); }
    std::string_view http_user_agent() const noexcept { return f(&vyxEnv::http_user_agent); }
    std::string_view path_info() const noexcept { return f(&vyxEnv::path_info); }
    std::string_view path_translated() const noexcept { return f(&vyxEnv::path_translated); }
    std::string_view query_string() const noexcept { return f(&vyxEnv::query_string); }
    std::string_view remote_addr() const noexcept { return f(&vyxEnv::remote_addr); }
    std::string_view remote_host() const noexcept { return f(&vyxEnv::remote_host); }
    std::string_view remote_ident() const noexcept { return f(&vyxEnv::remote_ident); }
    std::string_view remote_port() const noexcept { return f(&vyxEnv::remote_port); }
    std::string_view remote_user() const noexcept { return f(&vyxEnv::remote_user); }
    std::string_view request_method() const noexcept { return f(&vyxEnv::request_method); }
    std::string_view request_uri() const noexcept { return f(&vyxEnv::request_uri); }
    std::string_view script_filename() const noexcept { return f(&vyxEnv::script_filename); }
    std::string_view script_name() const noexcept { return f(&vyxEnv::script_name); }
    std::string_view server_admin() const noexcept { return f(&vyxEnv::server_admin); }
    std::string_view server_name() const noexcept { return f(&vyxEnv::server_name); }
    std::string_view server_port() const noexcept { return f(&vyxEnv::server_port); }
    std::string_view server_protocol() const noexcept { return f(&vyxEnv::server_protocol); }
    std::string_view server_software() const noexcept { return f(&vyxEnv::server_software); }

private:
    static std::string_view f(const char *vyxEnv::*field) noexcept
    {
        return vyx_Env ? detail::text(vyx_Env->*field) : std::string_view();
    }
};

/* ---- the request --------------------------------------------------------- */

// Why a request could not be read: the code of vyx.h's table (0: none) and
// its message.
struct error {
    int code = 0;
    const char *message = "No error";
    explicit operator bool() const noexcept { return code != 0; }
};

namespace detail {
// Whether a vyx::request is alive: the library's request state is global,
// so two at once would read and release the same lists.
inline bool request_live = false;
} // namespace detail

// One request: read on construction (vyx_init), released on destruction
// (vyx_freeall). Neither copied nor moved, and one at a time: making a
// second while one lives is a programming error and stops the process with
// a message on standard error. A FastCGI-style loop makes one per turn:
//
//     while (vyx_accept() >= 0) { vyx::request req; ... }
//
// A failed read still yields an object: operator bool is false, error()
// says why, the environment (when captured) and whatever was read before
// the failure stay readable until destruction.
class request {
public:
    request() noexcept
    {
        if (detail::request_live) {
            std::fputs("vyx::request: a second request while one is live\n",
                       stderr);
            std::abort();
        }
        detail::request_live = true;
        if (vyx_init() != 0)
            error_ = ::vyx::error{vyxerrno, vyx_strerror()};
    }
    ~request()
    {
        vyx_freeall();
        detail::request_live = false;
    }
    request(const request &) = delete;
    request &operator=(const request &) = delete;

    // True when vyx_init() succeeded.
    explicit operator bool() const noexcept { return error_.code == 0; }
    // The failure of vyx_init(), or code 0; later calls never change it.
    ::vyx::error error() const noexcept { return error_; }

    text_list form() const noexcept { return text_list(vyx_Formdata); }
    text_list cookies() const noexcept { return text_list(vyx_Cookies); }
    // The uploads of a multipart body, by field name: empty unless
    // vyx_def_multipart was set before the request was made.
    file_list files() const noexcept { return file_list(vyx_Files); }
    environment env() const noexcept { return environment(); }

private:
    ::vyx::error error_;
};

/* ---- escaping ------------------------------------------------------------ */

namespace detail {

// Bytes written as %xx by url_escape: those of vyx_urlescape() (blank
// " # % & : ; < = > ? @), and '+', control bytes and bytes from 0x7F,
// which a form reader would not give back as they were ('+' reads as a
// blank) or which a URL may not carry raw.
constexpr bool url_escaped(unsigned char c) noexcept
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '%' ||
           c == '&' || c == '+' || c == ':' || c == ';' || c == '<' ||
           c == '=' || c == '>' || c == '?' || c == '@';
}

constexpr char hex_digit(unsigned v) noexcept
{
    return "0123456789abcdef"[v & 15];
}

// Calls put(run) for each stretch of bytes that stay, and put(escape) with
// "%xx" for each that does not. Stops at the first put that fails.
template <class Put> bool url_escape_runs(std::string_view s, Put put)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!url_escaped(c))
            continue;
        const char esc[3] = {'%', hex_digit(c >> 4u), hex_digit(c)};
        if (!put(s.substr(start, i - start)) || !put(std::string_view(esc, 3)))
            return false;
        start = i + 1;
    }
    return put(s.substr(start));
}

} // namespace detail

// Appends s to out as a URL component: a query value written with it reads
// back through the form reader as exactly s. A zero byte is written as %00,
// where the reader ends the value. Lower-case hex, as vyx_urlescape(), which
// escapes fewer bytes.
inline void url_escape(std::string &out, std::string_view s)
{
    detail::url_escape_runs(s, [&out](std::string_view run) {
        out.append(run);
        return true;
    });
}

inline std::string url_escape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    url_escape(out, s);
    return out;
}

// The same, written to fw. Returns false when a write fails (what was
// written before stays written).
inline bool url_escape(std::FILE *fw, std::string_view s) noexcept
{
    return detail::url_escape_runs(s, [fw](std::string_view run) {
        return run.empty() || std::fwrite(run.data(), 1, run.size(), fw) == run.size();
    });
}

namespace detail {

// Where a text may be cut for a C escaper that reads UTF-8: before byte e
// no sequence can run on when e is no continuation byte, or when the three
// before it all are (the longest sequence has four bytes).
inline std::size_t utf8_cut(std::string_view s, std::size_t e) noexcept
{
    auto cont = [&s](std::size_t i) {
        return (static_cast<unsigned char>(s[i]) & 0xC0u) == 0x80u;
    };
    while (e > 3 && cont(e) && !(cont(e - 1) && cont(e - 2) && cont(e - 3)))
        --e;
    return e;
}

// Hands s to a C escaper, which reads terminated texts, in pieces copied to
// the stack: cut where no UTF-8 sequence straddles, and at every zero byte,
// which the escaper would drop as a control byte anyway.
template <int (*Escape)(const char *, std::FILE *)>
bool escape_pieces(std::FILE *fw, std::string_view s) noexcept
{
    char buf[512];
    while (!s.empty()) {
        std::size_t n = s.size() < sizeof buf ? s.size() : sizeof buf - 1;
        const void *zero = std::memchr(s.data(), 0, n);
        std::size_t skip = 0;
        if (zero) {
            n = static_cast<std::size_t>(static_cast<const char *>(zero) - s.data());
            skip = 1;
        } else if (n < s.size()) {
            n = utf8_cut(s, n);
        }
        std::memcpy(buf, s.data(), n);
        buf[n] = '\0';
        if (n && Escape(buf, fw) != 0)
            return false;
        s.remove_prefix(n + skip);
    }
    return true;
}

// Runs write(FILE*) over a memory stream and appends what it wrote to out.
// False when the stream could not be made or a write failed.
template <class Write> bool append_written(std::string &out, Write write)
{
    char *p = nullptr;
    std::size_t size = 0;
    std::FILE *mem = open_memstream(&p, &size);
    if (!mem)
        return false;
    bool ok = write(mem);
    ok = std::fclose(mem) == 0 && ok;
    if (ok)
        out.append(p, size);
    std::free(p);
    return ok;
}

} // namespace detail

// Writes s to fw escaped for a page in UTF-8, as vyx_htmlescape_utf8(): safe
// in element content and in attributes quoted either way, ill-formed UTF-8
// mended, control bytes (zero bytes included) dropped. False when a write
// fails.
inline bool html_escape(std::FILE *fw, std::string_view s) noexcept
{
    return detail::escape_pieces<vyx_htmlescape_utf8>(fw, s);
}

// The same, appended to out. False, with out unchanged, when memory for the
// work ran out.
inline bool html_escape(std::string &out, std::string_view s)
{
    return detail::append_written(out, [s](std::FILE *mem) {
        return html_escape(mem, s);
    });
}

/* ---- response headers ------------------------------------------------------ */

// The C writers take terminated texts; these take any string. A zero byte
// inside ends the text there, as it would for the C writer.
inline void status_header(std::string_view status)
{
    vyx_status_header(std::string(status).c_str());
}

inline void location_header(std::string_view location)
{
    vyx_location_header(std::string(location).c_str());
}

inline void content_header(std::string_view type)
{
    vyx_content_header(std::string(type).c_str());
}

/* ---- cookies -------------------------------------------------------------- */

// The flags of vyx_set_cookie(); combine them with |.
enum class cookie_flags : int {
    none = 0,
    secure = VYX_SECURE,                   // sent over HTTPS only
    http_only = VYX_HTTPONLY,              // not readable by page script
    same_site_lax = VYX_SAMESITE_LAX,      // not on cross-site subrequests
    same_site_strict = VYX_SAMESITE_STRICT,// not on any cross-site request
    same_site_none = VYX_SAMESITE_NONE,    // sent cross-site; implies secure
};

constexpr cookie_flags operator|(cookie_flags a, cookie_flags b) noexcept
{
    return static_cast<cookie_flags>(static_cast<int>(a) | static_cast<int>(b));
}

constexpr cookie_flags operator&(cookie_flags a, cookie_flags b) noexcept
{
    return static_cast<cookie_flags>(static_cast<int>(a) & static_cast<int>(b));
}

// What follows name=value on the Set-Cookie line. An empty path or domain
// is left out; a max_age below 0 too (a cookie for the browser's session).
struct cookie_options {
    long max_age = -1;
    std::string_view path;
    std::string_view domain;
    cookie_flags flags = cookie_flags::none;
};

// Writes a Set-Cookie line with vyx_set_cookie(), which encodes name and
// value so that vyx_getcookie() gives them back exactly. A zero byte ends
// the text there; no cookie reader could give it back.
inline void set_cookie(std::string_view name, std::string_view value,
                       const cookie_options &o = {})
{
    const std::string path(o.path), domain(o.domain);
    vyx_set_cookie(std::string(name).c_str(), std::string(value).c_str(),
                   o.max_age, path.empty() ? nullptr : path.c_str(),
                   domain.empty() ? nullptr : domain.c_str(),
                   static_cast<int>(o.flags));
}

} // namespace vyx

#endif // VYX_HPP
