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
 *         return vyx::serve([](const vyx::request &req, vyx::response &res) {
 *             auto who = req.form().get("who");  // std::optional<string_view>
 *             res.set_cookie("seen", "1");       // head: before the body
 *             res.html5_begin("Hello");          // the head goes, then this
 *             res << "<p>Hello, " << vyx::html(who.value_or("world"))
 *                 << "!</p>\n";
 *             res.html_end();
 *         });
 *     }
 *
 * serve() runs the accept loop (once as CGI, per request as FastCGI),
 * answers the requests the library refuses (405, 413, 415, 400 with the
 * library's message) and, where exceptions are on, a handler that throws
 * (500). A program may run the loop itself instead:
 *
 *     while (vyx_accept() >= 0) {
 *         vyx::request req(opts);                // vyx_init()
 *         vyx::response res;
 *         if (!req) { res.fail(vyx_http_status(req.error().code)); continue; }
 *         for (auto [name, value] : req.form()) ...
 *     }                                          // vyx_freeall()
 *
 * What is safe when, in a handler or in one turn of the loop:
 *  - The request's views, lookups and iteration: any time while it lives.
 *  - The head (status, header, set_cookie, content_type) until the first
 *    byte of the body; after it they return false and change nothing.
 *  - The body through the response (<<, write, html5_begin, html_end), or
 *    through stdio or std::cout once res.body() has sent the head: all of
 *    these write to the same stdout, in call order. Writing with printf or
 *    std::cout before the head has gone puts text above the head: the page
 *    breaks. vyx.h's header writers (vyx_status_header...) do not mix with
 *    a response; use one or the other.
 *  - std::cout and std::cin reach the request under FastCGI as stdout and
 *    stdin do, from the first request on, in any program that includes
 *    this header, whether it makes a vyx::request or answers with the C
 *    loop (vyx_accept(), vyx_html_header(), std::cout), whatever the order
 *    of its includes. Each request starts with both streams' state clear:
 *    std::cin reads the new body, and std::cout writes again after a
 *    visitor left mid-answer. As CGI they are left alone. std::cerr and stderr
 *    stay the process's own (the server's log). The stream buffers that do
 *    this link part of the C++ runtime's stream code in: with the runtime
 *    linked statically, about 6 000 more instructions at each CGI start. A
 *    program that never uses std::cout or std::cin for a request may
 *    #define VYX_NO_IOSTREAMS before including this header to leave them
 *    out; its std::cout then stays the process's own under FastCGI too.
 *  - Never inside: vyx_accept(), vyx_init(), vyx_freeall() (the request
 *    does them), a second vyx::request, or exit() with an answer half
 *    written (the FastCGI responder still ends it, with what was sent).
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

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__cpp_exceptions)
#include <exception>
#endif
#include <initializer_list>
#include <istream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#if !(defined(__GLIBCXX__) && defined(__ELF__))
#include <iostream> // see detail::standard_out
#endif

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
    std::string_view data;     // every byte, zero bytes included; empty
                               // for a spooled file (fd >= 0)
    std::size_t size = 0;      // the content's bytes, in memory or spooled
    int fd = -1; // -1: the content is data. Else the spooled file (see
                 // options::spool): read-only, at offset 0, owned by the
                 // library and closed with the request; never close it
    // Stores the content in a new file at path, mode 0600, never replacing
    // anything there (vyx_savefile(): a spooled file is linked where it
    // can be, not copied). True, or false with the code set and nothing
    // left at path.
    bool save(const char *path) const noexcept
    {
        vyxfile f{filename.data(), type.data(), data.data(), size, fd};
        return vyx_savefile(&f, path) == 0;
    }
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
                    std::string_view(f->data, f->data ? f->size : 0), f->size,
                    f->fd};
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
        detail::node_iterator<ValueOf, typename ValueOf::type, &vyxnode::dupe>;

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
    bool contains(name_arg name) const noexcept
    {
        return find(name) != nullptr;
    }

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
    // clang-format off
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
    // clang-format on

private:
    static std::string_view f(const char *vyxEnv::*field) noexcept
    {
        return vyx_Env ? detail::text(vyx_Env->*field) : std::string_view();
    }
};

/* ---- options ------------------------------------------------------------ */

// How a request is read: the settings of vyx.h as values, handed to the
// request (or to serve()) instead of assigned to the vyx_def_ globals
// before it. The defaults are the library's own, the strict ones. A request
// made with options leaves the globals as it found them.
struct options {
    bool relaxed = false;   // vyx_def_relaxed: HEAD, a charset parameter,
                            // an empty POST
    bool multipart = false; // vyx_def_multipart: uploads, read into files()
    int max_data = 1048576; // vyx_def_maxdata: bytes of body
    int max_upload = 0;     // vyx_def_maxupload: bytes of an upload's body
                            // instead of max_data; 0: max_data
    int max_count = 1000;   // vyx_def_maxcount: pairs (fields and files)
    int spool = 0; // vyx_def_spool: an uploaded file of more bytes goes to a
                   // temporary file (file::fd), not memory; 0: none does
    // serve() only: the handler also gets the requests the library refused
    // (operator bool false) and answers them itself, instead of serve()
    // answering with vyx_http_status() and the library's message.
    bool handle_refused = false;
};

/* ---- the standard streams under FastCGI --------------------------------- */

