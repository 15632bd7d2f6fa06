/*
 * vyx.h - the CGI support library.
 *
 * A web server starts a CGI program once per request, describes the request
 * in environment variables and hands a posted body on standard input. vyx
 * captures the request, decodes form data and cookies into name/value lists,
 * and writes the pieces of the response.
 *
 * Usual order:  vyx_init()  ->  vyx_getvalue() ...  ->  write the response
 *               with the vyx_*_header / vyx_html_* writers  ->  vyx_freeall().
 *               A refused request: vyx_error_page(vyx_http_status(vyxerrno),
 *               vyx_strerror()). A page that can be cached asks
 *               vyx_not_modified() before writing it.
 *
 * Errors: functions returning int give 0 on success and -1 on failure;
 * functions returning a pointer give NULL on failure. A failure stores its
 * code in vyxerrno first. Success never clears vyxerrno, so read a call's
 * result before looking at the code.
 *
 * "(not NULL)" after a parameter is a precondition, not an error case: a
 * NULL there is a programming error, and the call stops the process with a
 * message on standard error (abort()) instead of returning.
 *
 * Memory: names and values belong to the caller; lists own their nodes and
 * their hash table. Everything documented as "new memory" comes from malloc
 * and is released by the caller with free().
 *
 * The library is single-threaded: all state is global to the process.
 *
 * Building: an installed vyx is found by pkg-config (vyx.pc: `cc app.c
 * $(pkg-config --cflags --libs vyx)`) and by CMake (find_package(vyx), then
 * vyx::vyx for libvyx.a or vyx::vyx_shared for libvyx.so). Either library
 * needs only the C library; a C program links it with cc alone.
 */
#ifndef VYX_H
#define VYX_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- errors ------------------------------------------------------------ */

/* Code of the most recent failure, 0..15 (see vyxerrlist). Starts at 0 and is
 * never reset by the library. */
extern int vyxerrno;

/* The C library's errno saved when code 1 (system error) was set; 0 after any
 * other code. */
extern int vyxsyserr;

/* The message of each code:
 *   0 No error                        8 Bad hash control value
 *   1 System error                    9 Bad list data/structure
 *   2 Attempt to initialize twice    10 Invalid insertion directive
 *   3 No method specified            11 Data not initialized
 *   4 Bad method specified           12 Unknown content-type encoding
 *   5 Bad content-length             13 Maximum data count exceeded
 *   6 Read error on post data        14 Null value passed as argument
 *   7 No query string                15 Form data byte limit exceeded */
extern const char *const vyxerrlist[16];

/* Returns the message of vyxerrno: the system's text for vyxsyserr when the
 * code is 1, "(vyxerrno out of range!)" outside 0..15. The text is static;
 * do not free or change it. This function can't fail. */
const char *vyx_strerror(void);

/* Writes "s: message\n" to fw, with the message of vyx_strerror(). */
void vyx_perror(FILE *fw, const char *s);

/* One line of English on the last failure of reading the request
 * (vyx_initformdata() and what it reads) or of the JSON writer: what was
 * wrong and where, e.g. "part 2 has no name parameter", "the body ended
 * after 512 of 4096 bytes" or "a member of an object needs a key". "" when the code in vyxerrno came with no detail, or was reset
 * (by hand, or between FastCGI requests) or replaced by a later failure.
 * The text is static, valid until the next failure; control bytes of the
 * request show as '?'. It adds to the code and never changes it. This
 * function can't fail. */
const char *vyx_errdetail(void);

/* Returns the HTTP status that answers a request refused with code: 200 for
 * 0; 405 for 4 (method), 415 for 12 (body type), 413 for 13 and 15 (too many
 * pairs, too many bytes), 400 for 5, 6 and 7 (length, short body, no query);
 * 500 for the codes no request causes (1 system, 2, 3 no method: the
 * server's fault, 8 to 11, 14) and for a code outside 0..15. This function
 * can't fail. */
int vyx_http_status(int code);

/* ---- strings: each result is new memory, released with free() ---------- */

/* Returns s1 followed by s2; a NULL argument counts as empty. Both NULL:
 * returns NULL and sets no code. Out of memory: NULL, code 1. */
char *vyx_stradd(const char *s1, const char *s2);

/* Returns "p/f.x" (without "/" when p or f is NULL, without ".x" when x is
 * NULL). No separator is added or removed beyond that. p and f both NULL:
 * returns NULL and sets no code. Out of memory: NULL, code 1. */
char *vyx_mkpath(const char *p, const char *f, const char *x);

/* Returns a copy of s (not NULL). Out of memory: NULL and, unlike the
 * others, no code. */
char *vyx_strdup(const char *s);

/* ---- request environment ---------------------------------------------- */

/* The 26 CGI variables. After capture no field is NULL: an absent variable
 * points at one shared empty string. The texts belong to the process
 * environment; the record belongs to the library. */
typedef struct vyxenv {
    const char *auth_type, *content_length, *content_type, *document_root,
        *gateway_interface, *http_accept, *http_cookie, *http_pragma,
        *http_user_agent, *path_info, *path_translated, *query_string,
        *remote_addr, *remote_host, *remote_ident, *remote_port, *remote_user,
        *request_method, *request_uri, *script_filename, *script_name,
        *server_admin, *server_name, *server_port, *server_protocol,
        *server_software;
} vyxEnv;

/* The captured record; NULL before vyx_initenv() and after vyx_freeenv(). */
extern vyxEnv *vyx_Env;

/* Returns the value of environment variable name, or the shared empty string
 * when it is unset (or name is NULL). Never returns NULL. */
const char *vyx_getenv(const char *name);

/* Captures the 26 variables into a new vyx_Env, releasing any earlier one.
 * Later changes to the environment are not seen until the next capture.
 * Returns 0, or -1 with code 1 (vyx_Env is then NULL). */
int vyx_initenv(void);

/* Releases vyx_Env (never the texts) and sets it to NULL. Harmless when there
 * is no record. */
void vyx_freeenv(void);

/* Returns 1 when HTTP_ACCEPT contains "image", 0 when not, -1 with code 11
 * when nothing was captured. */
int vyx_accept_image(void);

/* ---- URL codec ---------------------------------------------------------- */

/* Writes s (not NULL) to fw with blank " # % & : ; < = > ? @ written as %xx
 * (lower-case hex); every other byte unchanged. Returns 0, or -1 when writing
 * an unchanged byte fails. */
int vyx_urlescape(const char *s, FILE *fw);

/* Turns every blank of s into '+' in place (the change stays), then writes s
 * with vyx_urlescape(). A NULL s writes nothing and returns 0. */
int vyx_urlencode(char *s, FILE *fw);

/* Decodes %XX escapes of s in place. Returns 0, or -1 when a malformed escape
 * or an escape decoding to '/' or to a zero byte was met; decoding runs to the
 * end either way. A decoded zero byte ends the text there. NULL: returns 0. */
int vyx_urlunescape(char *s);

/* Turns '+' into blanks, then decodes %XX escapes, in place. NULL: nothing. */
void vyx_urldecode(char *s);

/* Returns the byte that the two hex digits at what encode; 0 for NULL. */
char vyx_hex2char(const char *what);

/* Replaces every byte from (not the zero byte) of s by to, in place. A NULL s
 * does nothing. */
void vyx_charify(char *s, char from, char to);

/* ---- HTML codec --------------------------------------------------------- */

/* How vyx_htmlescape() writes each byte: -1 dropped, 0 unchanged, N written
 * as "&#N;". Control bytes but line feed and carriage return are dropped;
 * " & < > and 0xA0..0xFF become references. */
extern const short transtab[256];

/* Writes s (not NULL) to fw translated by transtab. Returns 0, or -1 when
 * writing an unchanged byte fails. */
int vyx_htmlescape(const char *s, FILE *fw);

/* As vyx_htmlescape(); a NULL s writes nothing and returns 0. */
int vyx_htmlencode(const char *s, FILE *fw);

/* For pages in UTF-8 (send "Content-type: text/html; charset=utf-8"): writes
 * s (not NULL) to fw with & < > " ' as &amp; &lt; &gt; &quot; &#39;, safe in
 * element content and in attributes quoted either way. Control bytes but
 * tab, line feed and carriage return are dropped, and so is 0x7F.
 * Well-formed UTF-8 is written unchanged; each maximal ill-formed
 * subsequence (overlong form, surrogate, beyond U+10FFFF, cut short, stray
 * continuation byte) becomes one U+FFFD, counted as browsers decode, so the
 * output is always well-formed UTF-8. Returns 0, or -1 as soon as any write
 * fails. Use vyx_htmlescape() for pages in ISO-8859-1 only. */
int vyx_htmlescape_utf8(const char *s, FILE *fw);

/* As vyx_htmlescape_utf8(); a NULL s writes nothing and returns 0. */
int vyx_htmlencode_utf8(const char *s, FILE *fw);

/* Decodes decimal references "&#N;" of s (not NULL) in place when N is 9, 10,
 * 32..126 or 160..255; anything else (other numbers, however many digits,
 * "&#x41;", named references) stays as text. The reference ends at the next
 * semicolon: "&#65x;" gives "A", and "&#65" with no semicolon after it stays.
 * Runs in time linear in the length of s. */
