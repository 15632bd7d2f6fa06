/* signin: a site with a sign-in form, a private page and sign-out.
 *
 * A visitor signs in with a name and password from a users file, is
 * remembered by a session (vyx_session_start), sees a page no one else
 * sees, and signs out. What keeps it safe:
 * - Passwords are stored as crypt(3) hashes made with yescrypt (libxcrypt,
 *   the system's; no hash is written here) and checked only by hashing the
 *   password typed with the stored hash's own setting and comparing the two
 *   hashes with vyx_secret_equal(). An unknown name costs a hash too, so the
 *   time taken does not tell which names exist.
 * - The sign-in and sign-out forms are refused with 403 when posted from
 *   another site (vyx_origin_ok): no other page can sign a visitor in as
 *   someone else, or out.
 * - Signing in gives the session a new id (vyx_session_renew): an id learnt
 *   or planted before is worth nothing after.
 * - No password is built in: users are added with the program itself.
 *
 * Files, named by the environment or found beside the program (CGI servers
 * run it in its own folder):
 *   SIGNIN_USERS     the users file, "NAME:HASH" lines (default
 *                    ./signin.users); mode 0600, readable by the program only
 *   SIGNIN_SESSIONS  the session folder (default ./signin.sessions); it must
 *                    exist and no one but its owner may write to it:
 *                    mkdir -m 0700 signin.sessions
 *
 * Adding a user (the password is read from standard input, first line):
 *     printf '%s\n' "$password" | signin --add-user ada
 * Names are 1 to 32 letters, digits, '.', '_' or '-'.
 *
 * Pages, all at the program's own URL:
 *   GET                the sign-in form, or, signed in, who you are and the
 *                      sign-out button
 *   GET ?page=private  the private page; 403 unless signed in
 *   POST action=signin name=... password=...   signs in (303 to the private
 *                      page), or the form again with 403 and why
 *   POST action=signout                        ends the session (303 to the
 *                      form)
 *
 * The same binary runs as CGI and as a FastCGI backend (see vyx_accept()).
 * Build it beside the library with libxcrypt (Debian: libcrypt-dev):
 *     cc -I library -o signin examples/signin.c build/libvyx.a -lcrypt
 */
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "vyx.h"

#define NAME_MAX_LEN 32
#define PASSWORD_MAX_LEN 1024

static const char *users_path(void)
{
    const char *p = getenv("SIGNIN_USERS");
    return p && *p ? p : "signin.users";
}

static const char *sessions_path(void)
{
    const char *p = getenv("SIGNIN_SESSIONS");
    return p && *p ? p : "signin.sessions";
}

/* Names go into a file of "NAME:HASH" lines and onto pages: a plain
 * alphabet keeps both simple. */
static int name_ok(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > NAME_MAX_LEN)
        return 0;
    return strspn(name, "abcdefghijklmnopqrstuvwxyz"
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == n;
}

/* The stored hash of name, copied into hash (size bytes); 1 when found, 0
 * when not, -1 when the file cannot be read. */