namespace detail {

// Writes to whatever stdout is at the moment of each call, without a buffer
// of its own: the FastCGI responder replaces stdout for every request, and
// output keeps its order with printf's, as a std::cout synced with stdio
// does.
class stdout_buffer : public std::streambuf {
public:
    // Made as a copy of the buffer it replaces (it takes that one's
    // locale): the default constructor would link in the set-up of every
    // locale facet, some 25 000 instructions more at each static C++ start.
    explicit stdout_buffer(const std::streambuf &replaced)
        : std::streambuf(replaced)
    {
        setp(nullptr, nullptr);
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return std::fflush(stdout) == 0 ? traits_type::not_eof(c)
                                            : traits_type::eof();
        return std::putc(c, stdout) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        return static_cast<std::streamsize>(
            std::fwrite(s, 1, static_cast<std::size_t>(n), stdout));
    }
    int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

// Reads from whatever stdin is at the moment of each call, a byte at a time
// through stdio's own buffer, so that what the stream leaves is still there
// for fread and the other way round.
class stdin_buffer : public std::streambuf {
public:
    explicit stdin_buffer(const std::streambuf &replaced)
        : std::streambuf(replaced)
    {
        setg(nullptr, nullptr, nullptr);
    }

protected:
    int_type underflow() override
    {
        int c = std::getc(stdin);
        if (c != EOF)
            std::ungetc(c, stdin);
        return c == EOF ? traits_type::eof() : c;
    }
    int_type uflow() override
    {
        int c = std::getc(stdin);
        if (c == EOF)
            return traits_type::eof();
        last_ = c;
        return c;
    }
    int_type pbackfail(int_type c) override
    {
        int back = traits_type::eq_int_type(c, traits_type::eof()) ? last_ : c;
        if (back == EOF || std::ungetc(back, stdin) == EOF)
            return traits_type::eof();
        last_ = EOF;
        return back;
    }
    std::streamsize xsgetn(char *s, std::streamsize n) override
    {
        std::size_t got = std::fread(s, 1, static_cast<std::size_t>(n), stdin);
        if (got > 0)
            last_ = static_cast<unsigned char>(s[got - 1]);
        return static_cast<std::streamsize>(got);
    }

public:
    // The byte a putback would give back belongs to the request before.
    void forget() noexcept { last_ = EOF; }

private:
    int last_ = EOF;
};

// stdout as the process started with it. The FastCGI responder replaces it
// while it serves a request; as CGI it stays.
inline std::FILE *const process_stdout = stdout;

// std::cout and std::cin, reached without <iostream>: including it would
// set up every standard stream and the locale at each CGI start (some
// 100 000 instructions) in every program that uses this header. So the
// streams are named through weak references (GNU library on ELF): where no
// file of the program uses them, they are not linked in, the references
// are null and nothing is done; where one does, they were set up by its
// <iostream> before main, whatever the order of its includes. Elsewhere
// <iostream> is included above. The buffers are made only under FastCGI,
// so a CGI start never runs their set-up, only loads their code.
//
// Linked is not yet made: with the C++ runtime as a shared library, the
// streams are there in every program, but before version 13 of the GNU
// library only an <iostream> of the program makes them, and until then
// they are zero bytes, which must not be touched. A made stream starts
// with its table of virtual functions.
#if defined(__GLIBCXX__) && defined(__ELF__)
extern std::ostream weak_cout __asm__("_ZSt4cout") __attribute__((weak));
extern std::istream weak_cin __asm__("_ZSt3cin") __attribute__((weak));
template <class Stream> inline Stream *if_made(Stream *stream) noexcept
{
    if (!stream)
        return nullptr;
    void *first = nullptr;
    std::memcpy(&first, static_cast<const void *>(stream), sizeof first);
    return first ? stream : nullptr;
}
inline std::ostream *standard_out() noexcept
{
    return if_made(&weak_cout);
}
inline std::istream *standard_in() noexcept
{
    return if_made(&weak_cin);
}
#else
inline std::ostream *standard_out() noexcept
{
    return &std::cout;
}
inline std::istream *standard_in() noexcept
{
    return &std::cin;
}
#endif

// The step the FastCGI responder runs at each request's start, once stdout
// and stdin are the request's (vyx_on_request(), registered below before
// main, in every program that includes this header), and again as a
// vyx::request is made. The first time, std::cout and std::cin are given
// buffers that follow stdout and stdin from then on, into each request
// while it is served and to the process's own between requests, exactly
// where stdio goes. Each time, their state is cleared: a visitor who left
// mid-answer makes std::cout bad, a body read to its end leaves std::cin at
// end of file, and neither may carry over to the next visitor. A stream
// the program gave a buffer of its own is left alone. As CGI (stdout never
// replaced) nothing is done and no stream buffer is ever made. The buffers
// are never destroyed: std::cout is flushed once more at exit, after
// everything made later than the standard streams is gone.
#if defined(VYX_NO_IOSTREAMS)
inline void follow_stdio() noexcept {}
#else
inline stdout_buffer *cout_buffer = nullptr;
inline stdin_buffer *cin_buffer = nullptr;

inline void follow_stdio() noexcept
{
    if (stdout == process_stdout)
        return;
    std::ostream *out = standard_out();
    if (out && out->rdbuf() && !cout_buffer) {
        out->rdbuf()->pubsync();
        cout_buffer = new stdout_buffer(*out->rdbuf());
        out->rdbuf(cout_buffer);
    }
    if (out && cout_buffer && out->rdbuf() == cout_buffer)
        out->clear();
    std::istream *in = standard_in();
    if (in && in->rdbuf() && !cin_buffer) {
        cin_buffer = new stdin_buffer(*in->rdbuf());
        in->rdbuf(cin_buffer);
    }
    if (in && cin_buffer && in->rdbuf() == cin_buffer) {
        cin_buffer->forget();
        in->clear();
    }
}

// Registered before main: a program that answers with the C loop
// (vyx_accept(), vyx_html_header(), std::cout) and never makes a
// vyx::request still has its streams follow the request.
inline const bool follows_stdio = (vyx_on_request(&follow_stdio), true);
#endif

// The vyx_def_ settings options carries, each with the member that sets it
// (a flag as 0 or 1). A setting of the library's registry that a request is
// read with has a row here; the library's tests fail when one is missing.
struct option_row {
    int *global;
    int (*from)(const options &) noexcept;
};
inline constexpr option_row option_rows[] = {
    {&vyx_def_relaxed,
     [](const options &o) noexcept -> int { return o.relaxed; }},
    {&vyx_def_multipart,
     [](const options &o) noexcept -> int { return o.multipart; }},
    {&vyx_def_maxdata, [](const options &o) noexcept { return o.max_data; }},
    {&vyx_def_maxupload,
     [](const options &o) noexcept { return o.max_upload; }},
    {&vyx_def_maxcount, [](const options &o) noexcept { return o.max_count; }},
    {&vyx_def_spool, [](const options &o) noexcept { return o.spool; }},
};
inline constexpr std::size_t option_count = sizeof option_rows /
                                            sizeof option_rows[0];

// The settings a request is read with, set from options and put back.
class scoped_settings {
public:
    explicit scoped_settings(const options &o) noexcept
    {
        for (std::size_t i = 0; i < option_count; ++i) {
            saved_[i] = *option_rows[i].global;
            *option_rows[i].global = option_rows[i].from(o);
        }
    }
    ~scoped_settings()
    {
        for (std::size_t i = 0; i < option_count; ++i)
            *option_rows[i].global = saved_[i];
    }
    scoped_settings(const scoped_settings &) = delete;
    scoped_settings &operator=(const scoped_settings &) = delete;

private:
    int saved_[option_count];
};

} // namespace detail

/* ---- the request --------------------------------------------------------- */

// Why a request could not be read: the code of vyx.h's table (0: none), its
// message, and what was wrong and where, as vyx_errdetail() said it at the
// failure (e.g. "part 2 has no name parameter"; "" when the code came with
// none). The detail is a copy: later failures do not change it.
struct error {
    int code = 0;
    const char *message = "No error";
    char detail[256] = {};
    explicit operator bool() const noexcept { return code != 0; }
};

namespace detail {
// Whether a vyx::request is alive: the library's request state is global,
// so two at once would read and release the same lists.
inline bool request_live = false;
} // namespace detail

// One request: read on construction (vyx_init, with options when given),
// released on destruction (vyx_freeall). Neither copied nor moved, and one
// at a time: making a second while one lives is a programming error and
// stops the process with a message on standard error. A FastCGI-style loop
// makes one per turn (serve() does):
//
//     while (vyx_accept() >= 0) { vyx::request req; ... }
//
// A failed read still yields an object: operator bool is false, error()
// says why, the environment (when captured) and whatever was read before
// the failure stay readable until destruction.
class request {
public:
    // Read with the vyx_def_ settings as the program left them.
    request() noexcept
    {
        start();
        read();
    }
    // Read with o; the vyx_def_ settings are put back once it is read, so
    // lists the program makes later get the program's own.
    explicit request(const options &o) noexcept
    {
        start();
        detail::scoped_settings with(o);
        read();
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
    // A relaxed request's body of no form's type (JSON, say), kept as sent:
    // vyx_body(). Empty when there was none.
    std::string_view body() const noexcept
    {
        std::size_t n = 0;
        const char *p = vyx_body(&n);
        return std::string_view(p ? p : "", n);
    }
    environment env() const noexcept { return environment(); }

    // The first value of form field name read as T, or nothing when it is
    // missing, empty or not of T's kind (vyx_checkform() rules): an integer
    // type (VYX_INT, also within T's range), double or float (VYX_NUMBER),
    // bool (VYX_BOOL), std::string_view (VYX_TEXT). min and max bound the
    // value, or the length of a text; both 0: none.
    //     std::optional<int> age = req.get<int>("age", 0, 150);
    template <class T>
    std::optional<T> get(name_arg name, double min = 0,
                         double max = 0) const noexcept;

private:
    static void start() noexcept
    {
        if (detail::request_live) {
            std::fputs("vyx::request: a second request while one is live\n",
                       stderr);
            std::abort();
        }
        detail::request_live = true;
        detail::follow_stdio();
    }
    void read() noexcept
    {
        if (vyx_init() != 0) {
            error_.code = vyxerrno;
            error_.message = vyx_strerror();
            std::snprintf(error_.detail, sizeof error_.detail, "%s",
                          vyx_errdetail());
        }
    }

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
        return run.empty() ||
               std::fwrite(run.data(), 1, run.size(), fw) == run.size();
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
            n = static_cast<std::size_t>(static_cast<const char *>(zero) -
                                         s.data());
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

/* ---- response headers ---------------------------------------------------- */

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

/* ---- cookies ------------------------------------------------------------- */

// The flags of vyx_set_cookie(); combine them with |.
enum class cookie_flags : int {
    none = 0,
    secure = VYX_SECURE,                    // sent over HTTPS only
    http_only = VYX_HTTPONLY,               // not readable by page script
    same_site_lax = VYX_SAMESITE_LAX,       // not on cross-site subrequests
    same_site_strict = VYX_SAMESITE_STRICT, // not on any cross-site request
    same_site_none = VYX_SAMESITE_NONE,     // sent cross-site; implies secure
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

/* ---- page framing ------------------------------------------------------- */

// vyx_html5_begin() over any string: the opening of a standards-mode page
// in UTF-8, the title escaped as html_escape() does (zero bytes dropped).
inline void html5_begin(std::string_view title)
{
    std::string t(title);
    // A zero byte would end the C text; 0x01 is dropped by the escaper just
    // as html_escape() drops a zero byte, and ends a sequence the same way.
    for (char &c : t)
        if (c == '\0')
            c = '\x01';
    vyx_html5_begin(t.c_str());
}

/* ---- statuses ----------------------------------------------------------- */

namespace detail {

struct status_reason {
    int status;
    const char *reason;
};

// The reason phrases of the registered final statuses. vyx_status_text()
// has them too, but reason() is constexpr, names the class of a status
// nobody registered and has none for 1xx, which a CGI program never sends:
// the table stays here so that vyx::response's head stays as it was.
constexpr status_reason reasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

// Statuses nobody registered read as their class.
constexpr const char *class_reasons[] = {"Success", "Redirection",
                                         "Client Error", "Server Error"};

} // namespace detail

// The reason phrase of a final status, 200 to 599: the registered one, or
// the name of its class ("Client Error" for 499); nullptr outside.
constexpr const char *reason(int status) noexcept
{
    if (status < 200 || status > 599)
        return nullptr;
    for (const auto &r : detail::reasons)
        if (r.status == status)
            return r.reason;
    return detail::class_reasons[status / 100 - 2];
}

/* ---- the response ------------------------------------------------------- */

// Text for the body, escaped for a UTF-8 page as html_escape() does:
// res << "<p>" << vyx::html(name) << "</p>".
struct html {
    explicit html(std::string_view t) noexcept : text(t) {}
    std::string_view text;
};

// The same, into any std::ostream.
inline std::ostream &operator<<(std::ostream &out, const html &h)
{
    std::string escaped;
    if (!html_escape(escaped, h.text))
        out.setstate(std::ios_base::badbit);
    return out << escaped;
}

// One answer on standard output. The head (status, header lines, cookies,
// content type) is collected, and written in that order, complete, before
// the first byte of the body; after that, whatever would change the head is
// refused: the call returns false, writes nothing, and says so in one line
// on standard error (the server's log), never in the page.
//
//     vyx::response res;
//     res.status(404);                     // 200 unless set
//     res.set_cookie("seen", "1");
//     res << "<p>No page " << vyx::html(path) << "</p>\n";  // head, then this
//     res.status(500);                     // false: the head has gone
//
// The content type is "text/html; charset=utf-8" unless set. The head is
// sent by the first body write, by body(), or at the latest by finish(),
// which the destructor calls: an answer without a body still gets its head.
// Nothing throws but std::string and std::vector running out of memory.
class response {
public:
    response() = default;
    ~response() { finish(); }
    response(const response &) = delete;
    response &operator=(const response &) = delete;

    // ---- the head: each returns false, changing nothing, once the body
    // has begun or for the argument given.

    // The status, 200 to 599 (a CGI program sends only final ones); written
    // as "Status: 404 Not Found" with reason()'s phrase. 200 sends no line.
    bool status(int code)
    {
        if (late("status"))
            return false;
        if (!reason(code))
            return refuse("status", "not 200 to 599");
        status_ = code;
        return true;
    }
    int status() const noexcept { return status_; }

    bool content_type(std::string_view type)
    {
        if (late("content type"))
            return false;
        if (type.empty())
            return refuse("content type", "empty");
        type_ = one_line(type);
        return true;
    }

    // A header line "name: value". The name must be an HTTP token, and not
    // Status or Content-Type, which have their setters; in the value, CR, LF
    // and zero bytes are written as blanks, as vyx.h's writers do, so no
    // value adds a line or ends the head.
    bool header(std::string_view name, std::string_view value)
    {
        if (late("header"))
            return false;
        if (!is_token(name) || same_name(name, "Status") ||
            same_name(name, "Content-Type"))
            return refuse("header", "not a header name to set here");
        head_.append(name).append(": ").append(one_line(value)) += '\n';
        return true;
    }

    // A Set-Cookie line as vyx::set_cookie() writes it, with the head.
    bool set_cookie(std::string_view name, std::string_view value,
                    const cookie_options &o = {})
    {
        if (late("cookie"))
            return false;
        cookies_.push_back({std::string(name), std::string(value),
                            std::string(o.path), std::string(o.domain),
                            o.max_age, o.flags});
        return true;
    }

    // Whether the head has gone: from then on only the body can be written.
    bool head_sent() const noexcept { return sent_; }

    // ---- the body: each sends the head first if it has not gone.

    // Writes bytes as they are. False when stdio reports a failed write (a
    // visitor who went away); the failure stays in failed().
    bool write(std::string_view bytes)
    {
        send_head();
        if (!bytes.empty() &&
            std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
            failed_ = true;
        return !failed_;
    }

    response &operator<<(std::string_view s)
    {
        write(s);
        return *this;
    }
    // A NULL text writes "(null)", as vyx.h's writers do.
    response &operator<<(const char *s)
    {
        write(s ? std::string_view(s) : std::string_view("(null)"));
        return *this;
    }
    response &operator<<(char c)
    {
        write(std::string_view(&c, 1));
        return *this;
    }
    response &operator<<(const html &h)
    {
        send_head();
        if (!html_escape(stdout, h.text))
            failed_ = true;
        return *this;
    }
    // Not a number, not a character: say which text a truth value writes.
    response &operator<<(bool) = delete;
    // Numbers in the "C" locale's form, whatever the program's locale is;
    // floating point in the shortest form that reads back as the same value.
    template <class T, std::enable_if_t<std::is_arithmetic_v<T> &&
                                            !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    response &operator<<(T v)
    {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        return *this;
    }

    // The opening of a standards-mode page (html5_begin()) and the closing
    // of any page (vyx_html_end(), which flushes).
    response &html5_begin(std::string_view title)
    {
        send_head();
        ::vyx::html5_begin(title);
        return *this;
    }
    response &html_end()
    {
        send_head();
        vyx_html_end();
        return *this;
    }

    // Sends the head and hands out stdout, for vyx.h's writers, printf or
    // std::cout: after this call they write body, in order with the
    // response's own writes.
    std::FILE *body()
    {
        send_head();
        return stdout;
    }

    // Whether a write of the body failed, as far as stdio tells.
    bool failed() const noexcept { return failed_; }

    // Replaces the answer with an error page: status, "text/plain;
    // charset=utf-8", and text (reason()'s phrase when empty) and a line
    // feed; the headers and cookies set so far are dropped. False, changing
    // nothing, once the body has begun or for a status outside 200 to 599.
    bool fail(int code, std::string_view text = {})
    {
        if (late("error page"))
            return false;
        if (!reason(code))
            return refuse("error page", "status not 200 to 599");
        status_ = code;
        type_ = "text/plain; charset=utf-8";
        head_.clear();
        cookies_.clear();
        write(text.empty() ? std::string_view(reason(code)) : text);
        write("\n");
        return true;
    }

    // Sends the head if it has not gone. Harmless to call again.
    void finish() { send_head(); }

private:
    struct cookie {
        std::string name, value, path, domain;
        long max_age;
        cookie_flags flags;
    };

    bool late(const char *what) const
    {
        if (!sent_)
            return false;
        std::fprintf(stderr, "vyx::response: %s refused: the body has begun\n",
                     what);
        return true;
    }
    static bool refuse(const char *what, const char *why)
    {
        std::fprintf(stderr, "vyx::response: %s refused: %s\n", what, why);
        return false;
    }

    static bool is_token(std::string_view s) noexcept
    {
        if (s.empty())
            return false;
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            bool alnum = (c >= '0' && c <= '9') ||
                         ((c | 0x20u) >= 'a' && (c | 0x20u) <= 'z');
            if (!alnum && !std::memchr("!#$%&'*+-.^_`|~", c, 15))
                return false;
        }
        return true;
    }
    static bool same_name(std::string_view a, std::string_view b) noexcept
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((static_cast<unsigned char>(a[i]) | 0x20u) !=
                (static_cast<unsigned char>(b[i]) | 0x20u))
                return false;
        return true;
    }
    static std::string one_line(std::string_view s)
    {
        std::string out(s);
        for (char &c : out)
            if (c == '\r' || c == '\n' || c == '\0')
                c = ' ';
        return out;
    }

    void send_head()
    {
        if (sent_)
            return;
        sent_ = true;
        if (status_ != 200)
            std::printf("Status: %d %s\n", status_, reason(status_));
        std::fwrite(head_.data(), 1, head_.size(), stdout);
        for (const cookie &c : cookies_)
            vyx_set_cookie(c.name.c_str(), c.value.c_str(), c.max_age,
                           c.path.empty() ? nullptr : c.path.c_str(),
                           c.domain.empty() ? nullptr : c.domain.c_str(),
                           static_cast<int>(c.flags));
        vyx_content_header(type_.c_str());
        head_.clear();
        cookies_.clear();
    }

    int status_ = 200;
    std::string type_ = "text/html; charset=utf-8";
    std::string head_; // header lines, each ending in a line feed
    std::vector<cookie> cookies_;
    bool sent_ = false, failed_ = false;
};

/* ---- JSON out ----------------------------------------------------------- */

// vyx.h's streaming JSON writer as an object that closes the document when
// it goes out of scope. Each call returns true, or false when the library
// refused it (the reason in vyx_errdetail(); nothing was written) or the
// writer could not be opened. The forms without a key are for array
// elements and the top-level value, those with one for object members.
// Strings are std::string_view and may hold zero bytes.
//
//     res.content_type("application/json");
//     vyx::json_writer j(res.body());    // sends the head first
//     j.object();
//     j.string("name", name);
//     j.array("tags");
//     j.number(7);
//     j.end();
//     j.number("score", 0.5);
//     if (!j.close()) ...                // or let the destructor close it
class json_writer {
public:
    // Onto fw, or the request's output (stdout) for nullptr.
    explicit json_writer(std::FILE *fw = nullptr) noexcept
        : j_(vyx_json_open(fw))
    {
    }
    ~json_writer() { close(); }
    json_writer(const json_writer &) = delete;
    json_writer &operator=(const json_writer &) = delete;

    // Whether the writer is open: not closed, and not out of memory.
    explicit operator bool() const noexcept { return j_ != nullptr; }

    bool object() noexcept { return ok(vyx_json_object(j_, nullptr)); }
    bool object(const char *key) noexcept { return ok(vyx_json_object(j_, key)); }
    bool array() noexcept { return ok(vyx_json_array(j_, nullptr)); }
    bool array(const char *key) noexcept { return ok(vyx_json_array(j_, key)); }
    bool end() noexcept { return ok(vyx_json_end(j_)); }

    bool string(std::string_view v) noexcept { return string(nullptr, v); }
    bool string(const char *key, std::string_view v) noexcept
    {
        // A view may be empty with no bytes behind it.
        return ok(vyx_json_stringn(j_, key, v.data() ? v.data() : "", v.size()));
    }

    // Integers, with bool excluded (boolean()); unsigned ones beyond long
    // long are written as the nearest double.
    template <class T, std::enable_if_t<std::is_integral_v<T> &&
                                            !std::is_same_v<T, bool>,
                                        int> = 0>
    bool number(const char *key, T v) noexcept
    {
        if constexpr (std::is_unsigned_v<T> &&
                      sizeof(T) >= sizeof(long long)) {
            if (v > static_cast<T>(LLONG_MAX))
                return ok(vyx_json_double(j_, key, static_cast<double>(v)));
        }
        return ok(vyx_json_int(j_, key, static_cast<long long>(v)));
    }
    bool number(const char *key, double v) noexcept
    {
        return ok(vyx_json_double(j_, key, v));
    }
    template <class T> bool number(T v) noexcept { return number(nullptr, v); }

    bool boolean(bool v) noexcept { return boolean(nullptr, v); }
    bool boolean(const char *key, bool v) noexcept
    {
        return ok(vyx_json_bool(j_, key, v));
    }
    bool null(const char *key = nullptr) noexcept
    {
        return ok(vyx_json_null(j_, key));
    }

    // Closes what is open and flushes; vyx_json_close()'s answer: false when
    // any call was refused or a write failed since the writer was made.
    // Calls after it return false.
    bool close() noexcept
    {
        if (!j_)
            return false;
        vyxjson *j = j_;
        j_ = nullptr;
        return ok(vyx_json_close(j));
    }

private:
    static bool ok(int r) noexcept { return r == 0; }
    vyxjson *j_;
};

/* ---- answers ------------------------------------------------------------ */

// The reason phrase of a status in RFC 9110's wording (vyx_status_text()):
// "Not Found" for 404, empty for a code without one. Unlike reason(), which
// vyx::response uses, a code nobody registered has no phrase here.
inline std::string_view status_text(int status) noexcept
{
    return vyx_status_text(status);
}

// vyx.h's answer writers over std::string_view. Each writes to standard
// output at once: use them in a program without a vyx::response, or after
// res.body() only where a whole answer has not begun. Each returns false,
// writing nothing, where the C writer refuses: vyxerrno and
// vyx_errdetail() say why.

namespace detail {

// text for a C writer: a zero byte would end it early and let a shorter
// text through, so it becomes 0x01, a control byte the writers refuse
// (or, in a page, drop).
inline std::string c_text(std::string_view text)
{
    std::string t(text);
    for (char &c : t)
        if (c == '\0')
            c = '\x01';
    return t;
}

} // namespace detail

// "Status: 404 Not Found"; false outside 100..999.
inline bool status(int code)
{
    return vyx_status(code) == 0;
}

// "name: value" (vyx_header()): false for a name that is not an HTTP token.
// CR, LF and zero bytes of value are written as blanks, so no value adds a
// line or ends the head.
inline bool header(std::string_view name, std::string_view value)
{
    std::string v(value);
    for (char &c : v)
        if (c == '\0')
            c = ' ';
    return vyx_header(detail::c_text(name).c_str(), v.c_str()) == 0;
}

// A whole redirecting answer (vyx_redirect()): 301, 302, 303, 307 or 308;
// 303 See Other after a POST. False for another status or a location with
// a control byte (a zero byte too).
inline bool redirect(int status, std::string_view location)
{
    return vyx_redirect(status, detail::c_text(location).c_str()) == 0;
}

// A whole error answer (vyx_error_page()), status 400..599, with message
// escaped in a paragraph or without one. The answer to a refused request:
// vyx::error_page(vyx_http_status(vyxerrno), vyx_strerror()).
inline bool error_page(int status)
{
    return vyx_error_page(status, nullptr) == 0;
}
inline bool error_page(int status, std::string_view message)
{
    return vyx_error_page(status, detail::c_text(message).c_str()) == 0;
}

// Conditional GET (vyx_not_modified()): writes the ETag (unless etag is
// empty; give it with its quotes) and Last-Modified (when given) lines, and
// true when the request's copy is still good and a whole 304 answer has
// gone: the program stops there. False: go on with the full answer, which
// is also what a refused etag or date leaves to do (nothing written).
inline bool not_modified(std::string_view etag,
                         std::optional<std::time_t> last_modified = {})
{
    std::string tag = detail::c_text(etag);
    return vyx_not_modified(etag.empty() ? nullptr : tag.c_str(),
                            last_modified ? *last_modified
                                          : static_cast<std::time_t>(-1)) ==
           1;
}

namespace detail {

template <class Range>
std::optional<std::string_view>
pick(const char *(*choose)(const char *const *), const Range &offered)
{
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    for (const auto &o : offered) {
        views.emplace_back(o);
        texts.emplace_back(c_text(views.back()));
    }
    std::vector<const char *> list;
    for (const std::string &t : texts)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    const char *got = choose(list.data());
    for (std::size_t k = 0; got && k < texts.size(); ++k)
        if (got == list[k])
            return views[k];
    return std::nullopt;
}

} // namespace detail

// Content negotiation (vyx_pick_type(), vyx_pick_language()) over the
// program's choices in its order of preference: a std::initializer_list
// or any range of texts. The view returned is the caller's own element.
// pick_type gives nullopt when the request accepts none of them (answer
// 406); pick_language only when there is none to pick.
//
//     auto type = vyx::pick_type({"text/html", "application/json"});
//     if (!type) {
//         vyx::error_page(406, "HTML or JSON only");
//         return;
//     }
inline std::optional<std::string_view>
pick_type(std::initializer_list<std::string_view> offered)
{
    return detail::pick(vyx_pick_type, offered);
}
template <class Range>
std::optional<std::string_view> pick_type(const Range &offered)
{
    return detail::pick(vyx_pick_type, offered);
}
inline std::optional<std::string_view>
pick_language(std::initializer_list<std::string_view> offered)
{
    return detail::pick(vyx_pick_language, offered);
}
template <class Range>
std::optional<std::string_view> pick_language(const Range &offered)
{
    return detail::pick(vyx_pick_language, offered);
}

/* ---- trusted input: checked fields, sign-in headers, origin guard ------- */

// Whether a field must be there (vyxcheck.required).
enum class need : int { optional = 0, required = 1 };

// A table of checks for vyx_checkform(), built field by field, checked in
// one run(), so that a page shows every mistake next to its field:
//
//     vyx::checks form;
//     form.integer("age", vyx::need::required, 0, 150)
//         .text("title", vyx::need::required, 1, 80)
//         .choice("kind", "a|b|c");
//     if (form.run() > 0) ... form.why("age") ...
//
// The names and choices given must outlive the table (string literals do);
// the results (value, why) live until the request ends.
class checks {
public:
    checks &text(const char *name, need n = need::optional, double min = 0,
                 double max = 0)
    {
        return add(name, VYX_TEXT, n, min, max);
    }
    checks &integer(const char *name, need n = need::optional, double min = 0,
                    double max = 0)
    {
        return add(name, VYX_INT, n, min, max);
    }
    checks &number(const char *name, need n = need::optional, double min = 0,
                   double max = 0)
    {
        return add(name, VYX_NUMBER, n, min, max);
    }
    checks &boolean(const char *name, need n = need::optional)
    {
        return add(name, VYX_BOOL, n);
    }
    checks &choice(const char *name, const char *choices,
                   need n = need::optional)
    {
        add(name, VYX_CHOICE, n);
        table_.back().choices = choices;
        return *this;
    }
    checks &email(const char *name, need n = need::optional)
    {
        return add(name, VYX_EMAIL, n);
    }
    checks &date(const char *name, need n = need::optional)
    {
        return add(name, VYX_DATE, n);
    }

    // vyx_checkform() over the table: how many failed, -1 when no form was
    // read.
    int run() noexcept
    {
        return vyx_checkform(table_.data(), static_cast<int>(table_.size()));
    }

    // The check of name after run(), or nullptr for a name not in the table.
    const vyxcheck *find(std::string_view name) const noexcept
    {
        for (const vyxcheck &c : table_)
            if (c.name && name == c.name)
                return &c;
        return nullptr;
    }
    // Why name failed, or an empty view when it passed (or is not here).
    std::string_view why(std::string_view name) const noexcept
    {
        const vyxcheck *c = find(name);
        return c ? detail::text(c->why) : std::string_view();
    }
    // The field as sent, empty when missing; escape it before showing it.
    std::string_view value(std::string_view name) const noexcept
    {
        const vyxcheck *c = find(name);
        return c ? detail::text(c->value) : std::string_view();
    }

    std::vector<vyxcheck>::const_iterator begin() const noexcept
    {
        return table_.begin();
    }
    std::vector<vyxcheck>::const_iterator end() const noexcept
    {
        return table_.end();
    }

private:
    checks &add(const char *name, int kind, need n, double min = 0,
                double max = 0)
    {
        vyxcheck c{};
        c.name = name;
        c.kind = kind;
        c.required = static_cast<int>(n);
        c.min = min;
        c.max = max;
        table_.push_back(c);
        return *this;
    }

    std::vector<vyxcheck> table_;
};

template <class T>
std::optional<T> request::get(name_arg name, double min,
                              double max) const noexcept
{
    vyxcheck c{};
    c.name = name.c_str();
    c.required = 1;
    c.min = min;
    c.max = max;
    if constexpr (std::is_same_v<T, bool>) {
        c.kind = VYX_BOOL;
    } else if constexpr (std::is_integral_v<T>) {
        c.kind = VYX_INT;
    } else if constexpr (std::is_floating_point_v<T>) {
        c.kind = VYX_NUMBER;
    } else {
        static_assert(std::is_same_v<T, std::string_view>,
                      "get<T>: an integer type, double, float, bool or "
                      "std::string_view");
        c.kind = VYX_TEXT;
    }
    if (vyx_checkform(&c, 1) != 0)
        return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        return c.i != 0;
    } else if constexpr (std::is_integral_v<T>) {
        using limits = std::numeric_limits<T>;
        if constexpr (std::is_unsigned_v<T>) {
            if (c.i < 0 || static_cast<unsigned long long>(c.i) > limits::max())
                return std::nullopt;
        } else {
            if (c.i < limits::min() || c.i > limits::max())
                return std::nullopt;
        }
        return static_cast<T>(c.i);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(c.d);
    } else {
        return std::string_view(c.value);
    }
}

// The user and password of "Authorization: Basic ..." (vyx_basic_auth()),
// or nothing.
inline std::optional<std::pair<std::string, std::string>> basic_auth()
{
    char *user = nullptr, *password = nullptr;
    if (vyx_basic_auth(&user, &password) != 1)
        return std::nullopt;
    std::optional<std::pair<std::string, std::string>> r(
        std::in_place, user, password);
    std::free(user);
    std::free(password);
    return r;
}

// The token of "Authorization: Bearer ..." (vyx_bearer_token()), or nothing.
inline std::optional<std::string_view> bearer_token() noexcept
{
    const char *t = vyx_bearer_token();
    if (!t)
        return std::nullopt;
    return std::string_view(t);
}

// vyx_secret_equal(): time that depends on the secret's length only.
inline bool secret_equal(name_arg given, name_arg secret) noexcept
{
    return vyx_secret_equal(given.c_str(), secret.c_str()) == 1;
}

// vyx_origin_ok() with the trusted origins (at most 15) listed in place:
//     if (!vyx::origin_ok({"https://admin.example.org"})) res.fail(403);
inline bool origin_ok(std::initializer_list<const char *> trusted = {}) noexcept
{
    const char *list[16] = {};
    std::size_t n = 0;
    for (const char *t : trusted)
        if (n < std::size(list) - 1)
            list[n++] = t;
    return vyx_origin_ok(list) == 1;
}

/* ---- handlers ----------------------------------------------------------- */

// A visitor's session (vyx_session_start() in vyx.h says what it guards
// against): started by the constructor, saved and its lock released by
// save() or, at the latest, the destructor. Start it before the answer's
// head goes out, as it may write a Set-Cookie line.
//
//     vyx::session s("/var/lib/app/sessions");
//     if (!s) ... s.error() ...
//     auto user = s.get("user");              // std::optional<string_view>
//     s.renew(); s.set("user", name);          // at sign-in
//
// Values are any bytes but the zero byte, which a C text cannot hold: set()
// refuses such a value (false) and changes nothing. One session at a time.
class session {
public:
    explicit session(const char *dir) noexcept
        : ok_(vyx_session_start(dir) == 0)
    {
    }
    explicit session(const std::string &dir) noexcept : session(dir.c_str()) {}
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { save(); }