void vyx_htmlunescape(char *s);

/* As vyx_htmlunescape(); a NULL s does nothing. */
void vyx_htmldecode(char *s);

/* ---- hashed lists ------------------------------------------------------- */

/* A node holds one name/value pair. bucket and dupe belong to the hash index:
 * dupe links the further nodes of the same name. */
typedef struct hashedlistnode {
    struct hashedlistnode *next, *prev, *bucket, *dupe;
    const char *name; /* not owned by the list */
    void *value;      /* not owned by the list */
} vyxnode;

/* An ordered, doubly linked list with a cursor and a chained hash index that
 * it builds and grows by itself. A program may assign the fields marked
 * "setting" after creation; the operations keep all the others up to date:
 * read them, never write them. vyx_dumphstats() prints the index's. */
typedef struct hashedlist {
    vyxnode *head, *tail; /* first and last node; NULL in an empty list */
    /* The cursor: the node that the last insertion, lookup, walk step or
     * deletion left it on; NULL once a walk has run past either end. */
    vyxnode *cur;
    struct {
        /* Setting. -1: no automatic index unless the list is unique (a
         * table built with vyx_hashlist() is still used and kept up to
         * date); 0: automatic, 31 buckets, then 131, 313, 919, 3319, 6691
         * as collisions pile up; n > 0: exactly n buckets; below -1: every
         * insertion fails with code 8. */
        int h_control;
        /* Setting. 1: a repeated name replaces the pair; any other value:
         * repeated names stay, as duplicates. */
        int h_unique;
        /* Setting. Automatic indexing waits while the list holds this many
         * nodes or fewer. */
        int h_mincount;
        /* Distinct names in the index: its bucket entries. */
        int h_count;
        /* New names placed into a non-empty bucket since the index was last
         * built; automatic sizing grows the index once they exceed half its
         * buckets. */
        int h_collisions;
        /* New names placed into an empty bucket since the list was created
         * or last emptied. A rebuild does not reset it and deletion does not
         * lower it, so it may exceed h_size. */
        int h_used;
        /* Size steps taken: the position in 31, 131, ... 6691. It keeps
         * counting once the largest size is reached. */
        int h_resize;
        /* Buckets in the index; 0 when there is none. */
        int h_size;
        /* The h_size bucket heads, or NULL. */
        vyxnode **h_table;
    } hash;
    int count;    /* nodes in the list */
    int maxcount; /* setting: the most nodes insertion accepts; 0 no limit */
    /* Setting: where the pairs came from; 0 the program, 1 a POST body,
     * 2 a GET query. */
    int source;
} vyxlist;

/* Defaults read when a list is created or form data is read. A program may
 * change them before vyx_init(). */
extern int vyx_def_hcontrol; /* 0 */
extern int vyx_def_mincount; /* 11 */
extern int vyx_def_maxcount; /* 1000 */
extern int vyx_def_maxdata;  /* 1048576 bytes of request body; compared
                                unsigned, so a negative value allows
                                bodies up to 4294967295 bytes */
/* 0, the default: vyx_def_maxdata limits every body. Not 0: the byte limit
 * of a multipart/form-data body (an upload, see vyx_def_multipart) instead,
 * compared unsigned as vyx_def_maxdata is; vyx_def_maxdata then limits
 * urlencoded and relaxed raw bodies only. A site that takes 64 KiB of JSON
 * and 300 MiB uploads sets vyx_def_maxdata = 65536, vyx_def_maxupload =
 * 314572800 and vyx_def_spool. A longer body is code 15, its detail naming
 * the limit and this setting. */
extern int vyx_def_maxupload; /* 0 */

/* Return a new empty list, or NULL with code 1. vyx_newlist() keeps repeated
 * names, indexes itself from the 13th pair and holds at most
 * vyx_def_maxcount pairs; vyx_newhash() keeps names unique, indexes itself
 * from the 2nd pair and has no limit. Release with vyx_freedata(), then
 * free(). */
vyxlist *vyx_newlist(void);
vyxlist *vyx_newhash(void);

/* Inserts name (not copied) with value (may be NULL; not copied):
 * where 0 after the tail, 1 before the head, 2 before cur, 3 after cur (any
 * where is fine for an empty list). The new node becomes cur. In a unique
 * list a name already indexed gets the new value instead, and count and cur
 * stay. Returns 0, or -1 with code 11 (NULL list), 14 (NULL name),
 * 13 (list full), 10 (bad where, or where 2/3 with no cur), 8 (h_control
 * below -1) or 1 (out of memory). On error the pairs, count and cur are
 * unaltered; the index may not be: one that was already resized stays
 * resized, and when the new table could not be allocated the list is left
 * without index (lookups scan) until a later insertion builds one. */
int vyx_insertnode(vyxlist *cdata, const char *name, void *value, int where);

/* Move the cursor to the head / tail / next / previous node and return it.
 * Walking past either end leaves cur NULL; next and prev then keep returning
 * NULL until first or last is called. A NULL list returns NULL, no code.
 * A lookup by name (vyx_fetchnode and all built on it, vyx_getvalue and
 * vyx_getcookie included) moves the cursor too: finish a walk before looking
 * names up in the same list. */
vyxnode *vyx_firstnode(vyxlist *cdata);
vyxnode *vyx_lastnode(vyxlist *cdata);
vyxnode *vyx_nextnode(vyxlist *cdata);
vyxnode *vyx_prevnode(vyxlist *cdata);

/* Removes cur (never its name or value) and keeps the index up to date; cur
 * moves to the next node, or to the previous one when cur was the tail (NULL
 * once the list is empty). A loop that deletes while walking forward is safe
 * until it deletes the tail: cur then steps back. No cur: returns 0 and
 * removes nothing. NULL list: -1, code 14. */
int vyx_deletenode(vyxlist *cdata);

/* Releases every node and the index; the list keeps its settings and stays
 * usable. Names and values are not released. NULL: nothing. */
void vyx_freedata(vyxlist *cdata);

/* Rebuilds the index with hashsz buckets, or drops it when hashsz <= 0. The
 * pairs, count and cur never change; a repeated name already in the list is
 * kept as a duplicate, even in a unique list. Returns 0, or -1 with code 11
 * (NULL list) or 1 (out of memory: the list is then left without index, and
 * lookups scan it). */
int vyx_hashlist(vyxlist *cdata, int hashsz);

/* Returns the first node of name and makes it cur; its further nodes follow
 * through dupe. With an index (whatever h_control says) only the name's bucket
 * is searched and the chain reads: first placed, then the others newest
 * first. Without one the list is scanned and the chain is relinked in list
 * order. Absent: NULL, cur unchanged, no code. NULL list: code 11; NULL name:
 * code 14. */
vyxnode *vyx_fetchnode(vyxlist *cdata, const char *name);

/* Returns the value of the first node of name, or NULL (absent, or the codes
 * of vyx_fetchnode). */
void *vyx_getnodevalue(vyxlist *cdata, const char *name);

/* Returns new memory: the values of name in the order of vyx_fetchnode()'s
 * chain and a final NULL, with their number in *count (count may be NULL);
 * release with free(). Absent name or NULL name: NULL and *count 0. NULL
 * list: NULL, code 11, *count not written. Out of memory: NULL, code 1,
 * *count -1. */
void **vyx_getnodevalues(vyxlist *cdata, int *count, const char *name);

/* ---- request data ------------------------------------------------------- */

/* The form's pairs (NULL until vyx_initformdata() ran) and the cookies (NULL
 * until a cookie header was parsed). Their names and values point into
 * library buffers that live until the matching release. */
extern vyxlist *vyx_Formdata;
extern vyxlist *vyx_Cookies;

/* Split and decode form data ("a=1&b=x+y%21") / a cookie header
 * ("a=1; b=2") in place and append the pairs to cdata. Form data: '&'
 * separates pairs and every '+' of the text becomes a blank first. Cookies:
 * ';' separates pairs, blanks right after it are skipped, and '+' and %XX
 * are decoded per name and value. Both: a piece without '=' is skipped, the
 * first '=' splits name from value, %XX is decoded after splitting, and
 * nothing else is trimmed. query / cookies must be writable and outlive the
 * list's use. Returns 0, or -1 with code 14 (NULL argument) or the
 * insertion's code (13 past the list's maxcount); pairs already appended
 * stay. */
int vyx_parsecgibuf(vyxlist *cdata, char *query);
int vyx_parsecookiebuf(vyxlist *cdata, char *cookies);

