// Multipart bodies read as they arrive: the streamed parse against the
// whole-body one at every cut, spooled files (descriptors, the temporary
// folder, a full disk, saving under a name), and the error details.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "intake/multipart.h"
#include "support.h"

using vyxtest::FreshLibrary;
using vyxtest::ScopedEnv;
using vyxtest::TempDir;

using vyxtest::crlf;

namespace {

// The whole content of a spooled file, read without moving its offset.
std::string file_content(int fd, std::size_t size)
{
    // The size the library reports is checked as strictly as the bytes: a file that ends early or
    // runs on gives a marker text instead of content, so the caller's comparison fails and its
    // message says which way it was wrong.
    std::string s(size, '\0');
    std::size_t got = 0;
    // One pread may return less than was asked for, so the loop goes on from got until size bytes
    // are in.
    while (got < size) {
        ssize_t n = pread(fd, s.data() + got, size - got,
                          static_cast<off_t>(got));
        // Both an early end of file (0) and an error (-1) end up here; without this stop a file
        // shorter than size would loop forever.
        if (n <= 0)
            return "<short file>";
        got += static_cast<std::size_t>(n);
    }
    char extra;
    // A read at offset size must find the end of the file and return 0.
    if (pread(fd, &extra, 1, static_cast<off_t>(size)) != 0)
        return "<long file>";
    return s;
}

// "name=value" per field, then "name=[filename|type|data]" per file, the
// data read from memory or its file alike.
std::string render(const vyxlist *fields, const vyxlist *files)
{
    // A spooled file and one held in memory give the same text, which is what lets the tests
    // compare parses with different spool sizes. A field a with value 1 and a file f named x, with
    // no type and holding "data", give "a=1 f=[x||data] ", the last blank included.
    std::string out;
    for (vyxnode *n = fields->head; n; n = n->next)
        out.append(n->name).append("=").append(
            static_cast<const char *>(n->value)) += ' ';
    for (vyxnode *n = files->head; n; n = n->next) {
        auto *f = static_cast<const vyxfile *>(n->value);
        // A descriptor of 0 or more marks a spooled file, whose data pointer is null; a file in
        // memory has fd -1.
        std::string data = f->fd >= 0 ? file_content(f->fd, f->size)
                                      : std::string(f->data, f->size);
        out.append(n->name).append("=[").append(f->filename).append("|");
        out.append(f->type).append("|").append(data).append("] ");
    }
    return out;
}

// Tests compare this count before and after a request to find leaked descriptors. The directory
// being listed has a descriptor of its own, which shows up in the listing and is taken off again.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own
}

// Names come in the order readdir gives them, which is not sorted, so compare the result with an
// empty list or a single name, or sort it first.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 &&
            std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The result of one parse: return value, code, detail and the parts.
struct Outcome {
    int result, code;
    std::string detail, parts;
    // Two parses count as equal when all four members match, so a differing error text fails a
    // comparison just as a differing part does.
    bool operator==(const Outcome &) const = default;
};

// Found by GoogleTest when an EXPECT_EQ or ASSERT_EQ on two outcomes fails, so that the message
// shows their content and not their raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << o.result << " code " << o.code << " \"" << o.detail << "\" {"
              << o.parts << "}";
}

// Gives the reference result that the streamed parse is held against.
Outcome in_memory(const std::string &body, std::string_view boundary,
                  int maxcount = 1000)
{
    // The parser takes a writable buffer, so it works on a copy and the caller's body stays intact
    // for the streamed runs. The copy lives until the function returns, past the last use of the
    // lists.
    std::string buf = body;
    vyxlist *fields = vyx_newlist(), *files = vyx_newlist();
    fields->maxcount = maxcount;
    // Cleared first so that the code and detail read below come from this parse and not from an
    // earlier one.
    vyxerrno = 0;
    int r = vyx_parsemultipart(fields, files, buf.data(), buf.size(), boundary);
    // Everything is copied into strings here, before the lists are freed.
    Outcome o{r, vyxerrno, vyx_errdetail(), render(fields, files)};
    vyx_free_file_list(files);
    vyx_freedata(fields);
    std::free(fields);
    return o;
}

// Hands out the body in pieces of the sizes given, the last one repeated;
// a piece size 0 ends the source there (a body cut short).
struct Pieces {
    std::string_view body;
    // Must hold at least one entry, since read takes the last one by size() - 1.
    std::vector<std::size_t> sizes;
    std::size_t at = 0, turn = 0;