    // Started (and not failed): the pairs can be read.
    explicit operator bool() const noexcept { return ok_; }
    // Why the start failed: vyx_errdetail() then.
    static const char *error() noexcept { return vyx_errdetail(); }

    std::optional<std::string_view> get(const std::string &name) const
    {
        const char *v = ok_ ? vyx_session_get(name.c_str()) : nullptr;
        if (!v)
            return std::nullopt;
        return std::string_view(v);
    }
    bool set(const std::string &name, std::string_view value)
    {
        if (value.find('\0') != std::string_view::npos)
            return false;
        return ok_ &&
               vyx_session_set(name.c_str(), std::string(value).c_str()) == 0;
    }
    bool erase(const std::string &name)
    {
        return ok_ && vyx_session_set(name.c_str(), nullptr) == 0;
    }
    bool renew() noexcept { return ok_ && vyx_session_renew() == 0; }
    // Ends the session (file removed, cookie deleted); nothing to read after.
    bool end() noexcept
    {
        bool done = ok_ && vyx_session_end() == 0;
        ok_ = false;
        return done;
    }
    bool save() noexcept { return !ok_ || vyx_session_save() == 0; }

private:
    bool ok_;
};

namespace detail {

template <class Handler> void answer(const options &o, Handler &handler)
{
    request req(o);
    response res;
    if (!req && !o.handle_refused) {
        vyx_drop_body();
        res.fail(vyx_http_status(req.error().code), req.error().message);
        return;
    }
#if defined(__cpp_exceptions)
    const char *what = nullptr;
    try {
        handler(static_cast<const request &>(req), res);
        return;
    } catch (const std::exception &e) {
        what = e.what();
        // The text dies with the exception: say it while it lives.
        std::fprintf(stderr, "vyx::serve: the handler threw: %s\n", what);
    } catch (...) {
        std::fputs("vyx::serve: the handler threw\n", stderr);
    }
    if (res.head_sent()) {
        std::fputs("vyx::serve: the answer had begun; it ends there, cut\n",
                   stderr);
        vyx_answer_failed();
    } else
        res.fail(500);
#else
    handler(static_cast<const request &>(req), res);
#endif
}

} // namespace detail

// Answers requests with handler(const vyx::request &, vyx::response &): once
// as CGI, one after another as FastCGI (vyx_accept()), each read with o.
// A request the library refuses is answered here, with vyx_http_status()
// of its code and the library's message as text/plain, unless
// o.handle_refused asks for the handler to see it. Where exceptions are
// on, one that leaves the handler is written to standard error and answered
// with 500 (when the head has not gone; else the answer ends where it
// was), and the next request is served. Returns 0 when no request is to
// come, or 1 when none can come: the FastCGI socket could not be opened or
// accepted from (said on standard error, with VYX_LISTEN when set). Meant
// as main's return value:
//
//     int main()
//     {
//         return vyx::serve([](const vyx::request &req, vyx::response &res) {
//             res << "<p>" << vyx::html(req.form().get("q").value_or("")) ...
//         });
//     }
template <class Handler> int serve(const options &o, Handler &&handler)
{
    for (;;) {
        // vyx_accept() says "none to come" and "none can come" both with
        // -1; only the second sets a code.
        vyxerrno = 0;
        if (vyx_accept() < 0)
            break;
        detail::answer(o, handler);
    }
    if (vyxerrno == 0)
        return 0;
    const char *listen = std::getenv("VYX_LISTEN");
    if (listen && *listen)
        std::fprintf(stderr, "vyx::serve: VYX_LISTEN=%s: %s\n", listen,
                     vyx_strerror());
    else
        std::fprintf(stderr, "vyx::serve: %s\n", vyx_strerror());
    return 1;
}

template <class Handler> int serve(Handler &&handler)
{
    return serve(options{}, handler);
}

} // namespace vyx

#endif // VYX_HPP