/* Opt-in request shapes, read by vyx_initformdata(); both 0 by default, which
 * keeps the strict rules described there.
 * vyx_def_relaxed not 0: requests as browsers send them. HEAD is read like
 *   GET; the POST content type is matched without regard to letter case and
 *   may carry parameters after ';' ("...-urlencoded; charset=UTF-8"; the
 *   bytes are still decoded as bytes); a POST with CONTENT_LENGTH 0, empty
 *   or unset gives an empty form (source 1, stdin not read) whatever its
 *   type. That holds as CGI, where the server must send the length (RFC
 *   3875). Under FastCGI, where the body's end is marked, a body with
 *   CONTENT_LENGTH empty or unset (a chunked request the server passes on
 *   unbuffered, as nginx with fastcgi_request_buffering off does) is read
 *   to that end and then read as a body of that length would be: an empty
 *   one is an empty form, one past its limit (vyx_def_maxdata, or
 *   vyx_def_maxupload for an upload) code 15, an upload is held in memory
 *   even with vyx_def_spool. A length that is no number is still code 5. PUT, PATCH and
 *   DELETE (byte for byte) are read as POST is. A body of any type but
 *   urlencoded and multipart/form-data (JSON, XML, text, octet-stream, or
 *   no type at all) is read the same way (CONTENT_LENGTH bytes, at most
 *   vyx_def_maxdata; a short body is code 6) and kept as sent for
 *   vyx_body(); vyx_Formdata then holds the query string's pairs (source
 *   2). multipart/form-data without vyx_def_multipart stays code 12.
 * vyx_def_multipart not 0: a POST of type multipart/form-data (letter case
 *   free) with a boundary parameter of 1 to 70 characters is read into
 *   vyx_Formdata (fields) and vyx_Files (files); see vyx_Files. */
extern int vyx_def_relaxed;   /* 0 */
extern int vyx_def_multipart; /* 0 */

/* Spooling of multipart bodies (with vyx_def_multipart): 0, the default,
 * reads the body whole into memory, as described at vyx_Files. Above 0, the
 * body is read from stdin in pieces of 128 KiB and parsed as it arrives,
 * with the same results, and the data of each file larger than
 * vyx_def_spool bytes goes to a temporary file instead of memory
 * (vyxfile.fd). Memory then holds the fields and the smaller files, not the
 * body: a 1 GiB upload costs well under a megabyte more than a GET.
 * Temporary files are made in $TMPDIR, else /tmp, with no name (or, where
 * the file system cannot, a random name removed at once): nothing is left
 * on disk however the process ends. A file that cannot be made or written
 * (a full disk) gives code 1 with the system's error in vyxsyserr, and
 * leaves nothing. A body cut short keeps the parts that arrived whole, and
 * gives code 6. vyx_def_maxdata still caps the body. Below 0: code 1
 * (EINVAL) for a multipart body. Use it for uploads of any size; 65536 keeps
 * small files in memory and costs one temporary file per larger one. */
extern int vyx_def_spool; /* 0 */

/* One uploaded file. Every text, the data and the descriptor die with
 * vyx_freeformdata(). */
typedef struct vyxfile {
    const char *filename; /* the last path element as sent, whatever the
                             separator (after the last '/' or backslash, up
                             to a zero byte; "." and ".." become ""); "" for
                             a file input left empty. The visitor chose it:
                             it may hold any bytes, name a file of the
                             program ("index.cgi", ".htaccess") or repeat
                             another upload's name. Never save under it
                             without a name check of the program's own:
                             better, save under a name the program makes
                             and keep this one as text (escaped when shown) */
    const char *type;     /* the part's Content-Type as sent, blanks around
                             it trimmed, or "" */
    const char *data;     /* size bytes, any values, followed by a zero
                             byte; NULL for a spooled file (fd >= 0) */
    size_t size;
    int fd; /* -1: the data is in memory. Else the spooled
               file (see vyx_def_spool): a read-only
               descriptor at offset 0 of size bytes, owned by
               the library and closed by vyx_freeformdata();
               read it, never close it */
} vyxfile;

/* The files of a multipart body: name -> vyxfile (the value slot points at
 * the record), in body order, made like vyx_Formdata. NULL unless
 * vyx_initformdata() ran with vyx_def_multipart set; empty for a request
 * without files. Read it; never insert into it or delete from it.
 *
 * A multipart body is read like a urlencoded one (exactly CONTENT_LENGTH
 * bytes, at most vyx_def_maxdata), or spooled (vyx_def_spool). Each part
 * needs a header "Content-Disposition: form-data" with a name parameter;
 * header and parameter names are matched without regard to case, values are
 * tokens or quoted strings, lines end in CRLF or LF. A part without a filename
 * parameter is a field: its name and its data (as sent, not URL-decoded)
 * become a pair of vyx_Formdata; a zero byte in the data ends the value
 * there. A part with one, even empty, is a file.
 * Fields and files together hold at most vyx_def_maxcount parts. A preamble
 * before the first boundary, blanks after a boundary and an epilogue after
 * the closing one are ignored; a body of only the closing boundary is an
 * empty form. Codes: 12 (boundary missing, empty, over 70 characters or of
 * other characters than a boundary may hold), 6 (no boundary, a part without
 * that header or its name, a header or parameter given twice, header lines
 * that never end or are no header, no closing boundary), 13 (one part too
 * many); the parts read before a failure stay until vyx_freeformdata(),
 * a part whose delimiter line the body ends in included.
 * vyx_errdetail() says what was wrong and in which part. */
extern vyxlist *vyx_Files;

/* The first file of field name, or NULL (absent: no code; no vyx_Files:
 * code 11). */
const vyxfile *vyx_getfile(const char *name);

/* Stores the content of f (in memory or spooled) in a new file at path,
 * mode 0600, never replacing anything there: an existing file or link is
 * refused with EEXIST. A spooled file is linked under that name where the
 * system allows it (no byte copied; path on the same file system as the
 * spool folder); otherwise the content is copied into a new file in
 * path's folder (nameless where the file system allows it, else a hidden
 * ".vyx-" name) that takes the name path only once whole: a save killed
 * halfway (SIGKILL, the request time limit) leaves nothing under that
 * name, and a retry finds it free. f's descriptor offset is not moved.
 * Returns 0, or -1 with code 1 and the system's error in vyxsyserr,
 * leaving nothing at path; code 14 when f or path is NULL. */
int vyx_savefile(const vyxfile *f, const char *path);

/* New memory: every file of field name in body order and a final NULL, their
 * number in *count; release the array (not the records) with free(). As
 * vyx_getnodevalues(). */
const vyxfile **vyx_getfiles(int *count, const char *name);

/* The body of a relaxed request whose type is no form's (see
 * vyx_def_relaxed), kept as sent: *size bytes, any values (zero bytes
 * included), followed by a zero byte that *size does not count. Returns NULL
 * and *size 0 when the request had no such body: no body at all, a form or
 * an upload, a body refused or cut short, or after vyx_freeformdata(). A
 * body read whole stays even when reading the query string's pairs failed
 * after it. size may be NULL. The bytes belong to the library and die with
 * vyx_freeformdata(). This function can't fail and sets no code. */
const char *vyx_body(size_t *size);

/* vyx_initenv(), vyx_initformdata(), vyx_initcookies(), stopping at the first
 * failure. Returns 0, or -1 with the failing step's code and a
 * vyx_errdetail() that is never empty (a failure of the system names the
 * step). What the steps made stays, as each of them says: vyx_Env unless
 * its capture failed, and vyx_Formdata once it exists, even when reading
 * it failed. Call
 * vyx_freeall() before another vyx_init(), which would otherwise fail with
 * code 2. */
int vyx_init(void);

/* Reads the GET query string or the POST body into vyx_Formdata (source 2
 * or 1). By default (vyx_def_relaxed and vyx_def_multipart 0, see above)
 * the method must be exactly "GET" or "POST"; a POST must have the
 * content type exactly "application/x-www-form-urlencoded" (no parameters)
 * and a CONTENT_LENGTH from 1 to vyx_def_maxdata (vyx_def_maxupload for an
 * upload, when set). The body is read with one
 * fread of exactly that many bytes; whatever follows stays on stdin. Returns
 * 0, or -1 with code 2 (already read), 11 (no environment), 3 (no method),
 * 4 (method not GET or POST), 12 (other content type), 5 (no, zero or
 * non-numeric length), 15 (length above vyx_def_maxdata, negative, or beyond
 * 32 bits), 6 (short body), 1, or an insertion's code (13 past 1000 pairs).
 * Refused methods, lengths and types leave stdin unread (the program may
 * still read the body itself); see vyx_drop_body(). After a failure the
 * list stays until vyx_freeformdata(), so a second call gives code 2.
 * vyx_errdetail() says what to do about each refusal: the setting that
 * would read a refused type (vyx_def_relaxed, vyx_def_multipart) or method
 * (vyx_def_relaxed), the limit a length is over and the setting that sets
 * it (vyx_def_maxdata, vyx_def_maxupload), vyx_def_maxcount for too many
 * pairs. */
int vyx_initformdata(void);

/* Reads and drops the body vyx_initformdata() refused unread (codes 4, 12
 * and 15), for a CGI program that answers the refusal: a server that writes
 * the body into the program after starting it (fcgiwrap behind nginx)
 * otherwise fails that write once the program has ended, and answers 502
 * instead of the refusal. Reads at most the CONTENT_LENGTH bytes announced,
 * and only when that is a plain number up to 65536: a larger body stays
 * unread, as taking in a hostile client's megabytes costs more than the 502
 * it spares. Does nothing when there is no such body (none refused, already
 * dropped, or released by vyx_freeformdata()) and under FastCGI, where the
 * library skips an unread body itself. vyx_error_page() and vyx::serve()
 * call it before they answer; a program that answers a refusal some other
 * way calls it first, unless it reads the body itself. Leaves vyxerrno and
 * errno as they were; a body that ends early ends the reading. */
