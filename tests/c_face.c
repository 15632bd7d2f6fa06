/* Proves the C face: vyx.h compiles as strict C99 and a C program links
 * libvyx.a with cc alone. Each subsystem is called at least once, and its
 * results are checked. Usage: c_face FILE, where FILE receives standard
 * output. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyx.h"

/* Number of failed checks. A failure doesn't stop the run; main turns a count above 0 into exit
   status 1. */
static int failures;

/* Reports on standard error, because output() sends standard output to the file whose bytes it
   compares. */
static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

/* Has to run first: its first check expects that no earlier call has left a code in vyxerrno. The
   strings from vyx_mkpath, vyx_stradd and vyx_strdup belong to the caller and are released with
   free. */
static void errors_and_strings(void)
{
    char *s;
    check(strcmp(vyx_strerror(), "No error") == 0, "no error yet");
    s = vyx_mkpath("dir", "file", "txt");
    check(s && strcmp(s, "dir/file.txt") == 0, "mkpath");
    free(s);
    s = vyx_stradd("a", "b");
    check(s && strcmp(s, "ab") == 0, "stradd");
    free(s);
    s = vyx_strdup("x");
    check(s && strcmp(s, "x") == 0, "strdup");
    free(s);
    check(strcmp(vyxerrlist[15], "Form data byte limit exceeded") == 0,
          "message table");
    check(vyx_http_status(4) == 405 && vyx_http_status(0) == 200,
          "http status");
    /* A status without a known text, such as 299, gives an empty string and not NULL, so the
       result can go straight to strcmp. */
    check(strcmp(vyx_status_text(vyx_http_status(12)),
                 "Unsupported Media Type") == 0 &&
              strcmp(vyx_status_text(299), "") == 0,
          "status text");
}

/* Without Accept headers (none are set here) each picker gives the
 * program's first choice. */
static void negotiation(void)
{
    static const char *const types[] = {"text/html", "application/json", NULL};
    static const char *const languages[] = {"en", "de", NULL};
    /* Compares pointers, not text: the picker hands back the entry of the caller's own list, so
       there is nothing to free. */
    check(vyx_pick_type(types) == types[0], "pick_type");
    check(vyx_pick_language(languages) == languages[0], "pick_language");
    /* && finishes the call before vyxerrno is read, so the code belongs to this very call. The
       same form is used for the other refusals in this file. */
    check(vyx_pick_type(NULL) == NULL && vyxerrno == 14, "pick_type NULL");
}

static void lists(void)
{
    vyxlist *l = vyx_newlist();
    /* The list keeps these pointers and makes no copies, as the comparisons with a, b and c show.
       They are local arrays, so vyx_freedata must not free values inserted with a last argument of
       0. */
    char a[] = "1", b[] = "2", c[] = "3";
    void **values;
    int count = 0;
    check(l != NULL, "newlist");
    if (!l)
        return;
    /* The name "a" goes in twice on purpose: a duplicate adds a node and replaces nothing. */
    check(vyx_insertnode(l, "a", a, 0) == 0 &&
              vyx_insertnode(l, "b", b, 0) == 0 &&
              vyx_insertnode(l, "a", c, 0) == 0,
          "insertnode");
    check(vyx_fetchnode(l, "b") == l->cur && l->cur->value == b, "fetchnode");
    /* Gives the values of one name in the order of insertion, here a then c, with a NULL after the
       last. The caller frees the array but not the values in it. */
    values = vyx_getnodevalues(l, &count, "a");
    check(values && count == 2 && values[0] == a && values[1] == c &&
              !values[2],
          "getnodevalues");
    free(values);
    /* Empties the list but leaves the vyxlist itself, which is why l can still be read on the next
       line and needs its own free. */
    vyx_freedata(l);
    check(l->count == 0 && l->head == NULL, "freedata");
    free(l);
}

/* The writers print on standard output, which goes to the file at path for
 * the rest of the run and is read back from there. Plain C has no way to
 * take standard output back, so this runs last. */
