/* demo: what a CGI program built on vyx looks like.
 *
 * A GET shows a form. Posting it shows every value that arrived, escaped for
 * HTML, and sets a cookie that counts the posts; every page lists the
 * cookies the browser sent. A second form uploads a file of up to 256 MiB:
 * the page reports its name, type, size and CRC-32. A file above 64 KiB is
 * spooled to a temporary file as it arrives, so a large upload costs the
 * process no more memory than a small one. Whatever a visitor types or
 * sends, the page only ever shows it escaped. Pages are in UTF-8, so any
 * script a visitor writes in comes back as typed.
 *
 * The form is checked in one call (vyx_checkform): each field's mistake is
 * shown next to it. A form posted from another site is refused with 403
 * before anything of it is read (vyx_origin_ok).
 *
 * The same binary runs as CGI and as a FastCGI backend (see vyx_accept()).
 *
 * Build it beside the library:
 *     cc -I library -o demo examples/demo.c build/libvyx.a
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vyx.h"

static const char *const toppings[] = {"cheese", "olives", "salt & pepper"};

/* Each pair of a list as an item, name and value escaped. */
static void show_pairs(vyxlist *list)
{
    vyxnode *n = vyx_firstnode(list); /* NULL list: no cookies were sent */

    if (!n) {
        puts("<p>(none)</p>");
        return;
    }
    puts("<ul>");
    for (; n; n = vyx_nextnode(list)) {
        fputs("<li><code>", stdout);
        vyx_htmlescape_utf8(n->name, stdout);
        fputs("</code> = <code>", stdout);
        vyx_htmlencode_utf8(n->value, stdout);
        puts("</code></li>");
    }
    puts("</ul>");
}

/* What the demo form must hold. A mistake is the visitor's, shown next to
 * its field; the post is still answered. */
static vyxcheck checks[] = {
    {"name", VYX_TEXT, 0, 0, 100, NULL, NULL, 0, 0, NULL},
    {"age", VYX_INT, 0, 0, 150, NULL, NULL, 0, 0, NULL},
    {"email", VYX_EMAIL, 0, 0, 0, NULL, NULL, 0, 0, NULL},
    {"size", VYX_CHOICE, 0, 0, 0, "small|medium|large", NULL, 0, 0, NULL},
};
#define CHECKS ((int)(sizeof checks / sizeof checks[0]))

/* The reason field name failed, after the form was checked; "" else. */
static void show_why(const char *name, int checked)
{
    int i;

    for (i = 0; checked && i < CHECKS; i++)
        if (strcmp(checks[i].name, name) == 0 && checks[i].why) {
            printf(" <strong class=\"why\" id=\"why-%s\">", name);
            vyx_htmlescape_utf8(checks[i].why, stdout);
            fputs("</strong>", stdout);
        }
}

static void show_form(int checked)
{
    size_t i;

    puts("<form method=\"POST\">");
    fputs("<p><label>Your name <input type=\"text\" name=\"name\"></label>",
          stdout);
    show_why("name", checked);
    fputs("</p>\n<p><label>Your age <input type=\"number\" name=\"age\"></label>",
          stdout);
    show_why("age", checked);
    fputs("</p>\n<p><label>E-mail <input type=\"email\" name=\"email\"></label>",
          stdout);
    show_why("email", checked);
    fputs("</p>\n<p><label>Size <select name=\"size\"><option value=\"\">-</option>"
          "<option>small</option><option>medium</option><option>large</option>"
          "</select></label>",
          stdout);
    show_why("size", checked);
    puts("</p>");
    puts("<p>Toppings:");
    for (i = 0; i < sizeof toppings / sizeof toppings[0]; i++) {
        /* Attribute values are escaped like any other text. */
        fputs("<label><input type=\"checkbox\" name=\"topping\" value=\"",
              stdout);
        vyx_htmlescape_utf8(toppings[i], stdout);
        fputs("\"> ", stdout);
        vyx_htmlescape_utf8(toppings[i], stdout);
        puts("</label>");
    }
    puts("</p>");
    /* Says which form was posted; it also keeps a post with nothing filled
     * in from having an empty body, which the library refuses. */
    vyx_put_hidden("form", "demo");
    puts("<p><input type=\"submit\" value=\"Send\"></p>");
    puts("</form>");
    puts("<form method=\"POST\" enctype=\"multipart/form-data\">");
    puts("<p><label>A file <input type=\"file\" name=\"upload\"></label></p>");
    puts("<p><label>A note <input type=\"text\" name=\"note\"></label></p>");
    vyx_put_hidden("form", "upload");
    puts("<p><input type=\"submit\" value=\"Upload\"></p>");
    puts("</form>");
}

/* CRC-32 as zip and PNG compute it, bit by bit: a demo needs no table.
 * Start with 0xffffffff, feed the bytes, and flip the result's bits. */