void vyx_drop_body(void);

/* Parses HTTP_COOKIE into a new vyx_Cookies, replacing earlier cookies. No
 * cookie header: returns 0 and changes nothing. Returns -1 with code 11 (no
 * environment; nothing changed), 1, 14 (the list could not be made), or an
 * insertion's code. Past code 11 the earlier cookies are already released:
 * vyx_Cookies is then NULL, empty, or holds the pairs read before the
 * failure, until vyx_freecookies(). */
int vyx_initcookies(void);

/* The first value of a form field / cookie, or NULL. Without the list: NULL,
 * code 11. */
const char *vyx_getvalue(const char *name);
const char *vyx_getcookie(const char *name);

/* New memory: all values of a form field / cookie and a final NULL, their
 * number in *count; release the array (not the values) with free(). As
 * vyx_getnodevalues(). */
const char **vyx_getvalues(int *count, const char *name);
const char **vyx_getcookies(int *count, const char *name);

/* Release the form data, the cookies, or everything (environment included).
 * Pointers from the readers die with their list. Harmless when already
 * released. */
void vyx_freeformdata(void);
void vyx_freecookies(void);
void vyx_freeall(void);

/* ---- trusted input: checked fields, sign-in headers, origin guard -------- */

/* What a field of vyx_checkform() must hold. */
enum vyxkind {
    VYX_TEXT,   /* UTF-8 text: no C0 control but tab, CR and LF, no DEL, no C1
                   control; min/max bound its length in code points */
    VYX_INT,    /* optional '-', decimal digits (leading zeros allowed), no
                   blanks, within long long; min/max bound the value; -> i */
    VYX_NUMBER, /* a finite number as input type=number writes it: optional
                   '-', digits with an optional ".digits" (or ".digits"
                   alone), an optional exponent (e or E, optional sign,
                   digits); no '+' in front, hex, blanks, inf or nan;
                   min/max bound the value; -> d */
    VYX_BOOL,   /* 1/0, on/off, true/false, yes/no in any case; a missing
                   optional checkbox reads as 0; -> i as 0 or 1 */
    VYX_CHOICE, /* exactly one of choices, whole ("a|b|c"), case counts */
    VYX_EMAIL,  /* an address input type=email accepts: one or more of
                   letters, digits and .!#$%&'*+/=?^_`{|}~- then one '@',
                   then dot-separated labels of 1 to 63 letters, digits
                   and inner hyphens ("a@b" included) */
    VYX_DATE    /* YYYY-MM-DD, four-digit year from 0001, a day of the
                   Gregorian calendar (leap years by the full rule); -> i as
                   days since 1970-01-01 */
};

/* One field's check: the program fills the first five members, and
 * vyx_checkform() the last four. */
typedef struct vyxcheck {
    const char *name;    /* the field */
    int kind;            /* a vyxkind */
    int required;        /* 1: a missing or empty field fails */
    double min, max;     /* INT, NUMBER: bounds of the value; TEXT: bounds of
                            its length in characters; both 0: none, else
                            both apply (inclusive). Other kinds ignore them */
    const char *choices; /* CHOICE: the allowed values, separated by '|' */
    /* set by vyx_checkform(): */
    const char *value; /* the field as sent, NULL when missing */
    long long i;       /* INT; BOOL as 0 or 1; DATE as days since 1970-01-01 */
    double d;          /* NUMBER */
    const char *why;   /* NULL when it passed, else one line of English for
                          the visitor, e.g. "must be at most 150" */
} vyxcheck;

/* Checks the first value of each field named in checks[0..count) against
 * its kind, its bounds and whether it is required, and sets value, i, d and
 * why of every check (i and d are 0 where the kind sets neither, and after
 * a failure). A field that is not required and is missing or empty passes,
 * with value NULL or "". Returns how many checks failed (0: all passed),
 * after checking every one, so that a page can show each why next to its
 * field. why and value belong to the library and live until
 * vyx_freeformdata(); escape value before showing it (vyx_htmlencode_utf8).
 * A check with a kind outside VYX_TEXT..VYX_DATE fails with why "cannot be
 * checked"; a NULL name reads as a missing field; a NULL choices allows
 * nothing. A failed field is the visitor's mistake, not the request's: it
 * never changes vyxerrno. Returns -1 and changes no check with code 14 when
 * checks is NULL, code 11 when no form was read (vyx_Formdata is NULL). */
int vyx_checkform(vyxcheck *checks, int count);

/* Sign-in headers. They are read from HTTP_AUTHORIZATION, which a web server
 * passes only when told to (see deploy.md: Apache needs CGIPassAuth On).
 * The scheme is matched in any case, as every auth scheme is.
 *
 * vyx_basic_auth: when the request has "Authorization: Basic <base64>"
 * (RFC 7617; padded base64 of the standard alphabet) decoding to
 * "user:password" with a user of no control byte (the first ':' ends it) and
 * a password of no zero byte, sets *user and *password to new strings
 * (release both with free()) and returns 1. Otherwise sets both to NULL and
 * returns 0: no header, another scheme, malformed base64 (never a partial
 * string), no ':'. Out of memory: 0 with code 1; a NULL argument: 0 with
 * code 14 (the other one is still set to NULL). A password checked against a
 * stored one goes through crypt(3)'s hash or vyx_secret_equal(), never
 * strcmp; neither is ever logged. */
int vyx_basic_auth(char **user, char **password);

/* The token68 of "Authorization: Bearer <token>" (RFC 6750: letters, digits
 * and -._~+/ followed by any '='), or NULL for no header, another scheme or
 * anything after the token. Points into the environment: valid until the
 * request ends; do not free it. Sets no code. */
const char *vyx_bearer_token(void);

/* 1 when given equals secret byte for byte, 0 otherwise (a NULL for either
 * is 0). Takes time that depends on secret's length only, never on where the
 * texts differ or on given's length, so a visitor cannot guess the secret
 * byte by byte from the answer's timing. This function can't fail. */
int vyx_secret_equal(const char *given, const char *secret);

/* Answers that the request needs Basic sign-in: writes
 *     WWW-Authenticate: Basic realm="realm", charset="UTF-8"
 * (each '"' and '\' of realm escaped with '\'), then the whole answer of
 * vyx_error_page(401, ...): "Status: 401 Unauthorized", the Content-type
 * line and a short page. Header lines of the program's own (a cookie) go
 * before it. Returns 0; -1 with nothing written, code 14 when realm is NULL,
 * code 1 (EINVAL) when it holds a control byte (CR or LF would end the
 * header line). */
int vyx_auth_challenge(const char *realm);

/* A guard against forms posted from other sites (cross-site request
 * forgery), by the headers browsers send with every request (Fetch
 * Metadata), with no token in the page. Returns 1 for GET, HEAD and OPTIONS
 * (byte for byte), which must change nothing. For any other method, 1 when
 * Sec-Fetch-Site is "same-origin" or "none" (typed by the user), 0 when it
 * holds anything else ("cross-site", "same-site": another site of the same
 * registrable domain, which may be hostile). Without Sec-Fetch-Site (browsers
 * before 2023): 1 when there is no Origin header either (no browser sent
 * the request), or when Origin's host and port equal HTTP_HOST's, 0
 * otherwise ("Origin: null" included). In every 0 case, an Origin equal byte
 * for byte to one of trusted (a NULL-ended list such as {
 * "https://admin.example.org", NULL }, or NULL for none) gives 1. When it
 * returns 0, answer 403 (vyx_error_page(403, ...)) and read nothing from
 * the form. Reads REQUEST_METHOD, HTTP_SEC_FETCH_SITE, HTTP_ORIGIN and
 * HTTP_HOST of the environment; sets no code and can't fail.
 * This is the algorithm of Go 1.25's CrossOriginProtection, with two
 * differences: hosts are compared without regard to case and with the
 * default port (80 for http, 443 for https) written or not, as a server or
 * proxy may rewrite the Host header that way; and the trusted origins are
 * passed at each call instead of kept in an object, as a CGI program lives
 * for one request. Like Go's, the Origin fallback cannot see http versus
 * https (HTTP_HOST holds no scheme); HSTS closes that gap. */
int vyx_origin_ok(const char *const *trusted);

/* ---- one process, many requests (FastCGI) -------------------------------- */