static void output(const char *path)
{
    /* Follows the order of the calls below byte for byte, so moving, adding or removing a writer
       call means changing this text too. The refused calls have no part in it. */
    static const char expected[] =
        "Status: 200 OK\n"
        "Cache-Control: no-store\n"
        "ETag: \"c\"\n"
        "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\n"
        "Set-Cookie: c=face; path=/;\n"
        "Content-type: text/html\n\n"
        "<HTML>\n<HEAD>\n<TITLE>C face</TITLE>\n</HEAD>\n<BODY>\n"
        "<h2>works</h2>\n"
        "</BODY>\n</HTML>\n"
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>C &amp; face</title>\n</head>\n<body>\n"
        "</body>\n</html>\n"
        /* a second answer, whole: */
        "Status: 404 Not Found\n"
        "Content-type: text/html; charset=utf-8\n\n"
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>404 Not Found</title>\n</head>\n<body>\n"
        "<h1>404 Not Found</h1>\n<p>&lt;gone&gt;</p>\n</body>\n</html>\n";
    /* Leaves room beyond the expected text, so that output which is too long gives a larger n and
       fails instead of being cut to a matching length. */
    char got[sizeof expected + 16];
    size_t n;
    int same;

    /* "w+" empties the file and allows reading as well as writing, which the fread below needs on
       this same stream. */
    if (!path || !freopen(path, "w+", stdout)) {
        check(0, "standard output to a file (path as first argument)");
        return;
    }
    vyx_status_header("200 OK");
    check(vyx_header("Cache-Control", "no-store") == 0, "header");
    /* Refusals write nothing. */
    check(vyx_header("Bad Name", "x") == -1 && vyxerrno == 1, "header refused");
    check(vyx_status(99) == -1 && vyxerrno == 1, "status refused");
    /* The CR LF would end the header and make "X: y" a header line of its own, so the whole call
       is refused. */
    check(vyx_redirect(303, "/x\r\nX: y") == -1 && vyxerrno == 1,
          "redirect refused");
    check(vyx_error_page(200, NULL) == -1 && vyxerrno == 1,
          "error page refused");
    /* No GET here: the validators are written, no 304. */
    check(vyx_not_modified("\"c\"", 0) == 0, "not_modified");
    /* The arguments given as NULL or 0 add no attribute: the expected cookie line carries only the
       path. */
    check(vyx_put_cookie("c", "face", NULL, "/", NULL, 0) == 0, "put_cookie");
    /* Writes the blank line that ends the headers, so every header call of this first answer has
       to come before it. */
    vyx_html_header();
    vyx_html_begin("C face");
    vyx_put_heading(2, "works");
    vyx_html_end();
    vyx_html5_begin("C & face");
    vyx_html5_end();
    check(vyx_error_page(404, "<gone>") == 0, "error page");
    /* C allows reading after writing on one stream only with a flush or a reposition between them;
       rewind also goes back to the first byte. */
    fflush(stdout);
    rewind(stdout);
    n = fread(got, 1, sizeof got - 1, stdout);
    got[n] = '\0';
    /* The length is compared first, so memcmp looks only at bytes that were really read, and a
       short output can't pass as a matching beginning. */
    same = n == sizeof expected - 1 && memcmp(got, expected, n) == 0;
    check(same, "writers' output");
    if (!same)
        fprintf(stderr, "got:\n%s\nexpected:\n%s\n", got, expected);
}

static void response_and_dumps(void)
{
    /* An array and not a pointer to a literal, because vyx_htmlunescape rewrites the text in
       place: 60 and 62 are the codes of < and >. */
    char ref[] = "&#60;b&#62;";
    time_t zero = 0;
    /* The dumps are only run, not compared, so their text is thrown away. */
    FILE *sink = fopen("/dev/null", "w");
    vyxlist *l = vyx_newlist();

    check(transtab['<'] == 60 && transtab['\t'] == -1, "transtab");
    check(sink && vyx_htmlescape("<C> & \xe9", sink) == 0, "htmlescape");
    vyx_htmlunescape(ref);
    check(strcmp(ref, "<b>") == 0, "htmlunescape");
    check(strcmp(vyx_cookietime(&zero), "Thursday, 01-Jan-70 00:00:00 GMT") ==
              0,
          "cookietime");
    check(l && vyx_insertnode(l, "n", "v", 0) == 0, "list for the dumps");
    /* A missing sink or list has already been counted as a failure above; the dumps are then
       skipped. */
    if (sink && l) {
        vyx_dumpdata(l, sink);
        vyx_dumphstats(l, sink);
    }
    vyx_freedata(l);
    free(l);
    if (sink)
        fclose(sink);
}

/* Fails whenever it is called. request_intake registers it and takes it away again to show that
   neither step runs it. */
static void never_called(void)
{
    check(0, "the request step ran outside a FastCGI request");
}