static unsigned long crc32_add(unsigned long c, const char *data, size_t size)
{
    size_t i;
    int k;

    for (i = 0; i < size; i++) {
        c ^= (unsigned char)data[i];
        for (k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320UL : c >> 1;
    }
    return c;
}

/* The CRC-32 of a file held in memory or spooled. A spooled file is read
 * with pread(), which leaves its descriptor's offset alone. Returns 0, or -1
 * when reading fails. */
static int file_crc32(const vyxfile *f, unsigned long *crc)
{
    unsigned long c = 0xffffffffUL;
    char buf[65536];
    off_t at = 0;
    ssize_t n;

    if (f->fd < 0) {
        c = crc32_add(c, f->data, f->size);
    } else {
        while ((n = pread(f->fd, buf, sizeof buf, at)) > 0) {
            c = crc32_add(c, buf, (size_t)n);
            at += n;
        }
        if (n < 0)
            return -1;
    }
    *crc = c ^ 0xffffffffUL;
    return 0;
}

/* The uploaded file's name and type are the visitor's text: escaped. */
static void show_upload(const vyxfile *f)
{
    unsigned long crc;

    fputs("<p id=\"upload\">File <code>", stdout);
    vyx_htmlescape_utf8(f->filename, stdout);
    fputs("</code>, type <code>", stdout);
    vyx_htmlescape_utf8(f->type, stdout);
    if (file_crc32(f, &crc) == 0)
        printf("</code>, %lu bytes, CRC-32 %08lx.</p>\n",
               (unsigned long)f->size, crc);
    else
        printf("</code>, %lu bytes, unreadable.</p>\n", (unsigned long)f->size);
}

/* Set-Cookie is a header line, so it goes out before the Content-type. The
 * counter lives a day, is never shown to page script (HttpOnly) and is not
 * sent along with requests other sites make (SameSite=Lax). */
static void count_post(void)
{
    const char *seen = vyx_getcookie("demo_posts");
    long posts = seen ? strtol(seen, NULL, 10) : 0;
    char text[16];

    if (posts < 0 || posts > 1000000) /* the cookie is the visitor's text */
        posts = 0;
    snprintf(text, sizeof text, "%ld", posts + 1);
    vyx_set_cookie("demo_posts", text, 24 * 60 * 60, "/", NULL,
                   VYX_HTTPONLY | VYX_SAMESITE_LAX);
}

/* One request; the caller releases what it read. */
static void answer(void)
{
    int posted, checked = 0;
    const vyxfile *upload;

    /* A form another site posted: refused before anything of it is read. */
    if (!vyx_origin_ok(NULL)) {
        vyx_error_page(403, "This form can only be sent from this site's "
                            "own pages.");
        return;
    }

    vyx_def_multipart = 1; /* the upload form posts multipart/form-data */
    vyx_def_spool = 65536; /* larger files go to disk as they arrive */
    vyx_def_maxdata = 256 << 20;
    if (vyx_init() != 0) {
        /* Another method, another body type, an oversized body... */
        vyx_status_header("400 Bad Request");
        vyx_content_header("text/html; charset=utf-8");
        vyx_html_begin("vyx demo");
        fputs("<p>Bad request: ", stdout);
        vyx_htmlescape_utf8(vyx_strerror(), stdout);
        puts("</p>");
        vyx_html_end();
        return;
    }
    posted = strcmp(vyx_Env->request_method, "POST") == 0;
    if (posted)
        count_post();
    /* Browsers send form data in the page's character set: UTF-8 here. */
    vyx_content_header("text/html; charset=utf-8");
    vyx_html_begin("vyx demo");
    vyx_put_heading(1, "vyx demo");
    if (posted) {
        int i, ticked = 0;
        const char **picked = vyx_getvalues(&ticked, "topping");

        fputs("<p id=\"hello\">Hello, ", stdout);
        vyx_htmlencode_utf8(vyx_getvalue("name"), stdout); /* NULL: nothing */
        fputs("! Your toppings:", stdout);
        for (i = 0; i < ticked; i++) {
            fputs(i ? ", " : " ", stdout);
            vyx_htmlescape_utf8(picked[i], stdout);
        }
        puts(ticked > 0 ? ".</p>" : " none.</p>");
        free(picked); /* the array only: the texts belong to the library */
        if (vyx_checkform(checks, CHECKS) > 0) {
            checked = 1;
            puts("<p id=\"mistakes\">Some fields need another look: see "
                 "below.</p>");
        }
        upload = vyx_getfile("upload");
        if (upload)
            show_upload(upload);
        vyx_put_heading(2, "You sent");
        show_pairs(vyx_Formdata);
    }
    vyx_put_heading(2, "Cookies your browser sent");
    show_pairs(vyx_Cookies);
    show_form(checked);
    vyx_html_end();
}

int main(void)
{
    /* Once as CGI; as a FastCGI backend, once per request. */
    while (vyx_accept() >= 0) {
        answer();
        vyx_freeall();
    }
    return vyxerrno ? EXIT_FAILURE : EXIT_SUCCESS; /* a failed start */
}