/* Waits for the next request and puts it in place; returns 0, or -1 when
 * there is none to come. The same loop runs as CGI and as FastCGI:
 *
 *     while (vyx_accept() >= 0) {
 *         if (vyx_init() == 0) { ... answer ... } else { ... 400 ... }
 *         vyx_freeall();
 *     }
 *     return vyxerrno != 0;   (non-zero: the service could not start)
 *
 * The -1 that ends the loop leaves vyxerrno 0 after the last request, or 1
 * when the process has nothing to serve because of a failure: the check
 * after the loop makes a service manager see a failed start.
 *
 * As CGI (standard input is not a listening socket, VYX_LISTEN is unset and
 * no socket was handed over) it returns 0 once, changing nothing, then -1
 * with vyxerrno and vyxsyserr 0.
 *
 * As a FastCGI responder it serves the listening socket a service manager
 * handed over (LISTEN_PID naming this process and LISTEN_FDS: descriptor
 * 3; both variables are then removed), or the one on standard input (as a
 * web server or spawn-fcgi passes it), or the socket it opens from
 * VYX_LISTEN=unix:/path (a stale socket file left there, one that refuses
 * connections, is replaced; a socket something still answers on, as a
 * running copy of the program, and any other file are refused) or VYX_LISTEN=tcp:host:port (bound exactly where told;
 * the port 1-65535 in digits, the host a name that resolves or an
 * address).
 * The protocol has no authentication: keep the socket out of reach of
 * anyone but the web server (a unix socket, or TCP on a private network
 * only). For each request:
 *   - getenv() sees the request's parameters, then the process's own
 *     variables (PATH, TZ, ...) as they were at the first call; the 26 CGI
 *     names, HTTPS, REDIRECT_STATUS and HTTP_* of the process's own
 *     environment are left out, and whatever the previous request did to
 *     the environment is gone. HTTP_PROXY is never set: it could only be a
 *     visitor's "Proxy:" header, which HTTP clients would take as the
 *     proxy for the program's own requests.
 *   - stdin reads the request body and stdout writes the response: both are
 *     replaced by streams over the connection (the FILE pointers change, so
 *     write with stdio, not write(1, ...)). fflush(stdout) sends at once.
 *     stderr stays the process's own (the spawner's log or the journal).
 *   - Before it, the previous request is finished (stdout flushed, the
 *     answer ended) and the library is reset to how the program had it at
 *     the first call: vyx_freeall(), vyxerrno and vyxsyserr 0, every vyx_def_
 *     setting back. A visitor never sees the previous visitor's form,
 *     cookies or error, even when the program forgot vyx_freeall().
 *   - exit() finishes the request in progress before the process ends.
 *     A child the program forks cannot read the body or write the answer
 *     (reads fail, writes are dropped), and its exit() leaves the parent's
 *     request alone.
 *   - A server or client that goes away makes reads and writes fail with an
 *     error (the body reads short: code 6); it never kills the process.
 * Only the body the program reads is read; the rest is skipped. One request
 * at a time: a server that multiplexes gets "cannot multiplex", other roles
 * than responder are refused, an abort ends the request (reads and writes
 * fail from then on), kept connections are kept: the server closes them.
 * An idle one stays open while the process serves other connections (64
 * idle ones at most; past that the longest idle is closed), and its next
 * request is served in turn with theirs.
 *
 * Limits: 65536 bytes of parameters per request (more closes the
 * connection); a peer that stalls for 30 s (VYX_TIMEOUT_MS, in
 * milliseconds) while a record, the body or the answer is in flight, or
 * while a kept connection idles, loses its connection. A malformed record
 * stream costs that connection only: the next one is served.
 *
 * Workers: VYX_WORKERS=N (1..256) forks N processes that serve the one
 * socket; the first process only keeps them running (a worker that dies is
 * replaced) and never returns; 1 is one worker under a keeper. Unset, the
 * process serves alone. SIGTERM lets each request in progress finish (and
 * a connection accepted just before it is still answered when its request
 * has arrived; one that has sent nothing, and idle kept ones, close at
 * once), then vyx_accept() returns -1; a handler the program installed before the
 * first call still runs, an ignored SIGTERM stays ignored. The keeper
 * passes it on to the workers and exits when they are done.
 *
 * Reload: SIGHUP to the keeper starts the program's file as it is on disk
 * now (the path it was started by, its arguments and first environment)
 * in the keeper's place, same pid, handing it the listening socket as
 * descriptor 3 with LISTEN_FDS and LISTEN_PID; the old workers finish the
 * request in progress and end (one with idle kept connections takes no new
 * connection but answers on those while requests keep coming on them,
 * each idle 1 s at most, 5 s in all), the new program starts its
 * own. Connections wait in the socket's queue meanwhile: none fails.
 * Before the old workers are told, the keeper runs the new file once up to
 * its first vyx_accept(), where that trial run ends (what the program does
 * before vyx_accept() runs twice): a program that dies or exits before it
 * leaves the old workers serving, in one line on stderr ("vyx: reload:
 * PATH ended before its first vyx_accept(), exit status 1; the workers go
 * on"); one that takes longer than VYX_TIMEOUT_MS is ended the same way.
 * A SIGHUP while the new program starts is held (blocked) until it is
 * ready, then acted on. The keeper reloads whatever SIGHUP handling the
 * program set; the workers keep the program's. A process serving alone reloads the same way
 * between requests, unless the program handles or ignores SIGHUP itself.
 * A file that cannot run or start is said in one line on stderr ("vyx:
 * reload: ...") and the service goes on with the program as it was. The
 * program's descriptors above 3 are not passed on; the status figures
 * start afresh.
 *
 * Recycling and time limits (each implies a keeper, one worker when
 * VYX_WORKERS is unset): VYX_MAX_REQUESTS=N (1..1000000000) ends a worker's
 * loop after N requests and the keeper starts a fresh one at once (a worker
 * that dies young is replaced after a pause, so that a crash at start
 * cannot become a fork storm); VYX_REQUEST_TIMEOUT_MS=N (1..86400000): a
 * worker whose request runs longer is ended and replaced, and one line on
 * stderr gives the request's method, URI (escaped as in the slow log
 * below) and how long it ran. Its visitor
 * gets "504 Gateway Timeout" (a short page) when no answer had begun (none
 * of it went out and no head was ended), else the answer is cut as by
 * vyx_answer_failed(). The keeper tells the worker
 * with SIGRTMAX (reserved in such a pool) and kills it half a second later
 * if it has not ended. Each worker leads its own process group: what its
 * request forked ends with it. A child the program forks (in any mode
 * with a socket) holds none of the process's sockets: the listening
 * socket and the connections are closed in it (a fork handler; a child
 * started by posix_spawn() or system() loses them on exec), so a restart
 * binds while such a child lives and a visitor never waits for it.
 *
 * Slow log: VYX_SLOW_MS=N (1..86400000): a request that has run N ms is
 * named in one line, followed by the call stack of the thread serving it,
 * one frame a line indented by four spaces, and goes on (one entry per
 * request at most, written in one write, so entries of several workers do
 * not mix):
 *   vyx slow: 1234 ms GET /path?q=1 pid 4711
 *       /srv/app(slow_handler+0x2c)[0x55d0c2a1b2c4]
 * (the time so far, the method, REQUEST_URI, or SCRIPT_NAME, PATH_INFO and
 * ?QUERY_STRING from a server that sends none, and the process). Method
 * and URI are what the visitor sent: control bytes, spaces and backslashes
 * in them are written as \xHH and the URI is cut after 1024 bytes (then
 * "..."), which guards against a visitor starting a line of the log or
 * adding a field to it. The thread serving the request takes its own stack
 * (backtrace()) when its own timer (a POSIX timer, signal SIGRTMAX-1,
 * reserved then) interrupts it: no ptrace, so it works in containers that
 * forbid it. Functions are named from the dynamic symbol table: link the
 * program with -rdynamic to see its own names (else file offsets, for
 * addr2line). Like any signal, the timer's makes a wait with a time limit
 * of its own (nanosleep, poll, select) return early with EINTR; reads and
 * writes go on (SA_RESTART). The lines go to stderr, or are appended to
 * the file VYX_SLOW_LOG=FILE (opened at the first call, created with mode
 * 0640, opened afresh by a reload, so after a rotation). A file that
 * cannot be opened, or VYX_SLOW_LOG without VYX_SLOW_MS, is a wrong
 * setting. Each worker, or the process serving alone, makes its timer at
 * its first request, for the thread that serves it; when that fails, one
 * line on the log says so and that process logs nothing. Without
 * VYX_SLOW_MS there is no timer and no system call more per request.
 *
 * Status: VYX_STATUS=/path (starting with '/'): a request whose whole path,
 * SCRIPT_NAME followed by PATH_INFO, is exactly that path is answered by
 * the library and never reaches the program (/path/x, /path/ and the like
 * do: a server that splits them after /path must not hand out the
 * figures past the location that keeps them private):
 * JSON {"start_time", "accepted", "active", "idle", "max_active",
 * "replaced", "timed_out"} (Unix seconds; requests accepted, this one
 * included; requests being served now, this one included, and workers
 * idle; most requests served at once; workers
 * replaced; requests ended by the time limit), or the OpenMetrics text with
 * ?openmetrics. Keep the path private in the server's configuration.
 *
 * Access log: VYX_ACCESS_LOG=/path/file (starting with '/'), or - for
 * standard error, appends one line per request (the status path's
 * included) in JSON Lines, written once the request's end has gone to the
 * server, so the answer never waits for it:
 * {"time", "remote", "method", "uri", "status", "bytes", "duration_us",
 * "cpu_us", "rss_kib", "pid"}: when the request began (RFC 3339, UTC,
 * milliseconds), REMOTE_ADDR, REQUEST_METHOD, REQUEST_URI (null when the
 * server sent none); the status of the program's "Status:" head line (any
 * case, the first one; written by hand or by vyx_status_header() and the
 * like), else 200; the body's bytes sent after the head; microseconds from
 * the request's parameters to its end; the process's CPU time (user and
 * system) since its previous line, reading the request included; the
 * process's peak resident memory in KiB (getrusage); its pid. A request a
 * worker did not finish (VYX_REQUEST_TIMEOUT_MS, a crash) has no line.
 * Guards against log injection: every text is escaped as JSON (quotes,
 * backslash, control bytes, < > &, U+2028/9; a byte that is no UTF-8
 * becomes U+FFFD), so no request can end a line or forge one. A line is
 * at most PIPE_BUF (4096) bytes and goes out in one write() on a file
 * opened with O_APPEND (mode 0640 less the umask), so the lines of
 * several workers never mix, on a pipe too: a longer URI is cut at a
 * whole character or escape and the line gets "uri_cut": true (the method
 * and remote address are cut likewise, at 48 and 96 bytes escaped). A
 * file that cannot be opened at the first call is a wrong setting (below).
 * SIGUSR1 opens the path afresh, for log rotation: the keeper passes it
 * on and each process opens the file again before its next line (one that
 * cannot be opened keeps the old file, said in one line on stderr). A
 * line that cannot be written (a full disk) is lost and said in one line
 * on stderr, once until a line is written again or the file is opened
 * afresh. With VYX_ACCESS_LOG set the library takes SIGUSR1 in the processes that
 * serve; unset, SIGUSR1 stays as the program has it.
 *
 * Socket access: VYX_SOCKET_MODE (octal, 0..0777, e.g. 0660),
 * VYX_SOCKET_OWNER and VYX_SOCKET_GROUP (a name or a number) give the unix
 * socket VYX_LISTEN makes that mode, owner and group before it takes
 * connections (changing the owner needs root); unset, it is the process's
 * own, with the mode its umask leaves. With a TCP address they are a wrong
 * setting; a socket handed over (LISTEN_FDS, a reload) or on stdin is left
 * as it is.
 *
 * Settings, read and checked at the first call when there is a socket to
 * serve: VYX_LISTEN as above, VYX_WORKERS 1..256, VYX_TIMEOUT_MS
 * 1..86400000, VYX_MAX_REQUESTS, VYX_REQUEST_TIMEOUT_MS, VYX_SLOW_MS,
 * VYX_SLOW_LOG, VYX_STATUS, VYX_ACCESS_LOG and the socket's access as
 * above, numbers in digits only (empty counts as unset). A wrong one, or
 * a socket that cannot be opened, prints one line on stderr ("vyx: NAME=
 * VALUE: what is wrong") and vyx_accept() returns -1 with code 1 and the
 * system error that caused it in vyxsyserr (ENOENT for a missing folder,
 * EADDRINUSE, EADDRNOTAVAIL, EEXIST for a file in the socket's place,
 * ENAMETOOLONG, EBADF for a handed-over descriptor that is not open, EINVAL
 * for a value that is wrong in itself), serving nothing. Also -1 with code 1
 * when accept() fails for good. A socket handed over with LISTEN_FDS whose
 * descriptors are not open is such a failure; LISTEN_FDS with a LISTEN_PID
 * of another process is ignored, in one line on stderr.
 * At the first call, in both modes, one line on stderr also names each
 * environment variable starting with VYX_ that is no setting (and the
 * setting it is close to, when one is), and, run as CGI,
 * each setting above other than VYX_LISTEN, as it does nothing there; the
 * program goes on. */