static void request_intake(void)
{
    /* Parsing turns + into a blank and %21 into an exclamation mark, so b becomes "x y!". */
    char query[] = "a=1&b=x+y%21";
    char out[32];
    size_t n = 0;
    const char *b;
    vyxlist *l;
    FILE *f = tmpfile();
    /* A blank is written as %20, not as +, and & as %26, so the value can't be taken for two
       fields. */
    check(f && vyx_urlescape("a b&c", f) == 0, "urlescape");
    if (f) {
        rewind(f);
        n = fread(out, 1, sizeof out - 1, f);
        fclose(f);
    }
    /* If no temporary file could be opened, n is still 0 and out becomes an empty string, so the
       comparison fails cleanly instead of reading unset bytes. */
    out[n] = '\0';
    check(strcmp(out, "a%20b%26c") == 0, "urlescape output");
    l = vyx_newlist();
    check(l && vyx_parsecgibuf(l, query) == 0 && l->count == 2, "parsecgibuf");
    b = l ? (const char *)vyx_getnodevalue(l, "b") : NULL;
    check(b && strcmp(b, "x y!") == 0, "parsed value");
    vyx_freedata(l);
    free(l);
    /* An unset variable reads as an empty string, not NULL, so strcmp needs no guard. */
    check(strcmp(vyx_getenv("VYX_C_FACE_NEVER_SET"), "") == 0, "getenv");
    check(vyx_def_relaxed == 0 && vyx_def_multipart == 0, "opt-in settings");
    check(vyx_def_maxupload == 0, "no upload limit of its own");
    check(vyx_Files == NULL && vyx_getfile("f") == NULL && vyxerrno == 11,
          "no files before a multipart body was read");
    /* Registered and removed: as CGI the step never runs. */
    vyx_on_request(never_called);
    vyx_on_request(NULL);
    /* A code set by hand shows that the next call neither clears it nor puts in another. */
    vyxerrno = 11;
    vyx_drop_body(); /* no refused body: reads nothing, changes nothing */
    check(vyxerrno == 11, "drop_body with nothing to drop");
}

/* Every JSON writer call once, into a file read back whole. */
static void json_out(void)
{
    static const char expected[] =
        "{\"s\":\"\\u003cC\\u003e\",\"n\":\"a\\u0000b\",\"a\":"
        "[-3,0.1,true,null]}";
    char got[sizeof expected + 16];
    FILE *f = tmpfile();
    vyxjson *j = f ? vyx_json_open(f) : NULL;
    size_t n;

    check(j != NULL, "json_open");
    if (!j)
        return;
    /* The calls run from left to right and stop at the first failure. Values in the object take a
       name, those in the array take NULL. The length 3 carries "a\0b" past its zero byte, where a
       plain C string would end. */
    check(vyx_json_object(j, NULL) == 0 && vyx_json_string(j, "s", "<C>") == 0 &&
              vyx_json_stringn(j, "n", "a\0b", 3) == 0 &&
              vyx_json_array(j, "a") == 0 && vyx_json_int(j, NULL, -3) == 0 &&
              vyx_json_double(j, NULL, 0.1) == 0 &&
              vyx_json_bool(j, NULL, 1) == 0 && vyx_json_null(j, NULL) == 0 &&
              vyx_json_end(j) == 0,
          "json calls");
    /* The refused value leaves no trace in the expected text, but the writer remembers it:
       vyx_json_close returns -1 although the file holds complete JSON. */
    check(vyx_json_int(j, NULL, 1) == -1 && vyxerrno == 1, "json refusal");
    check(vyx_json_close(j) == -1, "json_close reports the refusal");
    /* Closing the writer leaves the file open, so f can still be read and is closed here. */
    rewind(f);
    n = fread(got, 1, sizeof got - 1, f);
    got[n] = '\0';
    check(n == sizeof expected - 1 && memcmp(got, expected, n) == 0,
          "json writer's output");
    fclose(f);
}

/* No request is set: the sign-in readers find no header, the origin guard
 * no browser, and the form is one the test makes itself. */