    // Static, so that it can be passed as a plain function with the Pieces object as its context.
    static std::size_t read(void *ctx, char *buf, std::size_t n)
    {
        auto *p = static_cast<Pieces *>(ctx);
        // The turn is held at the last entry once the list is used up. With sizes {3} a 5-byte
        // body comes as 3, 2, then 0 bytes; with {10, 0} a longer body comes as 10 bytes and then
        // 0 on every later call.
        std::size_t want = p->sizes[std::min(p->turn, p->sizes.size() - 1)];
        ++p->turn;
        // A piece is also held to the room in the buffer and to what is left of the body, so an
        // oversized entry means "all the rest". Bytes held back for lack of room are not added to
        // the next piece.
        want = std::min({want, n, p->body.size() - p->at});
        std::memcpy(buf, p->body.data() + p->at, want);
        p->at += want;
        return want;
    }
};

// Runs the same parse as in_memory, fed through Pieces. A len larger than the body announces bytes
// that never arrive; npos announces the body's own size.
Outcome streamed(const std::string &body, std::string_view boundary,
                 std::vector<std::size_t> sizes, std::size_t spool,
                 int maxcount = 1000, std::size_t len = std::string::npos)
{
    Pieces src{body, std::move(sizes)};
    vyxlist *fields = vyx_newlist(), *files = vyx_newlist();
    fields->maxcount = maxcount;
    // Filled in by the parser and released by vyx_freechain at the end, after render has copied
    // the parts out and the lists are gone.
    char *chain = nullptr;
    vyxerrno = 0;
    int r = vyx_streammultipart(fields, files, {Pieces::read, &src},
                                len == std::string::npos ? body.size() : len,
                                boundary, spool, &chain);
    Outcome o{r, vyxerrno, vyx_errdetail(), render(fields, files)};
    vyx_free_file_list(files);
    vyx_freedata(fields);
    std::free(fields);
    vyx_freechain(&chain);
    return o;
}

// Ends in "; " without a line end, so each use goes straight on with the parameters, as in cd +
// "name=a\n\n1\n".
const std::string cd = "Content-Disposition: form-data; ";

// Bodies well and badly formed, with near-delimiters that a cut can split.
std::vector<std::string> bodies()
{
    // Each line starts like the delimiter "--b" and then breaks off: by an X, by blanks and an x,
    // by an x after the closing dashes, or by a single dash. The text ends in a bare "--", so
    // whatever follows it begins in the middle of a candidate.
    const std::string near = "\r\n--bX\n--b \tx\r\n--b--x\n--b-\r\r\n--";
    return {
        crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd +
             "name=f; filename=x.bin\nContent-Type: a/b\n\n") +
            near + "\r\n--b\r\n" + cd +
            "name=g; filename=\"\"\r\n\r\n\r\n--b--\r\n",
        crlf("preamble\n--bb\n--b \t\n" + cd +
             "name=\"q\\\"\"\n\n\r\r\n\n"
             "--b  \n" +
             cd + "name=f; filename=\"C:\\a\\b.c\"\n\n" + near + near +
             "\n--b-- \nepilogue\n--b\n"),
        "--b\n" + cd + "name=a\n\n\n--b\n" + cd +
            "name=f; filename=z\n\n"
            "--b--", // bare LF; empty value; the closing line at the very end
        "--b--",
        "",
        "--b",
        crlf("a=1\n"),
        crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd +
             "name=f; filename=x\n\n"
             "data\n") +
            "--b", // cut right after a delimiter
        crlf("--b\n" + cd + "name=f; filename=x\n\n0123456789\n") + "--b--\r",
        crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd + "name=c\n"),
        crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd + "name=c\n\n3\n"),
        crlf("--b\n" + cd + "name=a\n\n1\n--b\nContent-Type: t\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "filename=x\n\n" + near + "\n--b--\n"),
        crlf("--b\nContent-Disposition: attachment; name=c\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "name=\"c\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "name=c; name=d\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "name=c; filename=x; filename=y\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "name=c\n" + cd + "name=d\n\nx\n--b--\n"),
        crlf("--b\n" + cd +
             "name=c\nContent-Type: a\ncontent-type: b\n\nx\n"
             "--b--\n"),
        crlf("--b\n" + cd + "name=c\nnonsense\n\nx\n--b--\n"),
        crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd +
             "name=f; filename=x\n\n"
             "22\n--b\n" +
             cd + "name=c\n\n3\n--b--\n"), // over a limit of 2
    };
}

} // namespace

