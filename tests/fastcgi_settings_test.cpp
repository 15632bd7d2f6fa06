// The table of process settings against the manual: every VYX_ name the
// header, vyx(3) and the deployment guide mention is a setting of the table
// or one of the few VYX_ names that are no environment setting, and every
// setting is documented in each, with the range the checks use.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fastcgi/fcgi.h"
#include "support.h"

namespace {

// VYX_ names in the documents that are no setting a program reads from its
// environment: the header's guard, the cookie flags, the macro that keeps
// <iostream> out of vyx.hpp, and the guide's example of a misspelt name.
const std::set<std::string> not_settings = {
    "VYX_H",
    "VYX_SECURE",
    "VYX_HTTPONLY",
    "VYX_SAMESITE_LAX",
    "VYX_SAMESITE_STRICT",
    "VYX_SAMESITE_NONE",
    "VYX_NO_IOSTREAMS",
    "VYX_LISTN",
    // the kinds of field vyx_checkform() checks
    "VYX_TEXT",
    "VYX_INT",
    "VYX_NUMBER",
    "VYX_BOOL",
    "VYX_CHOICE",
    "VYX_EMAIL",
    "VYX_DATE",
};

const char *const documents[] = {"library/vyx.h", "docs/vyx.3",
                                 "docs/deploy.md"};

std::string document(const char *name)
{
    return vyxtest::read_file(std::string(VYX_SOURCE_DIR) + "/" + name);
}

std::set<std::string> vyx_names(const std::string &text)
{
    std::set<std::string> names;
    for (std::size_t at = text.find("VYX_"); at != std::string::npos;
         at = text.find("VYX_", at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) ||
                       text[at - 1] == '_'))
            continue;
        std::size_t end = at + 4;
        while (end < text.size() &&
               (std::isupper(static_cast<unsigned char>(text[end])) ||
                std::isdigit(static_cast<unsigned char>(text[end])) ||
                text[end] == '_'))
            ++end;
        if (end > at + 4)
            names.insert(text.substr(at, end - at));
    }
    return names;
}

bool is_setting(const std::string &name)
{
    return std::any_of(std::begin(fcgi::process_settings),
                       std::end(fcgi::process_settings),
                       [&](const fcgi::ProcessSetting &s) {
                           return name == s.name;
                       });
}

} // namespace

TEST(FastCgiSettingsTable, EveryDocumentedNameIsASettingOrListedAsNone)
{
    for (const char *doc : documents) {
        SCOPED_TRACE(doc);
        for (const std::string &name : vyx_names(document(doc)))
            EXPECT_TRUE(is_setting(name) || not_settings.count(name))
                << name << " is neither in fcgi::process_settings nor a "
                << "known non-setting";
    }
}

TEST(FastCgiSettingsTable, EverySettingIsDocumentedWithItsRange)
{
    const std::string header = document("library/vyx.h");
    const std::string manual = document("docs/vyx.3");
    const std::string guide = document("docs/deploy.md");
    for (const fcgi::ProcessSetting &s : fcgi::process_settings) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(std::string_view(s.meaning).size() > 10);
        EXPECT_TRUE(is_setting(s.name));
        EXPECT_FALSE(not_settings.count(s.name));
        for (const std::string *text : {&header, &manual, &guide})
            EXPECT_NE(text->find(s.name), std::string::npos);
        if (s.kind != fcgi::SettingKind::Number)
            continue;
        // The guide's row for the setting gives the range the check uses.
        std::size_t row = guide.find(std::string("| `") + s.name);
        ASSERT_NE(row, std::string::npos);
        std::string line = guide.substr(row, guide.find('\n', row) - row);
        EXPECT_NE(line.find(std::to_string(s.low) + " to " +
                            std::to_string(s.high)),
                  std::string::npos)
            << line;
        EXPECT_NE(header.find(std::to_string(s.low) + ".." +
                              std::to_string(s.high)),
                  std::string::npos);
    }
}