static void trusted_input(void)
{
    char query[] = "age=200&when=2024-02-29";
    /* Non-null at the start, so the check below proves that vyx_basic_auth clears both. They point
       to literals and must never be freed. */
    char *user = (char *)"x", *password = (char *)"x";
    static const char *const trusted[] = {"https://admin.example.org", NULL};
    vyxcheck c[2];
    /* Fields not set below have to start at zero, such as required for "age". */
    memset(c, 0, sizeof c);
    c[0].name = "age";
    c[0].kind = VYX_INT;
    c[0].max = 150;
    c[1].name = "when";
    c[1].kind = VYX_DATE;
    c[1].required = 1;
    /* Must come before vyx_Formdata is set: without a form the call fails with -1 and code 11,
       while a field that breaks its rule gives 1 and leaves vyxerrno alone. */
    check(vyx_checkform(c, 2) == -1 && vyxerrno == 11, "checkform without a form");
    vyx_Formdata = vyx_newlist();
    check(vyx_Formdata && vyx_parsecgibuf(vyx_Formdata, query) == 0, "a form");
    vyxerrno = 0;
    check(vyx_checkform(c, 2) == 1 && vyxerrno == 0, "checkform");
    /* An age of 200 is over the limit of 150, so only that field gets a reason. The date is
       counted in days from 1970-01-01: 19723 to the start of 2024, plus 31 for January and 28 more
       to 29 February, makes 19782. */
    check(c[0].why && strcmp(c[0].why, "must be at most 150") == 0 &&
              c[1].why == NULL && c[1].i == 19782,
          "checkform results");
    /* The list was handed to the library through vyx_Formdata, so it is released with this call
       and not by hand like the other lists. */
    vyx_freeformdata();
    check(vyx_basic_auth(&user, &password) == 0 && !user && !password,
          "basic_auth without a header");
    check(vyx_bearer_token() == NULL, "bearer_token without a header");
    check(vyx_secret_equal("s3cret", "s3cret") == 1 &&
              vyx_secret_equal("s3cre", "s3cret") == 0,
          "secret_equal");
    check(vyx_origin_ok(trusted) == 1, "origin_ok without a browser");
    check(vyx_auth_challenge("a\nb") == -1 && vyxerrno == 1,
          "auth_challenge refuses a control byte");
}

/* A session in the folder of the output file (the caller's own, 0700).
 * Its Set-Cookie lines go to that file after output() has read it. */
static void sessions(const char *path)
{
    char dir[4096];
    /* The last slash splits the folder from the file name: "/tmp/x/out" gives n = 6 and "/tmp/x".
       A bare name, a file directly under / and a folder too long for dir with its final zero are
       all turned down. */
    const char *slash = path ? strrchr(path, '/') : NULL;
    size_t n = slash ? (size_t)(slash - path) : 0;
    if (!slash || n == 0 || n >= sizeof dir) {
        check(0, "a folder for the session");
        return;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    check(vyx_def_session_days == 0 && vyx_def_session_idle == 0 &&
              vyx_def_session_max == 0,
          "session settings");
    check(vyx_session_start(dir) == 0, "session_start");
    check(vyx_Session != NULL && vyx_session_set("user", "ann") == 0,
          "session_set");
    check(vyx_session_get("user") &&
              strcmp(vyx_session_get("user"), "ann") == 0,
          "session_get");
    check(vyx_session_renew() == 0, "session_renew");
    /* Ending the session also resets vyx_Session to NULL, and the next vyx_session_start has to
       work from there. */
    check(vyx_session_end() == 0 && vyx_Session == NULL, "session_end");
    check(vyx_session_start(dir) == 0 && vyx_session_save() == 0,
          "session_save");
    /* Started with no vyx_session_end since the last start, only a save, and it must still
       succeed. */
    check(vyx_session_start(dir) == 0, "session started again");
    check(vyx_session_end() == 0, "session ended");
    vyx_freeall();
}

/* Outside FastCGI a failed answer changes nothing: what was written stays. */
static void failed_answer(void)
{
    vyx_answer_failed();
    /* Nothing here clears vyxerrno, so this relies on running before the steps that leave a code
       behind, such as the 14 from negotiation(). */
    check(vyxerrno == 0, "vyx_answer_failed outside FastCGI");
}

/* The order matters: the first two steps expect vyxerrno to be 0, and sessions() comes after
   output() so that its cookie lines stay out of the compared text. */
int main(int argc, char **argv)
{
    errors_and_strings();
    failed_answer();
    lists();
    request_intake();
    trusted_input();
    negotiation();
    response_and_dumps();
    json_out();
    /* Without an argument, output() and sessions() each count a failure, so the run ends with 1. */
    output(argc > 1 ? argv[1] : NULL);
    sessions(argc > 1 ? argv[1] : NULL);
    if (failures)
        return 1;
    fprintf(stderr, "c_face: all checks passed\n");
    return 0;
}