int vyx_accept(void);

/* Ends the answer in progress as failed, for a program that meets an error
 * after the answer's head has gone out, when no whole answer can follow.
 * Under FastCGI a record header the server cannot read follows what went
 * out, the connection closes without the request's end record, and
 * whatever is still buffered is dropped, so that the server reports an
 * upstream error instead of passing the cut answer on as whole (a plain
 * close is not enough: nginx 1.22 then ends the answer as if whole).
 * nginx logs "upstream sent unsupported FastCGI protocol version: 0" and
 * closes the visitor's connection without finishing the answer, which a
 * client such as curl reports as an error (exit 18, 52 or 56). Later
 * writes of the request are dropped; vyx_accept() goes on with the next
 * request. Under CGI it does nothing: the server takes the end of the
 * program's output as the end of the answer. vyx::serve calls it when a
 * handler throws after the head went out; the time limit
 * (VYX_REQUEST_TIMEOUT_MS) ends an answer that has begun the same way. */
void vyx_answer_failed(void);

/* For the C++ face: vyx.hpp registers here, before main, the step that
 * points std::cout and std::cin at each request's stdout and stdin and
 * clears their state (a visitor who left mid-answer leaves std::cout bad,
 * a body read to its end leaves std::cin at end of file). fn runs at the
 * start of every FastCGI request, once stdin and stdout are the request's,
 * before vyx_accept() returns; as CGI it never runs. One step is kept: a
 * later call replaces it, NULL removes it. A C program has no use for it. */
void vyx_on_request(void (*fn)(void));

/* ---- sessions: a visitor remembered across requests --------------------- */

/* A session is a set of name/value pairs kept between one visitor's
 * requests, in one file per session under a folder the program names, and
 * found again through a cookie holding the session's id. Usual order:
 *
 *     vyx_init();  vyx_session_start("/var/lib/app/sessions");
 *     ... vyx_session_get() / vyx_session_set() ...
 *     vyx_session_renew() at sign-in; vyx_session_end() at sign-out
 *     ... the Content-type line and the page ...  vyx_freeall();
 *
 * What it guards against:
 * - Chosen ids: an id is 32 bytes of the kernel's random source (getrandom)
 *   as 43 base64url characters. A cookie's id is used only when it has
 *   exactly that form and its file exists and has not expired; anything
 *   else begins a new session with a new id. No cookie value ever reaches
 *   a path otherwise, so "../", NUL or "%2e%2e" lead nowhere.
 * - Fixation: an id learnt or planted before sign-in is worthless after
 *   vyx_session_renew(), which the program calls at sign-in and at any
 *   change of privilege.
 * - Lost updates: the session's file is locked (flock) from
 *   vyx_session_start() to vyx_session_save() or vyx_freeall(), so two
 *   requests of one session run one after the other. Save releases the
 *   lock early where a page has slow work after its last change.
 * - Half-written data: a save writes a temporary file and renames it over
 *   the old one: a crash leaves the old data or the new. A lock dies with
 *   its process.
 * - Theft through pages and other sites: the cookie is HttpOnly,
 *   SameSite=Lax and Path=/; over HTTPS (HTTPS=on) it is Secure and named
 *   __Host-vyxsid (no neighbour domain can set it), otherwise vyxsid.
 * - Others on the host: files are mode 0600, and a folder that group or
 *   others can write to is refused (checked at every start).
 * An absolute dir is opened once per process and its descriptor kept across
 * requests (close-on-exec: no program the process runs gets it). Each start
 * checks that the descriptor is still that folder, still there, and its
 * mode; a descriptor the program closed, or a folder removed and made
 * again, is opened anew by name. A folder renamed away and replaced under
 * the same name is taken up by processes started after (FastCGI workers as
 * they are replaced). A relative dir is opened at every start.
 * The folder may be shared by several hosts on a network file system whose
 * flock works across them (see docs/deploy.md). Under FastCGI nothing of a
 * session is left for the next request: the reset between requests runs
 * vyx_freeall(), which saves it.
 *
 * Expiry: a session unused (started by no request) for
 * vyx_def_session_idle seconds is gone, and so is one older than
 * vyx_def_session_max seconds however busy; 0, the default, means 1800 and
 * 86400. One start in about a hundred sweeps the folder of files unused
 * past the idle time (1000 files looked at, at most). vyx_def_session_days
 * above 0 makes the cookie last that many days (Max-Age; browsers cap it at
 * 400); 0, the default, gives a cookie the browser forgets when it closes.
 * A negative value of any of the three makes vyx_session_start() fail with
 * code 1 (EINVAL) and a detail naming it. */
extern int vyx_def_session_days; /* 0 */
extern int vyx_def_session_idle; /* 0: 1800 seconds */
extern int vyx_def_session_max;  /* 0: 86400 seconds */

/* The session's pairs, the kind of list vyx_Formdata is; NULL when no
 * session is started. Read it, or walk it; change it only through
 * vyx_session_set(). Names and values belong to the library and die with
 * vyx_session_end() or vyx_freeall(). */
extern vyxlist *vyx_Session;