static int find_user(FILE *f, const char *name, char *hash, size_t size)
{
    char line[512];
    size_t len = strlen(name);
    while (fgets(line, sizeof line, f)) {
        char *end = strchr(line, '\n');
        if (!end) { /* longer than any line this program writes: skip it */
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        *end = '\0';
        if (strncmp(line, name, len) == 0 && line[len] == ':' &&
            strlen(line + len + 1) < size) {
            strcpy(hash, line + len + 1);
            return 1;
        }
    }
    return ferror(f) ? -1 : 0;
}

/* crypt_r's work area is large (about 32 KiB): one for the process. */
static struct crypt_data crypt_area;

/* The hash of password with setting (a stored hash or a new salt), or NULL
 * when crypt refuses it; valid until the next call. */
static const char *hash_with(const char *password, const char *setting)
{
    const char *h;
    memset(&crypt_area, 0, sizeof crypt_area);
    h = crypt_r(password, setting, &crypt_area);
    /* A failure gives NULL or a text starting with '*' (never a hash). */
    return h && h[0] != '*' ? h : NULL;
}

/* ---- signin --add-user NAME ------------------------------------------- */

static int add_user(const char *name)
{
    char password[PASSWORD_MAX_LEN + 2], hash[256];
    const char *setting, *h;
    size_t n;
    int fd, found;
    FILE *f;

    if (!name_ok(name)) {
        fprintf(stderr, "signin: a name is 1 to %d letters, digits, '.', "
                        "'_' or '-'\n", NAME_MAX_LEN);
        return 2;
    }
    if (!fgets(password, sizeof password, stdin)) {
        fprintf(stderr, "signin: no password on standard input\n");
        return 2;
    }
    n = strcspn(password, "\r\n");
    if (password[n] == '\0' && n > PASSWORD_MAX_LEN) {
        fprintf(stderr, "signin: a password is at most %d bytes\n",
                PASSWORD_MAX_LEN);
        return 2;
    }
    password[n] = '\0';
    if (n == 0) {
        fprintf(stderr, "signin: the password is empty\n");
        return 2;
    }
    /* Cost 0: the library's recommended default for yescrypt. */
    setting = crypt_gensalt("$y$", 0, NULL, 0);
    h = setting ? hash_with(password, setting) : NULL;
    memset(password, 0, sizeof password);
    if (!h) {
        fprintf(stderr, "signin: cannot hash the password: %s\n",
                strerror(errno));
        return 1;
    }
    fd = open(users_path(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || !(f = fdopen(fd, "a+"))) {
        fprintf(stderr, "signin: cannot open %s: %s\n", users_path(),
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    /* Under the lock, so that two additions of one name cannot both pass. */
    found = find_user(f, name, hash, sizeof hash);
    if (found != 0) {
        fprintf(stderr, found > 0 ? "signin: %s is already a user\n"
                                  : "signin: cannot read the users of %s\n",
                found > 0 ? name : users_path());
        fclose(f);
        return 1;
    }
    if (fprintf(f, "%s:%s\n", name, h) < 0 || fclose(f) != 0) {
        fprintf(stderr, "signin: cannot write %s: %s\n", users_path(),
                strerror(errno));
        return 1;
    }
    return 0;
}

/* ---- the pages -------------------------------------------------------- */

/* The name of the visitor signed in, or NULL. */
static const char *signed_in(void)
{
    return vyx_session_get("user");
}

/* Headers every page of this site sends: nothing of it is kept by a cache
 * (a shared one would show one visitor's page to the next), sniffed, or
 * framed by another site. */
static void private_headers(void)
{
    vyx_header("Cache-Control", "no-store");
    vyx_header("X-Content-Type-Options", "nosniff");
    vyx_header("Content-Security-Policy",
               "default-src 'none'; form-action 'self'; frame-ancestors 'none'");
}

static void page_begin(const char *title)
{
    private_headers();
    vyx_content_header("text/html; charset=utf-8");
    vyx_html5_begin(title);
}

/* A form posting action to this program, with a submit button. */
static void form_begin(void)
{
    fputs("<form method=\"POST\" action=\"", stdout);
    vyx_htmlencode_utf8(vyx_getenv("SCRIPT_NAME"), stdout);
    puts("\">");
}

static vyxcheck checks[] = {
    {"name", VYX_TEXT, 1, 1, NAME_MAX_LEN, NULL, NULL, 0, 0, NULL},
    {"password", VYX_TEXT, 1, 1, PASSWORD_MAX_LEN, NULL, NULL, 0, 0, NULL},
};
#define CHECKS ((int)(sizeof checks / sizeof checks[0]))

/* The sign-in form, with why the last try failed (NULL: it is the first). */
static void signin_form(const char *why)
{
    if (why)
        vyx_status(403);
    page_begin("Sign in");
    puts("<h1>Sign in</h1>");
    if (why) {
        fputs("<p id=\"why\">", stdout);
        vyx_htmlencode_utf8(why, stdout);
        puts("</p>");
    }
    form_begin();
    puts("<input type=\"hidden\" name=\"action\" value=\"signin\">");
    puts("<p><label>Name <input name=\"name\" autocomplete=\"username\" "
         "required></label></p>");
    puts("<p><label>Password <input type=\"password\" name=\"password\" "
         "autocomplete=\"current-password\" required></label></p>");
    puts("<p><input type=\"submit\" value=\"Sign in\"></p></form>");
    vyx_html5_end();
}

static void home(const char *user)
{
    page_begin("Signed in");
    fputs("<h1>Signed in</h1>\n<p id=\"who\">You are ", stdout);
    vyx_htmlencode_utf8(user, stdout);
    fputs(".</p>\n<p><a id=\"private\" href=\"", stdout);
    vyx_htmlencode_utf8(vyx_getenv("SCRIPT_NAME"), stdout);
    puts("?page=private\">Your private page</a></p>");
    form_begin();
    puts("<input type=\"hidden\" name=\"action\" value=\"signout\">");
    puts("<input type=\"submit\" value=\"Sign out\"></form>");
    vyx_html5_end();
}

static void private_page(const char *user)
{
    if (!user) {
        vyx_error_page(403, "Sign in to see this page.");
        return;
    }
    page_begin("Private");
    fputs("<h1>Private</h1>\n<p id=\"secret\">Only ", stdout);
    vyx_htmlencode_utf8(user, stdout);
    puts(" sees this page.</p>");
    form_begin();
    puts("<input type=\"hidden\" name=\"action\" value=\"signout\">");
    puts("<input type=\"submit\" value=\"Sign out\"></form>");
    vyx_html5_end();
}

/* The answer to action=signin: the password checked through crypt only. */
static void sign_in(void)
{
    char stored[256];
    const char *name, *password, *h;
    int found = 0;
    FILE *f;

    if (vyx_checkform(checks, CHECKS) != 0) {
        signin_form("Type a name and a password.");
        return;
    }
    name = checks[0].value;
    password = checks[1].value;
    if (name_ok(name) && (f = fopen(users_path(), "re")) != NULL) {
        found = find_user(f, name, stored, sizeof stored) == 1;
        fclose(f);
    }
    if (!found) {
        /* The work of a real check, against a fresh salt no password
         * matches. */
        const char *setting = crypt_gensalt("$y$", 0, NULL, 0);
        if (setting)
            hash_with(password, setting);
        signin_form("Wrong name or password.");
        return;
    }
    h = hash_with(password, stored);
    if (!h || !vyx_secret_equal(h, stored)) {
        signin_form("Wrong name or password.");
        return;
    }
    /* A new id for the new privilege, then who holds it. */
    if (vyx_session_renew() != 0 || vyx_session_set("user", name) != 0) {
        fprintf(stderr, "signin: %s\n", vyx_errdetail());
        vyx_error_page(500, "The session could not be kept.");
        return;
    }
    {
        char where[1024];
        snprintf(where, sizeof where, "%s?page=private",
                 vyx_getenv("SCRIPT_NAME"));
        vyx_redirect(303, where);
    }
}

static void answer(void)
{
    const char *method = vyx_getenv("REQUEST_METHOD");
    const char *action, *page;

    /* Before anything is read of a posted form. */
    if (!vyx_origin_ok(NULL)) {
        vyx_error_page(403, "This form can only be sent from this site's "
                            "own pages.");
        return;
    }
    if (vyx_session_start(sessions_path()) != 0) {
        /* The detail names the folder: for the log, not the visitor. */
        fprintf(stderr, "signin: %s\n", vyx_errdetail());
        vyx_error_page(vyxsyserr == ETIMEDOUT ? 503 : 500,
                       "Your session cannot be read now; try again later.");
        return;
    }
    if (strcmp(method, "POST") == 0) {
        action = vyx_getvalue("action");
        if (action && strcmp(action, "signin") == 0) {
            sign_in();
        } else if (action && strcmp(action, "signout") == 0) {
            if (vyx_session_end() != 0) {
                /* The file is still there: say so rather than pretend. */
                fprintf(stderr, "signin: %s\n", vyx_errdetail());
                vyx_error_page(500, "You could not be signed out.");
                return;
            }
            vyx_redirect(303, vyx_getenv("SCRIPT_NAME"));
        } else {
            vyx_error_page(400, "Unknown action.");
        }
        return;
    }
    page = vyx_getvalue("page");
    if (page && strcmp(page, "private") == 0)
        private_page(signed_in());
    else if (signed_in())
        home(signed_in());
    else
        signin_form(NULL);
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--add-user") == 0)
        return add_user(argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: %s --add-user NAME   (password on standard "
                        "input)\n   or run by a web server as CGI or FastCGI\n",
                argv[0]);
        return 2;
    }
    while (vyx_accept() >= 0) {
        if (vyx_init() == 0)
            answer();
        else
            vyx_error_page(vyx_http_status(vyxerrno), vyx_strerror());
        vyx_freeall();
    }
    return vyxerrno != 0;
}
