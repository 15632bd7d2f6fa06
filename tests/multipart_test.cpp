// multipart/form-data bodies: the parser's fields and files, every
// malformed shape with its code, and the delimiter search on data that keeps
// almost matching it.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "intake/multipart.h"
#include "support.h"

using vyxtest::crlf;

namespace {

// Bytes outside the visible ASCII range as \xNN, so that rows read plainly.
std::string shown(const char *p, std::size_t n)
{
    // The backslash is escaped too, so a literal backslash in the data can't be mistaken for the
    // start of an escape. Byte 0x0d comes out as \x0d, its high half first.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // Without the unsigned type, a byte such as 0xff could be negative, and its shift would
        // index before the start of hex.
        auto c = static_cast<unsigned char>(p[i]);
        if (c >= ' ' && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A body parsed into fresh lists, released with them.
struct Parsed {
    // The parser works on this copy, and the files' data points into it, so it has to live as long
    // as the files list.
    std::string buf;
    vyxlist *fields = vyx_newlist();
    vyxlist *files = vyx_newlist();
    int result = 0;
    int code = 0;

    // Parsing happens on construction. The result and vyxerrno are saved at once, so later library
    // calls can't disturb what a test checks.
    Parsed(const std::string &body, std::string_view boundary,
           int maxcount = 1000)
        : buf(body)
    {
        // The limit is set on the fields list alone, yet the parser counts fields and files
        // together against it.
        fields->maxcount = maxcount;
        vyxerrno = 0;
        // The length is passed separately because a body may hold NUL bytes.
        result = vyx_parsemultipart(fields, files, buf.data(), body.size(),
                                    boundary);
        code = vyxerrno;
    }
    ~Parsed()
    {
        vyx_free_file_list(files);
        // For the fields, the nodes and the list structure are released in two steps; the files
        // list is given up in one call.
        vyx_freedata(fields);
        std::free(fields);
    }
    // A copy would hold the same two list pointers and release them a second time.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    // "name=value" per field, then "name=[filename|type|data]" per file.
    std::string render() const
    {
        // Fields come first whatever the order in the body: parts f, t, f render as t, f, f.
        // Expected strings must follow this order.
        std::string out;
        for (vyxnode *n = fields->head; n; n = n->next) {
            auto *v = static_cast<const char *>(n->value);
            out.append(out.empty() ? "" : " ").append(n->name).append("=");
            // A field's value is read up to its NUL, whereas a file's data below is read by its
            // size and may hold NULs.
            out += shown(v, std::strlen(v));
        }
        for (vyxnode *n = files->head; n; n = n->next) {
            auto *f = static_cast<const vyxfile *>(n->value);
            out.append(out.empty() ? "" : " ").append(n->name).append("=[");
            out.append(f->filename).append("|").append(f->type).append("|");
            out += shown(f->data, f->size) + "]";
        }
        return out;
    }
};

// Has no line end, so that a row can go on with its parameters and close the header itself.
const char cd[] = "Content-Disposition: form-data; ";

} // namespace

TEST(Multipart, ReadsFieldsAndFiles)
{
    // Each line here fails as a delimiter in its own way: a letter short, a letter too many, text
    // after the padding, text after the closing dashes, a single dash. The row using it adds it
    // outside crlf(), so its bare line feeds stay as they are.
    const std::string near =
        "\r\n--boundar\n--boundaryX\r\n--boundary \tx"
        "\n--boundary--x\r\n--boundary-";
    // The line end before a delimiter belongs to the delimiter, not to the data: "1" and a line
    // end before --boundary gives the value 1. In the path row both kinds of slash separate
    // components, and a last component of "..", "." or nothing leaves an empty file name. In the
    // epilogue row, part c follows the closing boundary and is therefore not read.
    const struct {
        const char *what;
        std::string body, parts;
    } cases[] = {
        {"one field",
         crlf("--boundary\nContent-Disposition: form-data; name=\"a\"\n\n1\n"
              "--boundary--\n"),
         "a=1"},
        {"fields as sent: not URL-decoded, '+' kept, empty value",
         crlf("--boundary\n" + std::string(cd) +
              "name=q\n\na+b%21\n"
              "--boundary\n" +
              cd + "name=e\n\n\n--boundary--\n"),
         "q=a+b%21 e="},
        {"several files of one field, a field between them",
         crlf("--boundary\n" + std::string(cd) +
              "name=\"f\"; filename=\"a.txt\"\nContent-Type: text/plain\n\n"
              "hello\n--boundary\n" +
              cd + "name=\"t\"\n\nx\n--boundary\n" + cd +
              "name=\"f\"; filename=\"b.bin\"\n"
              "Content-Type: application/octet-stream\n\n\x01\x02\n"
              "--boundary--\n"),
         "t=x f=[a.txt|text/plain|hello] f=[b.bin|application/octet-stream|"
         "\\x01\\x02]"},
        {"an empty file input",
         crlf("--boundary\n" + std::string(cd) +
              "name=\"f\"; filename=\"\"\n"
              "Content-Type: application/octet-stream\n\n\n--boundary--\n"),
         "f=[|application/octet-stream|]"},
        {"no Content-Type: an empty type",
         crlf("--boundary\n" + std::string(cd) +
              "name=f; filename=a\n\nz\n"
              "--boundary--\n"),
         "f=[a||z]"},
        {"binary data: NUL, CR, LF and near-boundaries stay data",
         crlf("--boundary\n" + std::string(cd) + "name=f; filename=x\n\n") +
             std::string("\0\r\r\n\n", 5) + near + "\r\n--boundary--\r\n",
         "f=[x||\\x00\\x0d\\x0d\\x0a\\x0a" + shown(near.data(), near.size()) +
             "]"},
        {"case-free names, quoted and token values, blanks around ; and =",
         crlf("--boundary\ncontent-DISPOSITION:Form-Data ;NAME = \"a b\" ; "
              "FileName=c.txt\nCONTENT-TYPE:   text/plain; charset=utf-8  \n"
              "X-Other: ignored\n\n.\n--boundary--\n"),
         "a b=[c.txt|text/plain; charset=utf-8|.]"},
        {"quoted-pair: only \\\" and \\\\ lose their backslash",
         crlf("--boundary\n" + std::string(cd) +
              "name=\"a\\\"b\\\\c\\d\"\n\nv\n--boundary--\n"),
         "a\"b\\c\\d=v"},
        {"the file name keeps only its last path component",
         crlf("--boundary\n" + std::string(cd) +
              "name=f; filename=\"C:\\Users\\me\\cv.pdf\"\n\n1\n--boundary\n" +
              cd + "name=f; filename=\"../../etc/passwd\"\n\n2\n--boundary\n" +
              cd + "name=f; filename=\"..\"\n\n3\n--boundary\n" + cd +
              "name=f; filename=\"a/.\"\n\n4\n--boundary\n" + cd +
              "name=f; filename=\"a/\"\n\n5\n--boundary--\n"),
         "f=[cv.pdf||1] f=[passwd||2] f=[||3] f=[||4] f=[||5]"},
        {"bare LF line ends",
         "--boundary\nContent-Disposition: form-data; name=a\n\n1\n"
         "--boundary\nContent-Disposition: form-data; name=b\n\n\r\n"
         "--boundary--",
         "a=1 b="},
        {"preamble, padding after the boundaries, epilogue",
         crlf("This is a preamble.\n--boundary \t\n" + std::string(cd) +
              "name=a\n\n1\n--boundary  \n" + cd +
              "name=b\n\n2\n"
              "--boundary-- \n--boundary\n" +
              cd + "name=c\n\n3\n"),
         "a=1 b=2"},
        {"the closing boundary at the very end",
         crlf("--boundary\n" + std::string(cd) + "name=a\n\n1\n") +
             "--boundary--",
         "a=1"},
        {"only the closing boundary: an empty form", "--boundary--\r\n", ""},
        {"a line like the boundary opens no part",
         crlf("--boundaryX\n--boundary\n" + std::string(cd) +
              "name=a\n\n1\n--boundary--\n"),
         "a=1"},
        {"unknown parameters are skipped",
         crlf("--boundary\n" + std::string(cd) +
              "x=1; name=a; filename*=UTF-8''b\n\n1\n--boundary--\n"),
         "a=1"},
    };
    for (const auto &c : cases) {
        // A fresh pair of lists for each row, so no part can leak from one case into the next.
        Parsed p(c.body, "boundary");
        EXPECT_EQ(p.result, 0) << c.what << ": code " << p.code;
        EXPECT_EQ(p.render(), c.parts) << c.what;
    }
}

TEST(Multipart, RefusesMalformedBodiesKeepingThePartsBefore)
{
    // A whole part a=1 followed by a delimiter that opens the next part. Rows append something
    // broken, and a=1 must survive the failure.
    const std::string ok = std::string(cd) + "name=a\n\n1\n--b\n";
    // The cut rows show when a part counts as whole. After "--b-" the delimiter could still be
    // completed, so c=3 is kept; after "--bx" the line can't be a delimiter, so the data of c has
    // no end and the part is dropped.
    const struct {
        const char *what;
        std::string body;
        int code;
        std::string parts; // read before the failure
    } cases[] = {
        {"empty body", "", 6, ""},
        {"no boundary at all", crlf("a=1\n"), 6, ""},
        {"boundary without its line end", "--b", 6, ""},
        {"no closing boundary", crlf("--b\n" + ok + cd + "name=c\n\n3\n"), 6,
         "a=1"},
        {"the last delimiter is not closing", crlf("--b\n" + ok), 6, "a=1"},
        {"headers that never end", crlf("--b\n" + ok + cd + "name=c\n"), 6,
         "a=1"},
        {"no headers", crlf("--b\n" + ok + "\nx\n--b--\n"), 6, "a=1"},
        {"no Content-Disposition",
         crlf("--b\n" + ok + "Content-Type: text/plain\n\nx\n--b--\n"), 6,
         "a=1"},
        {"disposition other than form-data",
         crlf("--b\n" + ok +
              "Content-Disposition: attachment; name=c\n\nx\n"
              "--b--\n"),
         6, "a=1"},
        {"no name",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; filename=c\n\n"
              "x\n--b--\n"),
         6, "a=1"},
        {"name without value",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; name\n\nx\n"
              "--b--\n"),
         6, "a=1"},
        {"quote never closes",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; name=\"c\n\nx\n"
              "--b--\n"),
         6, "a=1"},
        {"text after a quoted value",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; name=\"c\"d\n\n"
              "x\n--b--\n"),
         6, "a=1"},
        {"name given twice",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; name=c; name=d\n"
              "\nx\n--b--\n"),
         6, "a=1"},
        {"filename given twice",
         crlf("--b\n" + ok +
              "Content-Disposition: form-data; name=c; "
              "filename=x; filename=y\n\nx\n--b--\n"),
         6, "a=1"},
        {"Content-Disposition given twice",
         crlf("--b\n" + ok + cd + "name=c\n" + cd + "name=d\n\nx\n--b--\n"), 6,
         "a=1"},
        {"a header line without a colon",
         crlf("--b\n" + ok + cd + "name=c\nnonsense\n\nx\n--b--\n"), 6, "a=1"},
        // Cut inside the delimiter line after a part: that part is whole.
        {"cut right after a delimiter",
         crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--b", 6, "a=1 c=3"},
        {"cut after a delimiter's first dash",
         crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--b-", 6, "a=1 c=3"},
        {"cut inside its padding",
         crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--b \t\r", 6, "a=1 c=3"},
        {"cut inside the closing line's CRLF",
         crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--b--\r", 6, "a=1 c=3"},
        {"a longer line ends no part",
         crlf("--b\n" + ok + cd + "name=c\n\n3\n") + "--bx", 6, "a=1"},
    };
    for (const auto &c : cases) {
        Parsed p(c.body, "b");
        // Failure doesn't empty the lists: the caller gets -1 together with the parts already
        // read, and still has to release them.
        EXPECT_EQ(p.result, -1) << c.what;
        EXPECT_EQ(p.code, c.code) << c.what;
        EXPECT_EQ(p.render(), c.parts) << c.what;
    }
}

TEST(Multipart, FieldsAndFilesTogetherStopAtTheListLimit)
{
    std::string body = "--b\r\n";
    for (const char *part : {"name=a", "name=f; filename=x", "name=c"})
        body += std::string(cd) + part + "\r\n\r\nv\r\n--b\r\n";
    // Turns the last delimiter into the closing one: the body ends in "--b" and CRLF, and those
    // two final bytes become "--".
    body.replace(body.size() - 2, 2, "--");
    {
        // The field a and the file f use up the limit of 2, so c is refused with code 13 and the
        // first two stay.
        Parsed p(body, "b", 2);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.code, 13);
        EXPECT_EQ(p.render(), "a=v f=[x||v]");
    }
    Parsed unlimited(body, "b", 0); // 0: no limit, as for any list
    EXPECT_EQ(unlimited.result, 0);
    EXPECT_EQ(unlimited.render(), "a=v c=v f=[x||v]");
}

TEST(Multipart, RefusesNullArgumentsAndABadBoundary)
{
    char text[] = "--b--";
    // One list can stand for both fields and files here, since every call is refused before it
    // stores a part.
    vyxlist *l = vyx_newlist();
    vyxerrno = 0;
    EXPECT_EQ(vyx_parsemultipart(nullptr, l, text, 5, "b"), -1);
    EXPECT_EQ(vyxerrno, 14);
    EXPECT_EQ(vyx_parsemultipart(l, l, nullptr, 5, "b"), -1);
    EXPECT_EQ(vyxerrno, 14);
    // A boundary has 1 to 70 characters; the empty one and the one of 71 lie just outside that
    // range.
    EXPECT_EQ(vyx_parsemultipart(l, l, text, 5, ""), -1);
    EXPECT_EQ(vyxerrno, 12);
    EXPECT_EQ(vyx_parsemultipart(l, l, text, 5, std::string(71, 'b')), -1);
    EXPECT_EQ(vyxerrno, 12);
    std::free(l);
}

// The search compares many starts at once: every length and alignment of
// data that keeps almost forming the delimiter must come back whole, and the
// delimiter right after it must be found.
TEST(Multipart, DataOfNearDelimitersComesBackWholeAtEveryAlignment)
{
    // Pieces that never join into "\n--bbx" followed by a line end or "--".
    static const char *const pieces[] = {"\r",          "\n",       "-",
                                         "b",           "\n--bb",   "\n--bbxy",
                                         "\r\n--bbx-y", "\n--bbx ."};
    // The fixed seed makes every run build the same bodies, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        // Lengths of 0 to 36 shift where the data starts in the buffer. Over 400 rounds each
        // length comes up at least ten times, with different data.
        std::string preamble(static_cast<std::size_t>(round % 37), 'p');
        std::string data;
        // Pieces are added until this length is reached, so the data may run past it by up to 8
        // bytes, the longest piece having 9.
        std::size_t want = rng() % 200;
        while (data.size() < want)
            data += pieces[rng() % std::size(pieces)];
        // Data may itself end in CR or LF. Only the one CRLF before the closing delimiter is taken
        // off, so data ending in "\r" must keep that byte.
        std::string body = preamble + "\r\n--bbx\r\n" + cd +
                           "name=f; filename=d\r\n\r\n" + data +
                           "\r\n--bbx--\r\n";
        Parsed p(body, "bbx");
        // Has to stop the test on failure, because the next line reads the first file without
        // checking that there is one.
        ASSERT_EQ(p.result, 0) << shown(body.data(), body.size());
        const vyxfile *f = static_cast<const vyxfile *>(p.files->head->value);
        ASSERT_EQ(std::string(f->data, f->size), data)
            << shown(body.data(), body.size());
        // In the body, a CR followed the data at this place. The parser puts a NUL there, so the
        // data can also be read as a C string, and the buffer has to be writable.
        EXPECT_EQ(f->data[f->size], '\0');
    }
}