/* Starts this visitor's session from the folder dir (which must exist; vyx
 * creates nothing outside it): the one the request's cookie names, locked
 * and read, or a new one whose Set-Cookie line is written at once, so call
 * it before the Content-type line. Reads the environment and the cookies
 * when the program has not (vyx_init() may come before or after). A lock
 * held by another request of the session is waited for up to 30 s (or
 * VYX_REQUEST_TIMEOUT_MS when that is shorter). Returns 0, or -1 with a
 * detail in vyx_errdetail(): code 1 for a folder that cannot be opened or
 * that group or others can write to (EPERM), a lock not had in time
 * (ETIMEDOUT), a file that cannot be made, or a negative setting (EINVAL);
 * 2 when a session is started and not saved; 14 for a NULL dir. A failure
 * leaves no session (vyx_Session NULL) and writes no header. */
int vyx_session_start(const char *dir);

/* The value of name in the session, or NULL when it has none. No session
 * started: NULL, code 11. The text belongs to the session. */
const char *vyx_session_get(const char *name);

/* Sets name to value (the session keeps copies of both), replacing any
 * value it had; a NULL value removes the pair.
 * Names and values hold any bytes up to their terminator and come back
 * exactly so. Returns 0, or -1 with code 15 when the session's names and
 * values together would pass 65536 bytes, 14 for a NULL name, 11 when no
 * session is started or it was saved or ended, 1 out of memory; a failure
 * leaves the session as it was. Pointers from vyx_session_get() to name's
 * old value die. */
int vyx_session_set(const char *name, const char *value);

/* Writes the session when anything changed since it was started (a new
 * session always), and releases its lock; its pairs stay readable until
 * vyx_freeall(), and vyx_session_set() then fails (start it again to
 * change more). Nothing to save: returns 0. Returns -1 with code 1 and a
 * detail when writing fails (the file keeps the data it had; the lock is
 * released all the same), or 11 when no session was started.
 * vyx_freeall() saves a session the program did not. */
int vyx_session_save(void);

/* Gives the session a new id, keeping its data: the old file is removed
 * and a new Set-Cookie line is written (call it before the Content-type
 * line). Call it at sign-in and at any change of privilege. Returns 0, or
 * -1 with code 11 (no session, or saved) or 1 (nothing changed then). */
int vyx_session_renew(void);

/* Ends the session: its file is removed, a Set-Cookie line deleting the
 * cookie is written (before the Content-type line) and vyx_Session becomes
 * NULL. Returns 0, or -1 with code 11 (no session, or saved), or 1 when
 * the file could not be removed (the session is released all the same). */
int vyx_session_end(void);

/* ---- response output (standard output) ---------------------------------- */

/* Header writers: a NULL text is written as "(null)"; nothing is escaped,
 * except that each CR or LF of a text is written as a blank, so that no text
 * can add a header line or end the header block.
 * Status, Location, Pragma and Set-Cookie lines go before the Content-type
 * line, which ends the header block and flushes standard output. Under
 * FastCGI, while nothing of the answer has gone out, the head is only
 * marked as ended and goes out with the body, in one write: when the
 * buffer fills, at fflush(stdout), or at the answer's end (the next
 * vyx_accept(), exit()). A program that works long before its body and
 * wants the head out first calls fflush(stdout). A cut answer
 * (vyx_answer_failed(), the time limit) still sends a head so marked
 * before the cut. */
void vyx_html_header(void);                /* Content-type: text/html */
void vyx_content_header(const char *type); /* Content-type: type */
void vyx_nph_header(const char *version, const char *status); /* first line */
void vyx_status_header(const char *status);     /* Status: status */
void vyx_location_header(const char *location); /* Location: location */
void vyx_pragma_header(const char *s);          /* Pragma: s */

/* Page framing. vyx_html_begin() writes exactly
 *     <HTML>\n<HEAD>\n<TITLE>title</TITLE>\n</HEAD>\n<BODY>\n
 * with title as it is (escape a visitor's text first; NULL gives "(null)"),
 * and vyx_html_end() writes </BODY>\n</HTML>\n and flushes standard output.
 * No doctype comes first, so browsers render the page in quirks mode: a page
 * that wants standards mode writes its own "<!DOCTYPE html>\n" just before
 * vyx_html_begin(). */
void vyx_html_begin(const char *title);
void vyx_html_end(void);

/* A page in standards mode: "<!DOCTYPE html>", <html>, <head>, <meta
 * charset="utf-8">, <title> with title escaped as vyx_htmlencode_utf8()
 * does (a NULL title: an empty one), </head> and <body>, each on its own
 * line. Send "Content-type: text/html; charset=utf-8" before it;
 * vyx_html5_end() closes the page in the same lower case (vyx_html_end()
 * does too, in capitals). */
void vyx_html5_begin(const char *title);

/* Closes a page vyx_html5_begin() opened: </body>\n</html>\n, and
 * flushes standard output. */
void vyx_html5_end(void);

/* <hN>heading</hN> with level clamped to 1..6. */
void vyx_put_heading(int level, const char *heading);

/* <input type=hidden name="name" value="value">; escape value first. */
void vyx_put_hidden(const char *name, const char *value);

/* Writes "Set-Cookie: name=opaque;" and, for each non-NULL one,
 * " expires=..;", " path=..;", " domain=..;", then " secure" when secure is
 * not 0. Returns 0, or -1 with code 14 and nothing written when name or
 * opaque is NULL. Nothing is escaped but CR and LF, written as blanks; a new
 * program sets cookies with vyx_set_cookie(), which encodes what it must. */
int vyx_put_cookie(const char *name, const char *opaque, const char *expires,
                   const char *path, const char *domain, int secure);

/* Flags of vyx_set_cookie(). */
#define VYX_SECURE          1 /* sent over HTTPS only */
#define VYX_HTTPONLY        2 /* not readable by page script */
#define VYX_SAMESITE_LAX    4 /* not sent on cross-site subrequests */
#define VYX_SAMESITE_STRICT 8 /* not sent on any cross-site request */
/* Sent cross-site; implies Secure, which browsers require with it. */
#define VYX_SAMESITE_NONE 16

/* Writes "Set-Cookie: name=value", then "; Max-Age=N" when max_age >= 0 (0
 * deletes the cookie; above 400 days, browsers' cap, 34560000 is written),
 * "; Path=path" and "; Domain=domain" for each one not NULL, then as flagged
 * "; Secure", "; HttpOnly" and one "; SameSite=" (Strict over Lax over None
 * when several are asked), and a line feed. Every byte of the name outside
 * the HTTP token characters, every byte of the value outside the cookie
 * octets (no blank, control, '"', ',', ';' or backslash), and '%' and '+' in
 * both are written as %XX (upper-case hex), so vyx_getcookie() gives back
 * exactly name and value. Control bytes, 0x7F and ';' in path and domain are
 * written as %XX too; their other bytes go unchanged. Returns 0, or -1 with
 * code 14 and nothing written when name or value is NULL. */
int vyx_set_cookie(const char *name, const char *value, long max_age,
                   const char *path, const char *domain, int flags);

/* Returns *t (t not NULL) as a cookie date in UTC, "Thursday, 01-Jan-70
 * 00:00:00 GMT", in one static buffer that each call overwrites. Day and
 * month names follow the program's locale (English in the "C" locale). A
 * time the C library cannot convert, or a date too long for the buffer,
 * gives the empty string. */
const char *vyx_cookietime(const time_t *t);

/* ---- answers: status, any header, redirects, error pages, conditional GET,
 * content negotiation (standard output, as the writers above) ------------ */

/* These write through standard output like the writers above, so they work
 * alike as CGI and under FastCGI, and end header lines the same way. Each
 * writer returns 0, or -1 with code 14 (a NULL that is not allowed) or code
 * 1 with vyxsyserr EINVAL (a value out of range), a line in
 * vyx_errdetail(), and nothing written. A program that calls none of them
 * answers byte for byte as before. */

/* The reason phrase of status in RFC 9110's wording ("Not Found" for 404,
 * "Content Too Large" for 413, "Unprocessable Content" for 422): every code
 * RFC 9110 registers, and 103, 207, 208, 226, 421, 425, 428, 429, 431, 451
 * and 511 from theirs. "" for any other number. The text is static; do not
 * free or change it. This function can't fail and sets no code. */
const char *vyx_status_text(int status);

/* Writes "Status: 404 Not Found" (status and vyx_status_text(); "Status:
 * 299" for a code without a phrase) and a line feed. Code 1 (EINVAL) for a
 * status outside 100..999. Before the Content-type line, as
 * vyx_status_header(). */
int vyx_status(int status);

/* Writes "name: value" and a line feed: the way to send Cache-Control,
 * Content-Security-Policy, X-Content-Type-Options and any other header.
 * Guards against response splitting: a name that is empty or holds a byte
 * outside the HTTP token characters (letters, digits and !#$%&'*+-.^_`|~)
 * is refused with code 1 (EINVAL), and each CR or LF of value is written as
 * a blank, so no value can add a header line or end the header block. Code
 * 14 for a NULL name or value. Before the Content-type line. */
int vyx_header(const char *name, const char *value);