// Every body cut in two at every byte, in one-byte pieces and in random
// pieces, with files spooled from one byte on, from four, or never: the
// parts, code and detail are those of the whole body in memory.
TEST(SpoolParse, GivesTheInMemoryResultsWhereverThePiecesAreCut)
{
    // A fixed seed gives the same pieces on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (const std::string &body : bodies()) {
        // No body comes near 1000 parts; with 2, the bodies of three parts run into the limit, and
        // the refusal too must not depend on the cuts.
        for (int maxcount : {1000, 2}) {
            Outcome want = in_memory(body, "b", maxcount);
            std::vector<std::vector<std::size_t>> cuts = {{1}};
            // A size of 0 would end the source, so k = 0 is turned into 1. The second size is
            // larger than the body and so delivers all the rest. The 5-byte body "--b--" gets 1 +
            // 6 + 20 = 27 cuts, and 27 * 3 spool sizes * 2 limits = 162 streamed parses.
            for (std::size_t k = 0; k <= body.size(); ++k)
                cuts.push_back({k ? k : 1, body.size() + 1});
            // Every size is at least 1, as a 0 would cut the body short and the result could not
            // match the whole one.
            for (int round = 0; round < 20; ++round)
                cuts.push_back({rng() % 9 + 1, rng() % 9 + 1, rng() % 30 + 1,
                                rng() % 9 + 1, rng() % 90 + 1});
            for (std::size_t spool : {std::size_t{1}, std::size_t{4}, SIZE_MAX})
                for (const auto &sizes : cuts) {
                    Outcome got = streamed(body, "b", sizes, spool, maxcount);
                    // ASSERT stops at the first mismatch, since one fault would otherwise be
                    // reported for a great many cuts.
                    ASSERT_EQ(got, want)
                        << testing::PrintToString(body) << " pieces "
                        << testing::PrintToString(sizes) << " spool " << spool;
                }
        }
    }
}

// Larger than the window, so that the window moves and the delimiter is
// met across its edge at every alignment near it.
TEST(SpoolParse, AFileLargerThanTheWindowComesBackWhole)
{
    // Pieces that never join into "\n--bbx" followed by a line end or "--".
    static const char *const pieces[] = {"\r",          "\n",       "-",
                                         "b",           "\n--bb",   "\n--bbxy",
                                         "\r\n--bbx-y", "\n--bbx ."};
    std::mt19937 rng(9);
    // 131072 bytes. The data sizes below start just under it, at 131032, and go up to 393227, past
    // three windows. If the parser's window changes size, this has to follow, or the edge is no
    // longer the place under test.
    const std::size_t window = 128 * 1024;
    for (std::size_t size :
         {window - 40, window - 7, window, window + 3, 3 * window + 11}) {
        std::string data;
        // Whole pieces are added, so data may run past size by up to 8 bytes, the longest piece
        // being 9.
        while (data.size() < size)
            data += pieces[rng() % std::size(pieces)];
        // The data is joined on outside crlf, so that its lone CR and LF bytes reach the parser as
        // they are.
        std::string body = crlf("--bbx\n" + cd + "name=f; filename=x\n\n") +
                           data + "\r\n--bbx--\r\n";
        Outcome want = in_memory(body, "bbx");
        // Makes sure the random data did not spoil the body; otherwise both parsers could agree on
        // an error and the test would show nothing.
        ASSERT_EQ(want.result, 0);
        for (std::size_t spool : {std::size_t{100}, SIZE_MAX})
            for (std::size_t piece : {std::size_t{4093}, window, size})
                EXPECT_EQ(streamed(body, "bbx", {piece}, spool), want)
                    << size << " in pieces of " << piece;
    }
}

// Blanks after a boundary may run on: the window grows to hold them until
// the line shows whether it is a delimiter or data.
TEST(SpoolParse, PaddingLongerThanTheWindowIsReadToItsEnd)
{
    // More than twice the window of 131072 bytes.
    const std::string blanks(300000, ' ');
    // With a line end after the blanks the line is a delimiter and g is a part of its own; with an
    // x it is data, and the text up to the closing line belongs to f.
    for (const std::string &after :
         {std::string("\r\n"), std::string("x\r\n")}) {
        std::string body = crlf("--b\n" + cd + "name=f; filename=x\n\n1\n") +
                           "--b" + blanks + after + cd +
                           "name=g\r\n\r\n2\r\n"
                           "--b--\r\n";
        Outcome want = in_memory(body, "b");
        // The first size needs over 300 reads to get through the blanks; the second is larger than
        // the whole body.
        for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20})
            EXPECT_EQ(streamed(body, "b", {piece}, 1), want)
                << testing::PrintToString(after) << " in pieces of " << piece;
    }
}