TEST(Multipart, ABinaryFileOfEveryByteValueComesBackByteForByte)
{
    std::mt19937 rng(11);
    // 307200 bytes, an average of 1200 for each byte value, so NUL, CR, LF and dashes turn up all
    // through the data.
    std::string data(300 * 1024, '\0');
    for (char &c : data)
        c = static_cast<char>(rng());
    // The boundary's own four dashes follow the two of the delimiter, so each delimiter line
    // starts with six.
    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string body = "--" + boundary + "\r\n" + cd +
                       "name=\"up\"; filename=\"r.bin\"\r\nContent-Type: "
                       "application/octet-stream\r\n\r\n" +
                       data + "\r\n--" + boundary + "--\r\n";
    Parsed p(body, boundary);
    ASSERT_EQ(p.result, 0);
    ASSERT_NE(p.files->head, nullptr);
    const vyxfile *f = static_cast<const vyxfile *>(p.files->head->value);
    EXPECT_EQ(f->size, data.size());
    // Compared inside EXPECT_TRUE, so that a mismatch doesn't print both 300 KB strings.
    EXPECT_TRUE(std::string_view(f->data, f->size) == data);
    // No copy: the data lies inside the body buffer.
    EXPECT_GE(f->data, p.buf.data());
    EXPECT_LE(f->data + f->size, p.buf.data() + p.buf.size());
}
