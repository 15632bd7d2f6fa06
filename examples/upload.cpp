// Uploads in the handler style: a form for files and a note, and a page
// listing what arrived (name, type, size), with a cookie counting this
// browser's uploads. Needs no library beyond vyx.
//
// With UPLOAD_DIR set in its environment (by the server's configuration),
// it also keeps each file there, under a name of its own making: the name
// the visitor sent is only ever shown, escaped. It may be "index.cgi",
// ".htaccess", a name with bytes no file system likes, or the name of
// another visitor's upload; saved under it, it would replace or plant files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/random.h>

#include "vyx.hpp"

namespace {

void form(vyx::response &res)
{
    res << "<form method=\"post\" enctype=\"multipart/form-data\">\n"
           "<p><input type=\"file\" name=\"files\" multiple></p>\n"
           "<p><input type=\"text\" name=\"note\"> "
           "<input type=\"submit\" value=\"Upload\"></p>\n</form>\n";
}

// The count the browser sent back, or 0 for anything but digits.
long uploads_so_far(const vyx::request &req)
{
    auto v = req.cookies().get("uploads").value_or("");
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9' || n > 1000000)
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A name no visitor chooses: 128 random bits, in hex. Empty when the
// system has no randomness to give.
std::string own_name()
{
    unsigned char bits[16];
    if (getrandom(bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
        return {};
    std::string name = "upload-";
    char hex[3];
    for (unsigned char b : bits) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

// Keeps f in dir under a new name of its own; the name, or empty when it
// could not be kept. vyx's save never replaces a file that is there.
std::string keep(const vyx::file &f, const char *dir)
{
    std::string name = own_name();
    if (name.empty() || !f.save((std::string(dir) + "/" + name).c_str()))
        return {};
    return name;
}

} // namespace

int main()
{
    vyx::options o;
    o.multipart = true;   // multipart/form-data bodies
    o.relaxed = true;     // HEAD, and a form posted without any field
    o.max_data = 4 << 20; // all files together, 4 MiB; more: 413
    return vyx::serve(o, [](const vyx::request &req, vyx::response &res) {
        if (req.env().request_method() != "POST") {
            res.html5_begin("Upload");
            form(res);
            res.html_end();
            return;
        }
        long count = uploads_so_far(req) + 1;
        // A cookie is part of the head: set before the first byte of the page.
        res.set_cookie("uploads", std::to_string(count),
                       {86400, "/", "",
                        vyx::cookie_flags::http_only |
                            vyx::cookie_flags::same_site_lax});
        res.html5_begin("Received");
        res << "<p>Note: " << vyx::html(req.form().get("note").value_or(""))
            << "</p>\n<ul>\n";
        std::size_t total = 0;
        for (const vyx::file &f : req.files().all("files")) {
            if (f.filename.empty())
                continue; // the file input left empty
            res << "<li>" << vyx::html(f.filename) << " ("
                << vyx::html(f.type.empty() ? "no type" : f.type) << ", "
                << f.data.size() << " bytes)";
            if (const char *dir = std::getenv("UPLOAD_DIR"); dir && *dir) {
                std::string kept = keep(f, dir);
                res << (kept.empty() ? " not kept" : " kept as " + kept);
            }
            res << "</li>\n";
            total += f.data.size();
        }
        res << "</ul>\n<p>" << total << " bytes in all; upload " << count
            << " from this browser.</p>\n";
        form(res);
        res.html_end();
    });
}