TEST(SpoolParse, ABodyCutShortKeepsThePartsThatArrivedWhole)
{
    std::string body = crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd +
                            "name=f; filename=x\n\ndata\n--b--\n");
    // The search starts at 3 to pass over the first delimiter at offset 0. With every line end two
    // bytes long, after_a is 50 and the body has 122 bytes, so the cases below stop after 0, 48,
    // 53 and 121 bytes.
    std::size_t after_a = body.find("--b", 3); // the second delimiter
    const struct {
        std::size_t arrives;
        std::string parts;
    } cases[] = {
        {0, ""},
        {after_a - 2, ""},                     // inside the first value
        {after_a + 3, "a=1 "},                 // right after its delimiter
        {body.size() - 1, "a=1 f=[x||data] "}, // all but the last LF
    };
    for (const auto &c : cases) {
        // The first read delivers the bytes that arrive and the 0 after it ends the source, while
        // the full size is still announced. So even the case that lacks just the last LF must
        // fail, with "the body ended after 121 of 122 bytes".
        Outcome got = streamed(body, "b", {c.arrives ? c.arrives : 1, 0}, 1,
                               1000, body.size());
        // Here the list above handed out one byte, so the parse is repeated with a source that
        // ends at once.
        if (c.arrives == 0)
            got = streamed(body, "b", {0}, 1, 1000, body.size());
        EXPECT_EQ(got.result, -1) << c.arrives;
        EXPECT_EQ(got.code, 6) << c.arrives;
        EXPECT_EQ(got.parts, c.parts) << c.arrives;
        EXPECT_EQ(got.detail, "the body ended after " +
                                  std::to_string(c.arrives) + " of " +
                                  std::to_string(body.size()) + " bytes");
    }
}

// ---- the detail of each refusal
// ----------------------------------------------

TEST(ErrDetail, NamesWhatIsWrongAndWhereInBothParsers)
{
    // A whole first part and the delimiter after it, without the delimiter before it. Set after
    // "--b\n", it makes whatever follows part 2, the number the expected texts name; three in a
    // row bring the parse to part 3.
    const std::string ok = cd + "name=a\n\n1\n--b\n";
    const struct {
        std::string body;
        int code;
        const char *detail;
    } cases[] = {
        {"", 6, "the body holds no whole boundary line \"--b\""},
        {crlf("a=1\n--bX\n"), 6,
         "the body holds no whole boundary line \"--b\""},
        {crlf("--b\n" + ok + cd + "name=c\n\n3\n"), 6,
         "part 2 is not closed: the body ends before the boundary line after "
         "it"},
        {crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--b-", 6,
         "part 2 is cut: the body ends inside the boundary line after it"},
        {crlf("--b\n" + ok + cd + "name=c\n"), 6,
         "part 2 has headers that never end in an empty line"},
        {crlf("--b\n" + ok + "nonsense\n\nx\n--b--\n"), 6,
         "part 2 has a header line without a colon"},
        {crlf("--b\n" + ok + cd + "name=c\n" + cd + "name=d\n\nx\n--b--\n"), 6,
         "part 2 has two Content-Disposition headers"},
        {crlf("--b\n" + ok + cd +
              "name=c\nContent-type: a\nContent-Type: a\n\n"
              "x\n--b--\n"),
         6, "part 2 has two Content-Type headers"},
        {crlf("--b\n" + ok + "Content-Type: text/plain\n\nx\n--b--\n"), 6,
         "part 2 has no Content-Disposition header"},
        {crlf("--b\n" + ok +
              "Content-Disposition: attachment; name=c\n\nx\n"
              "--b--\n"),
         6, "part 2 has a Content-Disposition other than form-data"},
        {crlf("--b\n" + ok + cd + "name=\"c\n\nx\n--b--\n"), 6,
         "part 2 has malformed Content-Disposition parameters"},
        {crlf("--b\n" + ok + cd + "filename=c\n\nx\n--b--\n"), 6,
         "part 2 has no name parameter"},
        {crlf("--b\n" + ok + cd + "name=c; name=d\n\nx\n--b--\n"), 6,
         "part 2 has two name parameters"},
        {crlf("--b\n" + ok + cd +
              "name=c; filename=x; filename=y\n\nx\n--b--\n"),
         6, "part 2 has two filename parameters"},
        {crlf("--b\n" + ok + ok + ok + "--b--\n"), 13,
         "part 3 is past the limit of 2 parts"},
    };
    for (const auto &c : cases) {
        // The limit of 2 lets part 2 be read and refused for its own fault, and makes a third part
        // fail with code 13.
        Outcome mem = in_memory(c.body, "b", 2);
        EXPECT_EQ(mem.code, c.code) << c.body;
        EXPECT_EQ(mem.detail, c.detail) << c.body;
        // Three-byte pieces split the delimiters and header lines, and the whole outcome must
        // match, the parts kept before the error included.
        EXPECT_EQ(streamed(c.body, "b", {3}, 1, 2), mem) << c.body;
    }
}

