// Uploads in the handler style: a form for files and a note, and a page
// listing what arrived (name, type, size), with a cookie counting this
// browser's uploads. Needs no library beyond vyx.
#include <string>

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
                << f.data.size() << " bytes)</li>\n";
            total += f.data.size();
        }
        res << "</ul>\n<p>" << total << " bytes in all; upload " << count
            << " from this browser.</p>\n";
        form(res);
        res.html_end();
    });
}