/* A whole redirecting answer: "Status: 303 See Other", "Location:
 * location", "Content-type: text/html; charset=utf-8", the blank line, and
 * a short standards-mode page whose one link is location escaped as
 * vyx_htmlencode_utf8() does; standard output is flushed. status must be
 * 301, 302, 303, 307 or 308 (code 1, EINVAL, otherwise). 303 See Other is
 * the one to answer a POST with: the browser then GETs location, and a
 * reload does not post the form again; 307 and 308 repeat the method and
 * body, 301 and 302 may or may not. A location holding a control byte
 * (0x00-0x1F, 0x7F) is refused with code 1 (EINVAL), not mangled; NULL is
 * code 14. Write Set-Cookie and other header lines before it; the answer is
 * complete after it. */
int vyx_redirect(int status, const char *location);

/* A whole error answer: "Status: 404 Not Found", "Content-type: text/html;
 * charset=utf-8", the blank line, and a standards-mode page titled and
 * headed "404 Not Found" (status and vyx_status_text(), or the status alone
 * when it has no phrase) with message in a paragraph, escaped as
 * vyx_htmlencode_utf8() does (NULL: no paragraph); standard output is
 * flushed. status must be 400..599 (code 1, EINVAL, otherwise). The answer
 * to a refused request in one line:
 *     vyx_error_page(vyx_http_status(vyxerrno), vyx_strerror());
 * gives a JSON post 415, a body too large 413, a bad method 405; a small
 * body the refusal left unread is read and dropped first (vyx_drop_body()),
 * so that the server delivers the answer. */
int vyx_error_page(int status, const char *message);

/* Conditional GET. Writes "ETag: etag" when etag is not NULL (given with its
 * quotes: "\"v42\"" or "W/\"v42\"") and "Last-Modified:" with
 * last_modified as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") when it
 * is not -1. Then, for a GET or HEAD whose If-None-Match lists a tag equal
 * to etag (weak comparison: W/ is ignored) or is "*", or, when it has no
 * If-None-Match, whose If-Modified-Since is not older than last_modified,
 * it writes "Status: 304 Not Modified" and the blank line, flushes, and
 * returns 1: the answer is complete, the program stops there. Otherwise it
 * returns 0 and the program goes on with its Content-type and body. Dates
 * are read in the three forms HTTP allows (IMF-fixdate, RFC 850 with a
 * two-digit year, asctime); an invalid date, a malformed list member, and
 * If-Modified-Since on any other method are ignored, as RFC 9110 asks.
 * If-Match and If-Unmodified-Since (preconditions of changes) are not
 * read. Header lines a 304 must repeat (Cache-Control, Vary, Expires) go
 * before the call. Returns -1 with code 1 (EINVAL) for an etag that is not
 * one quoted tag of the characters a tag may hold (no blank, '"' or control
 * byte inside), or a time before year 1 or after 9999, writing nothing. */
int vyx_not_modified(const char *etag, time_t last_modified);

/* Content negotiation. offered is the program's list of media types, in its
 * order of preference, ended by NULL. Returns the entry the request's Accept
 * header rates highest (its q-value from the most specific range that
 * matches: type/subtype with parameters, over type/subtype, over a type
 * with any subtype, over any type; q=0 excludes), the earlier entry on a tie, the first entry when
 * there is no Accept header, and NULL when none is acceptable (answer 406)
 * or offered is empty. Types and parameter names are matched without
 * regard to case; a malformed member of the header is skipped. The
 * pointer is one of offered's. NULL offered: NULL with code 14; a NULL
 * from an acceptable request sets no code. */
const char *vyx_pick_type(const char *const *offered);

/* The same for languages (tags such as "en", "de-CH"), by the request's
 * Accept-Language and RFC 4647 lookup: each range, best q first, is
 * truncated from the end until an offered tag equals it ("de-CH-1996"
 * tries "de-CH", then "de"); "*" takes the first offered tag; q=0 ranges
 * are ignored. The first offered tag when nothing matches or there is no
 * header; NULL only for an empty list. NULL offered: NULL with code 14. */
const char *vyx_pick_language(const char *const *offered);

/* ---- diagnostics (write errors are ignored) ----------------------------- */

/* Environment, form data and its hash statistics under three titles. No
 * record or no form data: that part is left out and code 11 is set. */
void vyx_dump(FILE *fw);

/* The 26 variables, one aligned line each, "NULL" for empty ones. No record:
 * writes nothing, code 11. */
void vyx_dumpenv(FILE *fw);

/* The pairs of vyx_Formdata. No list: writes nothing, code 11. */
void vyx_dumpform(FILE *fw);

/* The pairs of cdata (not NULL), values as text (a NULL value as "(null)")
 * / as pointers. */
void vyx_dumpdata(const vyxlist *cdata, FILE *fw);
void vyx_dumprawdata(const vyxlist *cdata, FILE *fw);

/* The seven hash statistics of cdata (not NULL). */
void vyx_dumphstats(const vyxlist *cdata, FILE *fw);

/* Every non-empty bucket of cdata's index (not NULL) with its entries and
 * their duplicates, values as text / as pointers. No index: nothing. */
void vyx_dumphash(const vyxlist *cdata, FILE *fw);
void vyx_dumprawhash(const vyxlist *cdata, FILE *fw);

/* ---- JSON out ------------------------------------------------------------ */

/* A streaming JSON writer: each call writes its piece of the document at
 * once, no tree is kept in memory. A program answering fetch() sends its
 * header first, then:
 *
 *     vyx_content_header("application/json");
 *     vyxjson *j = vyx_json_open(NULL);
 *     vyx_json_object(j, NULL);              top level: no key
 *     vyx_json_string(j, "name", name);      in an object: a key each
 *     vyx_json_array(j, "tags");
 *     vyx_json_int(j, NULL, 7);              in an array: no key
 *     vyx_json_end(j);                       closes the array
 *     if (vyx_json_close(j) != 0) ...        closes the object, frees j
 *
 * {"name":"Ada","tags":[7]}
 *
 * Every call but vyx_json_open() returns 0, or -1 with a code and a line in
 * vyx_errdetail(): 14 for a NULL j; 1 with vyxsyserr EINVAL for a call that
 * does not fit where the document is (a key inside an array or at the top,
 * no key inside an object, a second top-level value, vyx_json_end() with
 * nothing open, nesting deeper than 64 levels with the top-level container
 * at level 1, a NaN or infinity). A refused call writes nothing, so what was
 * written stays the start of a well-formed text and vyx_json_close() always
 * leaves valid JSON. Each call hands all its bytes to the stream before it
 * returns (so other writes to the stream keep their place), most in one
 * fwrite; a failed write is not reported by the call but by
 * vyx_json_close().
 *
 * Keys and string values are written in double quotes with the escapes of
 * RFC 8259: \" \\ \b \f \n \r \t, \u00XX for the other control bytes,
 * and \u003c \u003e \u0026 for < > & and \u2028 \u2029 for U+2028 and
 * U+2029, so that no string can end a <script> block or a line of script.
 * Well-formed UTF-8 is written as it is; each maximal ill-formed
 * subsequence (overlong form, surrogate, beyond U+10FFFF, cut short, stray
 * continuation byte) becomes one U+FFFD, as browsers decode, never a raw
 * byte. */
typedef struct vyxjson vyxjson;

/* Returns a new writer onto fw, or onto the request's output (standard
 * output, under FastCGI the request's) when fw is NULL, with nothing
 * written yet. Out of memory: NULL, code 1. Release it with
 * vyx_json_close(). */
vyxjson *vyx_json_open(FILE *fw);

/* Opens an object / an array, named key inside an object; key must be NULL
 * inside an array and at the top. Its members follow, up to the matching
 * vyx_json_end(). */
int vyx_json_object(vyxjson *j, const char *key);
int vyx_json_array(vyxjson *j, const char *key);

/* Closes the innermost open object or array. Nothing open: refused. */
int vyx_json_end(vyxjson *j);

/* The text value (a C string), escaped as above; a NULL value writes
 * null. */
int vyx_json_string(vyxjson *j, const char *key, const char *value);

/* As vyx_json_string() with the len bytes at value, which may hold zero
 * bytes (written as \u0000); a NULL value writes null. */
int vyx_json_stringn(vyxjson *j, const char *key, const char *value,
                     size_t len);

/* The integer v in decimal. */
int vyx_json_int(vyxjson *j, const char *key, long long v);

/* v in the shortest form that reads back as the same double (0.1 as 0.1),
 * as script writes numbers: plain from 1e-6 to below 1e21 (0.000001,
 * 100000000000000000000), with an exponent outside (1e-7, 1e+21,
 * 5e-324); -0.0 as -0. NaN and infinities: refused. */
int vyx_json_double(vyxjson *j, const char *key, double v);

/* true when v is not 0, else false. */
int vyx_json_bool(vyxjson *j, const char *key, int v);

/* null. */
int vyx_json_null(vyxjson *j, const char *key);

/* Closes every object and array still open, flushes the stream and frees
 * j, whatever happened before. When no value was written, writes null, so
 * the answer is still JSON, and returns -1. Returns -1 when anything went
 * wrong since vyx_json_open(): a call refused or a write failed, with the
 * code and detail of the first such failure set again; else 0. */
int vyx_json_close(vyxjson *j);

#ifdef __cplusplus
}
#endif

#endif /* VYX_H */