TEST_F(FreshLibrary, ErrDetailIsResetWithTheCode)
{
    std::string body = crlf("--b\n" + cd + "filename=c\n\nx\n--b--\n");
    EXPECT_EQ(in_memory(body, "b").detail, "part 1 has no name parameter");
    EXPECT_STREQ(vyx_errdetail(), "part 1 has no name parameter");
    vyxerrno = 0; // as between FastCGI requests
    EXPECT_STREQ(vyx_errdetail(), "");
    // Sets a detail again, so that the next check can tell whether a failure with another code
    // still shows the old text.
    in_memory(body, "b");
    EXPECT_EQ(vyx_getvalue("x"), nullptr); // a later failure without detail
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_STREQ(vyx_errdetail(), "");
    // Request text in the detail stays on one line.
    in_memory("--b\r\n" + cd + "name=a\r\n\r\n1\r\n--b--", "b");
    ScopedEnv env({{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "text/plain\r\nX: y"},
                   {"CONTENT_LENGTH", "3"}});
    ASSERT_EQ(vyx_initenv(), 0);
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 12);
    EXPECT_STREQ(vyx_errdetail(),
                 "CONTENT_TYPE \"text/plain??X: y\" is not a type read here: "
                 "text/plain??X: y is read with vyx_def_relaxed = 1");
}

// ---- the request path
// --------------------------------------------------------

namespace {

class Spool : public FreshLibrary {
protected:
    void SetUp() override
    {
        // The base class goes first, so that nothing it sets can undo the two settings below.
        FreshLibrary::SetUp();
        vyx_def_multipart = 1;
        // Files larger than 4 bytes go to a descriptor. The 5-byte file "small" in two_files is
        // therefore spooled here, and stays in memory in the tests that raise the setting to 5.
        vyx_def_spool = 4;
    }

