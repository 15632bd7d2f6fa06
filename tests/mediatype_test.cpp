// The grammar of header values: a Content-Type value's media type and
// parameters, the boundary of a multipart type, and the case-free match of
// names.
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"

TEST(MediaTypes, BoundaryIsReadFromTheTypeParameters)
{
    const std::string b70(70, 'x');
    const struct {
        std::string params, boundary; // "" for refused
    } cases[] = {
        {"; boundary=abc", "abc"},
        {";boundary=abc", "abc"},
        {" ; BOUNDARY = abc ", "abc"},     // blanks, name case
        {"; boundary=\"a b:c\"", "a b:c"}, // quoted: blanks allowed
        {"; charset=x; boundary=----WebKitFormBoundaryZ",
         "----WebKitFormBoundaryZ"},
        {"; boundary=abc;", "abc"}, // a trailing ';'
        {"; boundary=" + b70, b70},
        {"; boundary=" + b70 + "x", ""}, // 71 characters
        {"; boundary=", ""},
        {"; boundary=\"\"", ""},
        {"", ""},
        {"; charset=utf-8", ""},
        {"; boundary=a; boundary=b", ""}, // which one?
        {"; boundary=\"ab \"", ""},       // ends in a blank
        {"; boundary=\"a\\\"b\"", ""},    // '"' is no boundary byte
        {"; boundary=\"a\\b\"", ""},
        {"; boundary=a\xc3\xa9", ""}, // nor are bytes above 0x7f
        {"; boundary=\"abc", ""},     // quote never closes
        {"boundary=abc", ""},         // no ';' before it
        {"; =abc", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vyx_boundary(c.params), c.boundary) << c.params;
}

TEST(MediaTypes, TypeIsTrimmedAndCutAtTheFirstSemicolon)
{
    const struct {
        const char *value, *type, *params;
    } cases[] = {
        {"multipart/form-data; boundary=x", "multipart/form-data",
         "; boundary=x"},
        {"  text/plain ;a=b", "text/plain", ";a=b"},
        {"text/plain", "text/plain", ""},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const auto &c : cases) {
        MediaType m = vyx_mediatype(c.value);
        EXPECT_EQ(m.type, c.type) << (c.value ? c.value : "(null)");
        EXPECT_EQ(m.params, c.params) << (c.value ? c.value : "(null)");
    }
}

TEST(MediaTypes, NamesMatchWithoutRegardToCaseOfLettersOnly)
{
    const struct {
        std::string s;
        const char *word;
        bool same;
    } cases[] = {
        {"Content-Disposition", "content-disposition", true},
        {"CONTENT-DISPOSITION", "content-disposition", true},
        {"content\rdisposition", "content-disposition",
         false}, // '\r' | 0x20 is '-'
        {"Content-Dispositioo", "content-disposition", false},    // last of 19
        {"Dontent-Disposition", "content-disposition", false},    // first
        {"content-dispositio\xee", "content-disposition", false}, // 0xce | 0x20
        {"Multipart/Form-DATA", "multipart/form-data", true},
        {"multipart\x0fform-data", "multipart/form-data", false}, // '/' & ~0x20
        {"FILENAME", "filename", true}, // exactly eight
        {"filenamE", "filename", true},
        {"filenam\x05", "filename", false},
        {"Form-Data", "form-data", true},
        {"form\x0d"
         "data",
         "form-data", false},
        {"nAmE", "name", true},
        {"nam", "name", false},
        {"", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(equal_nocase(c.s, c.word), c.same)
            << ::testing::PrintToString(c.s);
}