    // Reads body as the request's, multipart with boundary b, announcing
    // len bytes (the body's own size by default).
    int post(const std::string &body, std::size_t len = std::string::npos)
    {
        // The variables last only until post returns; the form that was read stays in the library
        // until vyx_freeformdata.
        ScopedEnv env(
            {{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
             {"CONTENT_LENGTH",
              std::to_string(len == std::string::npos ? body.size() : len)}});
        // Left at -2 when vyx_initenv fails, so that a test expecting 0 or -1 does not mistake
        // that for the result of reading the form.
        int r = -2;
        vyxtest::with_stdin(body, [&] {
            if (vyx_initenv() == 0)
                r = vyx_initformdata();
        });
        return r;
    }
};

// A small file, a field and a large file, so that one request takes all the ways a part can be
// kept. It is built from cd, which must stay defined above it in this file to be initialised
// first.
const std::string two_files =
    crlf("--b\n" + cd + "name=s; filename=s.txt\n\nsmall\n--b\n" + cd +
         "name=a\n\n1\n--b\n" + cd +
         "name=l; filename=l.bin\nContent-Type: application/x\n\n") +
    std::string(1000, 'L') + "\r\n--b--\r\n";

} // namespace

TEST_F(Spool, LargeFilesGoToAReadOnlyDescriptorClosedWithTheForm)
{
    vyx_def_spool = 5;
    // Taken before the request, so that the descriptors the test program already holds drop out of
    // the comparison.
    int before = open_descriptors();
    ASSERT_EQ(post(two_files), 0) << vyx_errdetail();
    const vyxfile *s = vyx_getfile("s"), *l = vyx_getfile("l");
    ASSERT_TRUE(s && l);
    EXPECT_EQ(s->fd, -1); // five bytes: not larger than the setting
    EXPECT_EQ(std::string(s->data, s->size), "small");
    EXPECT_STREQ(vyx_getvalue("a"), "1");
    // A file has its content in one place: data is null once it is spooled, so callers must look
    // at fd first.
    EXPECT_EQ(l->data, nullptr);
    ASSERT_GE(l->fd, 0);
    EXPECT_STREQ(l->filename, "l.bin");
    EXPECT_STREQ(l->type, "application/x");
    EXPECT_EQ(l->size, 1000u);
    // The descriptor is handed out at the start of the file, ready to be read, although the
    // library has just filled it. file_content below reads by position and leaves it there.
    EXPECT_EQ(lseek(l->fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(file_content(l->fd, l->size), std::string(1000, 'L'));
    EXPECT_EQ(write(l->fd, "x", 1), -1); // read-only
    EXPECT_EQ(fcntl(l->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // One more than before: the small file takes no descriptor, and none used for writing is left
    // open.
    EXPECT_EQ(open_descriptors(), before + 1);
    vyx_freeformdata();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Spool, TemporaryFilesAreMadeInTmpdirWithoutAName)
{
    TempDir dir;
    ScopedEnv tmp({{"TMPDIR", dir.path()}});
    ASSERT_EQ(post(two_files), 0) << vyx_errdetail();
    const vyxfile *l = vyx_getfile("l");
    ASSERT_GE(l->fd, 0);
    // readlink adds no terminating zero, so the buffer is cleared and its last byte is kept out of
    // the call.
    char link[4096] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(l->fd);
    ASSERT_GT(readlink(proc.c_str(), link, sizeof link - 1), 0);
    // Tests for a prefix. The slash keeps a neighbouring folder whose name merely begins the same
    // from matching.
    EXPECT_EQ(std::string(link).rfind(dir.path() + "/", 0), 0u) << link;
    EXPECT_TRUE(entries(dir.path()).empty());
    struct stat st {};
    ASSERT_EQ(fstat(l->fd, &st), 0);
    // With no link, the kernel frees the space when the last descriptor closes, even if the
    // process dies first.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Spool, AFailedWriteIsCodeOneAndLeavesNothing)
{
    TempDir dir;
    ScopedEnv tmp({{"TMPDIR", dir.path()}});
    int before = open_descriptors();
    // The held bytes, then the first piece past them, then a later one.
    std::string body = crlf("--b\n" + cd + "name=a\n\n1\n--b\n" + cd +
                            "name=l; filename=l\n\n") +
                       std::string(300000, 'L') + "\r\n--b--\r\n";
    for (int n : {1, 2, 3}) {
        vyx_fail_write_at(n, ENOSPC);
        EXPECT_EQ(post(body), -1) << n;
        // Switched off before the checks, so that no write after this request is made to fail.
        vyx_fail_write_at(0, 0);
        EXPECT_EQ(vyxerrno, 1) << n;
        EXPECT_EQ(vyxsyserr, ENOSPC) << n;
        EXPECT_EQ(std::string(vyx_errdetail()),
                  "part 2: cannot write its temporary file: " +
                      std::string(std::strerror(ENOSPC)));
        EXPECT_STREQ(vyx_getvalue("a"), "1"); // the part before stays
        EXPECT_EQ(vyx_getfile("l"), nullptr);
        vyx_freeformdata();
        EXPECT_EQ(open_descriptors(), before) << n;
        EXPECT_TRUE(entries(dir.path()).empty()) << n;
    }
    // Hides the TMPDIR set above with a folder that was never made, so the failure comes from
    // creating the file and not from writing to it.
    ScopedEnv nowhere({{"TMPDIR", dir.file("missing")}});
    EXPECT_EQ(post(body), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOENT);
}

// A real full disk: a 64 KiB tmpfs in a mount namespace of a child process.
TEST_F(Spool, AFullDiskIsCodeOneAndLeavesNothing)
{
    TempDir dir;
    std::string body = crlf("--b\n" + cd + "name=l; filename=l\n\n") +
                       std::string(1 << 20, 'L') + "\r\n--b--\r\n";
    // The mount, the environment and the settings change in the child alone. It reports by exit
    // status: 77 for no mount namespace, 1 for a wrong result, 2 for space still in use, 3 for a
    // name left behind. It leaves by _exit, so that it does not run on into the parent's remaining
    // tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Making the mounts private from the root down keeps the tmpfs from spreading back to the
        // namespace of the parent.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("vyxtest", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        setenv("TMPDIR", dir.path().c_str(), 1);
        // Room for the body of just over 1 MiB; the disk has to be what stops it, not the limit on
        // request size.
        vyx_def_maxdata = 2 << 20;
        int r = post(body);
        if (r != -1 || vyxerrno != 1 || vyxsyserr != ENOSPC ||
            vyx_getfile("l") != nullptr)
            _exit(1);
        // Closes what the form still holds before the free blocks are counted, since an open file
        // without a name would still use space.
        vyx_freeformdata();
        struct statvfs fs {};
        if (statvfs(dir.path().c_str(), &fs) != 0 || fs.f_bfree != fs.f_blocks)
            _exit(2); // the space is back: nothing is left
        _exit(entries(dir.path()).empty() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Spool, ABodyCutShortSaysHowMuchArrived)
{
    // With 0 the body is read whole before it is parsed; with 4 it is parsed as it arrives. Both
    // must report the same counts.
    for (int spool : {0, 4}) {
        vyx_def_spool = spool;
        EXPECT_EQ(post(two_files, two_files.size() + 10), -1);
        EXPECT_EQ(vyxerrno, 6);
        EXPECT_EQ(std::string(vyx_errdetail()),
                  "the body ended after " + std::to_string(two_files.size()) +
                      " of " + std::to_string(two_files.size() + 10) + " bytes")
            << spool;
        EXPECT_EQ(std::string(vyx_errdetail()),
                  "the body ended after " + std::to_string(two_files.size()) +
                      " of " + std::to_string(two_files.size() + 10) +
                      " bytes");
        // Streamed, the whole parts stay; read whole first, none was parsed.
        EXPECT_EQ(vyx_getvalue("a") != nullptr, spool != 0) << spool;
        vyx_freeformdata();
    }
}

TEST_F(Spool, ANegativeSettingIsRefusedByName)
{
    vyx_def_spool = -1;
    // The -1, and not post's own -2, shows that vyx_initenv went through and that reading the form
    // made the refusal.
    EXPECT_EQ(post(two_files), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, EINVAL);
    EXPECT_STREQ(vyx_errdetail(),
                 "vyx_def_spool is -1: it must be 0 (off) or a size in bytes");
}

// ---- vyx_savefile ----------------------------------------------------------

TEST_F(Spool, SaveFileStoresSpooledAndInMemoryFilesUnderANewName)
{
    TempDir dir;
    // The temporary folder is also the target folder, so both are on one file system, which a hard
    // link requires.
    ScopedEnv tmp({{"TMPDIR", dir.path()}});
    vyx_def_spool = 5;
    ASSERT_EQ(post(two_files), 0);
    const vyxfile *s = vyx_getfile("s"), *l = vyx_getfile("l");
    ASSERT_EQ(vyx_savefile(l, dir.file("l").c_str()), 0)
        << std::strerror(vyxsyserr);
    ASSERT_EQ(vyx_savefile(s, dir.file("s").c_str()), 0)
        << std::strerror(vyxsyserr);
    EXPECT_EQ(vyxtest::read_file(dir.file("l")), std::string(1000, 'L'));
    EXPECT_EQ(vyxtest::read_file(dir.file("s")), "small");
    struct stat spooled {
    }, saved{};
    ASSERT_EQ(fstat(l->fd, &spooled), 0);
    ASSERT_EQ(stat(dir.file("l").c_str(), &saved), 0);
    EXPECT_EQ(saved.st_ino, spooled.st_ino); // linked, not copied
    EXPECT_EQ(saved.st_mode & 0777, 0600u);
    EXPECT_EQ(lseek(l->fd, 0, SEEK_CUR), 0);
    // Saved twice: a second name, then the form's end leaves the first.
    ASSERT_EQ(vyx_savefile(l, dir.file("l2").c_str()), 0);
    // The saved names hold the content by themselves, so closing the form's descriptor does not
    // take it away.
    vyx_freeformdata();
    EXPECT_EQ(vyxtest::read_file(dir.file("l2")), std::string(1000, 'L'));
}

TEST_F(Spool, SaveFileCopiesAcrossFileSystems)
{
    TempDir dir;
    struct stat shm {
    }, here{};
    // Two paths are on different file systems when their st_dev differ; if they were the same, the
    // file could be linked and no copy would be tested.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system";
    ScopedEnv tmp({{"TMPDIR", std::string("/dev/shm")}});
    ASSERT_EQ(post(two_files), 0);
    const vyxfile *l = vyx_getfile("l");
    ASSERT_EQ(vyx_savefile(l, dir.file("l").c_str()), 0)
        << std::strerror(vyxsyserr);
    EXPECT_EQ(vyxtest::read_file(dir.file("l")), std::string(1000, 'L'));
    // The copy must leave the offset at the start, so that the file can be read or saved again.
    EXPECT_EQ(lseek(l->fd, 0, SEEK_CUR), 0);
}

TEST_F(Spool, SaveFileRefusesAnExistingPathAndLeavesNothingWhenItFails)
{
    TempDir dir;
    ScopedEnv tmp({{"TMPDIR", dir.path()}});
    vyx_def_spool = 5;
    ASSERT_EQ(post(two_files), 0);
    dir.write("taken", "keep me");
    // The link points to a file that does not exist. A save that followed it would create that
    // file, which the access check below would find.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // With the setting at 5, s is in memory and l is spooled, so both ways of saving meet a path
    // that is taken.
    for (const char *name : {"s", "l"}) {
        const vyxfile *f = vyx_getfile(name);
        for (const char *path : {"taken", "link"}) {
            vyxerrno = 0;
            EXPECT_EQ(vyx_savefile(f, dir.file(path).c_str()), -1)
                << name << path;
            EXPECT_EQ(vyxerrno, 1);
            EXPECT_EQ(vyxsyserr, EEXIST);
        }
        EXPECT_EQ(vyxtest::read_file(dir.file("taken")), "keep me");
        EXPECT_EQ(access(dir.file("target").c_str(), F_OK), -1);
    }
    // A write that fails midway takes back the new file.
    vyx_fail_write_at(1, EIO);
    // Saving s writes its bytes from memory and so meets the failing write; l, on the same file
    // system, would be linked without one.
    EXPECT_EQ(vyx_savefile(vyx_getfile("s"), dir.file("new").c_str()), -1);
    vyx_fail_write_at(0, 0);
    EXPECT_EQ(vyxsyserr, EIO);
    EXPECT_EQ(access(dir.file("new").c_str(), F_OK), -1);
    EXPECT_EQ(vyx_savefile(vyx_getfile("s"), dir.file("no/such").c_str()), -1);
    EXPECT_EQ(vyxsyserr, ENOENT);
    EXPECT_EQ(vyx_savefile(nullptr, dir.file("x").c_str()), -1);
    EXPECT_EQ(vyxerrno, 14);
    EXPECT_EQ(vyx_savefile(vyx_getfile("s"), nullptr), -1);
    EXPECT_EQ(vyxerrno, 14);
}

// A save killed halfway through its copy (here by the file size limit's
// SIGXFSZ, which stops the process at a known point of it) leaves nothing
// in the target folder, under the final name or any other, and the retry
// stores the whole file. Both ways a save copies: a file in memory, and a
// spooled file on another file system than the target.
TEST_F(Spool, ASaveKilledHalfwayLeavesNothingAndTheRetrySucceeds)
{
    const std::size_t size = 8u << 20;
    std::string content(size, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a block that is lost,
    // repeated or out of place changes the content.
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>('a' + i % 23);
    const std::string body =
        crlf("--b\n" + cd + "name=f; filename=f.bin\n\n") + content +
        "\r\n--b--\r\n";
    struct Case {
        const char *what, *tmpdir;
        int spool;
    };
    TempDir dir;
    for (const Case &c : {Case{"in memory", "", 0},
                          Case{"spooled on another file system", "/dev/shm",
                               4096}}) {
        SCOPED_TRACE(c.what);
        TempDir target;
        struct stat tmp_fs {
        }, target_fs{};
        // An empty tmpdir marks the in-memory case, which needs no second file system and passes
        // over the stat calls.
        if (*c.tmpdir && (stat(c.tmpdir, &tmp_fs) != 0 ||
                          stat(target.path().c_str(), &target_fs) != 0 ||
                          tmp_fs.st_dev == target_fs.st_dev)) {
            std::printf("skipped: %s: no second file system\n", c.what);
            // Goes on to the next case, where GTEST_SKIP would leave the whole test.
            continue;
        }
        ScopedEnv tmp({{"TMPDIR", *c.tmpdir ? c.tmpdir : dir.path()}});
        vyx_def_spool = c.spool;
        vyx_def_maxdata = 16 << 20;
        ASSERT_EQ(post(body), 0) << vyx_errdetail();
        const vyxfile *f = vyx_getfile("f");
        ASSERT_TRUE(f && f->size == size);
        // Confirms that the file is kept the way the case is meant to test, before the save is
        // tried.
        ASSERT_EQ(f->fd >= 0, c.spool != 0);
        const std::string path = target.file("saved.bin");
        // The child inherits the form already read, and the limits set below do not touch the
        // parent, which makes the retry.
        pid_t pid = fork();
        if (pid == 0) {
            // 4 MiB of the 8 MiB file. A write that starts at this limit raises SIGXFSZ, whose
            // default action ends the process.
            rlimit half{size / 2, size / 2}, no_core{0, 0};
            setrlimit(RLIMIT_FSIZE, &half);
            // That default action also dumps core, which a limit of 0 prevents.
            setrlimit(RLIMIT_CORE, &no_core);
            vyx_savefile(f, path.c_str());
            // Reached only when the save was not stopped; the plain exit then fails the signal
            // check in the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            << "the save was not stopped halfway: status " << status;
        EXPECT_EQ(entries(target.path()), std::vector<std::string>{});
        // The parent saves the same file again. A spooled descriptor shares its offset with the
        // child, so the comparison below would also show a retry that began partway through.
        ASSERT_EQ(vyx_savefile(f, path.c_str()), 0)
            << std::strerror(vyxsyserr);
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of 8 MiB.
        EXPECT_TRUE(vyxtest::read_file(path) == content);
        EXPECT_EQ(entries(target.path()),
                  std::vector<std::string>{"saved.bin"});
        vyx_freeformdata();
    }
}
