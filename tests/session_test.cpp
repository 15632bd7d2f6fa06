// Sessions: ids no visitor can choose, the cookie's flags, data of any bytes
// kept across requests, the byte cap, renewal, ending, expiry and the sweep,
// the lock that keeps two requests of one session from losing each other's
// change, and a crash that leaves the old data and no lock.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"
#include "vyx.h"

using vyxtest::capture_stdout;
using vyxtest::ScopedEnv;
using vyxtest::TempDir;

namespace {

// Fixture for the tests that open real sessions. A typical test plays a row of visitors: request()
// runs one whole request against dir, the id in its Answer becomes the next request's cookie
// through cookie_for(), and the file named by that id is aged, locked or replaced in between.
// Checks inside a request's body see the live session, checks after it see what was saved.
class Session : public vyxtest::FreshLibrary {
protected:
    // The lock wait and the lookup mode outlive a single request, and some tests leave them
    // changed: the busy test leaves 100 ms, the killed worker test 0, the waiter test lookup by
    // name. They are put back here so that the next test in the process does not inherit them.
    void TearDown() override
    {
        vyx_session_wait_ms(-1);
        vyx_session_lookup_always(false);
        vyxtest::FreshLibrary::TearDown();
    }
    // The session folder. GoogleTest builds a new fixture object for each test, so a test never
    // meets another one's session files here.
    TempDir dir;
};

// What one request() left behind. rc is the result of vyx_session_start() alone; a failure in the
// body or in the save at the end does not show in it.
struct Answer {
    int rc = 0;
    std::string head; // what the request wrote
    std::string id;   // the id its Set-Cookie line gave, or ""
};

// The first "vyxsid=" followed by exactly 43 base64url characters and ';'.
// (No std::regex: GCC 12 warns inside its header in the sanitizer build.)
std::string id_in(const std::string &head)
{
    // The key is also the tail of "__Host-vyxsid=", so the one search finds the id under the HTTP
    // and the HTTPS name alike.
    const std::string key = "vyxsid=";
    auto b64 = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
               c == '-';
    };
    // A match with the wrong length does not end the search. The line that deletes a cookie,
    // "vyxsid=; Max-Age=0", gives n = 0 and is passed over, so a request that ends its session has
    // the id "".
    for (std::size_t at = head.find(key); at != std::string::npos;
         at = head.find(key, at + 1)) {
        std::size_t from = at + key.size(), n = 0;
        while (from + n < head.size() && b64(head[from + n]))
            ++n;
        // 43 is the length of 256 random bits at 6 bits a digit: 42 digits carry 252 bits and one
        // more carries the last 4. The run is counted to its end first, so 44 digits are refused
        // and not cut to 43.
        if (n == 43 && from + n < head.size() && head[from + n] == ';')
            return head.substr(from, 43);
    }
    return "";
}

// One request of a visitor sending cookie: start, then body, then the end of
// the request (vyx_freeall(), which saves).
Answer request(const std::string &folder, const std::string &cookie,
               const std::function<void()> &body = {}, bool https = false)
{
    // An empty cookie is passed as no value at all, not as an empty HTTP_COOKIE. The variables
    // must hold until the function returns, since the start and the end of the request both run
    // under them.
    ScopedEnv env(
        {{"REQUEST_METHOD", "GET"},
         {"HTTP_COOKIE",
          cookie.empty() ? std::nullopt : std::optional<std::string>(cookie)},
         {"HTTPS", https ? std::optional<std::string>("on") : std::nullopt}});
    Answer a;
    a.head = capture_stdout([&] {
        a.rc = vyx_session_start(folder.c_str());
        // After a failed start the body is skipped, so expectations written in it say nothing
        // then; a test that depends on them should check rc too. A failing ASSERT in a body leaves
        // that lambda only, and the request still ends normally.
        if (a.rc == 0 && body)
            body();
        // Runs after a failed start as well. It sits inside the capture, so anything the end of
        // the request prints is part of head, and the session is on disk before request() returns.
        vyx_freeall();
    });
    a.id = id_in(a.head);
    return a;
}

// a then b; GCC 12 warns falsely on "literal" + std::string.
std::string cat(std::string a, const std::string &b)
{
    return a.append(b);
}

std::string cookie_for(const std::string &id)
{
    return cat("vyxsid=", id);
}

bool exists(const std::string &path)
{
    // lstat() does not follow a symbolic link, so a link left behind counts as existing even if
    // its target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Moves a file's last use back by seconds.
void age(const std::string &path, long seconds)
{
    timespec t[2];
    // Access time (t[0]) and modification time (t[1]) are both moved, in whole seconds. The
    // creation time of a session is not touched by this: it is written in the file's first line.
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST_F(Session, NewSessionSetsCookieWithTheFlagsOfItsScheme)
{
    // The "__Host-" prefix obliges browsers to accept the cookie only with Secure and Path=/,
    // hence the different line for HTTPS. With 0 days there is no Max-Age and the cookie ends with
    // the browser session; 30 days give 30 * 86400 = 2592000 seconds.
    const struct {
        bool https;
        int days;
        std::string expected; // with <id> for the id
    } cases[] = {
        {false, 0, "Set-Cookie: vyxsid=<id>; Path=/; HttpOnly; SameSite=Lax\n"},
        {true, 0,
         "Set-Cookie: __Host-vyxsid=<id>; Path=/; Secure; HttpOnly; "
         "SameSite=Lax\n"},
        {false, 30,
         "Set-Cookie: vyxsid=<id>; Max-Age=2592000; Path=/; "
         "HttpOnly; SameSite=Lax\n"},
    };
    for (const auto &c : cases) {
        // Must be set before the request, because the cookie line is written while the session
        // starts.
        vyx_def_session_days = c.days;
        vyxerrno = 0;
        Answer a = request(dir.path(), "", {}, c.https);
        ASSERT_EQ(a.rc, 0) << vyx_errdetail();
        EXPECT_EQ(vyxerrno, 0) << "a success sets no code";
        ASSERT_EQ(a.id.size(), 43u) << a.head;
        std::string want = c.expected;
        want.replace(want.find("<id>"), 4, a.id);
        // The whole output is compared, so a second header line or a stray byte fails the test as
        // surely as a wrong flag.
        EXPECT_EQ(a.head, want);
        struct stat st;
        ASSERT_EQ(stat(dir.file(a.id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(Session, IdsAreFreshRandomBase64url)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // 43 digits and the closing NUL.
        char id[44];
        ASSERT_EQ(vyx_session_newid(id), 0);
        EXPECT_TRUE(vyx_session_idok(id)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

// Every cookie a visitor may forge begins a new session with a new id, and
// nothing outside the folder is ever touched.
TEST_F(Session, HostileCookiesBeginANewSession)
{
    Answer known = request(dir.path(), "");
    ASSERT_EQ(known.rc, 0);
    std::string valid = known.id;
    std::string outside = dir.path() + "/../" + std::string(40, 'A');
    std::string expired;
    {
        Answer e = request(dir.path(), "");
        expired = e.id;
        // One second past the default idle limit of 1800 seconds.
        age(dir.file(expired), 1801);
    }
    std::string last_bits =
        valid; // 256 bits leave the last digit's 2 low bits 0
    // 'B' is the digit of value 1, so it sets the lowest bit of the last digit, which is 0 in an
    // id made from 256 bits. Length and alphabet are still right; only this bit tells the id from
    // a real one.
    last_bits.back() = 'B';
    // The forged ids with a path, an escape or a NUL keep the full 43 characters: "../" replaces 3
    // digits, "%2e%2e%2f" replaces 9 and "%00" replaces 3. A check of the length alone would let
    // them pass, so these rows test the check of the characters.
    const struct {
        std::string cookie;
        const char *why;
    } cases[] = {
        {cookie_for(valid.substr(0, 42)), "too short"},
        {cookie_for(valid + "A"), "too long"},
        {cookie_for(cat("../", valid.substr(3))), "a path"},
        {cookie_for(cat("%2e%2e%2f", valid.substr(9))), "an escaped path"},
        {cookie_for(valid.substr(0, 20) + "%00" + valid.substr(23)), "a NUL"},
        {cookie_for(valid.substr(0, 42) + "="), "padding"},
        {cookie_for(valid.substr(0, 42) + "+"), "not url-safe"},
        {cookie_for(last_bits), "not an id the library makes"},
        {cookie_for(cat(valid[0] == 'A' ? "B" : "A", valid.substr(1))),
         "well formed, no file"},
        {cookie_for(expired), "expired"},
        {"vyxsid=", "empty"},
        {cat("__Host-vyxsid=", valid), "the HTTPS name over HTTP"},
    };
    for (const auto &c : cases) {
        Answer a = request(dir.path(), c.cookie);
        ASSERT_EQ(a.rc, 0) << c.why;
        EXPECT_EQ(a.id.size(), 43u) << c.why << ": " << a.head;
        EXPECT_NE(a.id, valid) << c.why;
        EXPECT_NE(a.id, expired) << c.why;
    }
    EXPECT_FALSE(exists(dir.file(expired))) << "an expired file is removed";
    EXPECT_TRUE(exists(dir.file(valid)));
    EXPECT_FALSE(exists(outside));
    // The one cookie that resumes: no new Set-Cookie line.
    Answer again = request(dir.path(), cookie_for(valid));
    // A Set-Cookie line is written when a session is new, so empty output is the sign that the old
    // one was resumed.
    EXPECT_EQ(again.head, "");
}

TEST_F(Session, AnyBytesRoundTripAndNoValueBecomesAPair)
{
    // Byte 0 is left out because names and values are passed as C strings, which it would end.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    // The pairs imitate the structure of the file. "ann\nrole=admin" would add a role if pairs
    // were split at line feeds, and "0 0\n" looks like the line of lengths that stands before each
    // pair. Reading must go by the lengths and never search the data for a separator.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"user", "ann\nrole=admin"}, {"role", "guest"},
        {"0 0\n", "12 3\n"},         {all, all},
        {"", "empty name"},          {"empty value", ""},
    };
    Answer first = request(dir.path(), "", [&] {
        for (const auto &[n, v] : pairs)
            ASSERT_EQ(vyx_session_set(n.c_str(), v.c_str()), 0);
    });
    Answer second = request(dir.path(), cookie_for(first.id), [&] {
        ASSERT_NE(vyx_Session, nullptr);
        EXPECT_EQ(vyx_Session->count, static_cast<int>(pairs.size()));
        for (const auto &[n, v] : pairs) {
            const char *got = vyx_session_get(n.c_str());
            ASSERT_NE(got, nullptr) << n;
            EXPECT_EQ(got, v);
        }
        EXPECT_STREQ(vyx_session_get("role"), "guest");
        EXPECT_EQ(vyx_session_get("absent"), nullptr);
        // A null value removes the pair, while setting a name that exists replaces its value and
        // adds none. Of the 6 pairs the next request therefore finds 5.
        EXPECT_EQ(vyx_session_set("role", nullptr), 0);
        EXPECT_EQ(vyx_session_set("user", "bob"), 0);
    });
    request(dir.path(), cookie_for(first.id), [&] {
        EXPECT_EQ(vyx_session_get("role"), nullptr);
        EXPECT_STREQ(vyx_session_get("user"), "bob");
        EXPECT_EQ(vyx_Session->count, static_cast<int>(pairs.size()) - 1);
    });
}

TEST_F(Session, DataIsCappedAt64KiBNamesAndValuesCounted)
{
    request(dir.path(), "", [&] {
        // The cap of 65536 counts names and values together. "big" takes 3 + 65532 = 65535 bytes,
        // so the name "a" with an empty value fills the last one and "b" is refused although its
        // value is empty.
        std::string big(65536 - 4, 'x');
        ASSERT_EQ(vyx_session_set("big", big.c_str()), 0); // 3 + 65532
        EXPECT_EQ(vyx_session_set("a", ""), 0);            // exactly 65536
        vyxerrno = 0;
        EXPECT_EQ(vyx_session_set("b", ""), -1);
        EXPECT_EQ(vyxerrno, 15);
        EXPECT_NE(std::strstr(vyx_errdetail(), "65536"), nullptr);
        EXPECT_EQ(vyx_session_get("b"), nullptr) << "a refusal changes nothing";
        // Replacing counts the old value out first.
        big.back() = 'y';
        // With "a" present the total stays at 65536 when "big" gets a value of the same length;
        // adding the old and new sizes together would refuse it. One byte more makes 65537 and
        // fails, until removing "a" frees that byte.
        EXPECT_EQ(vyx_session_set("big", big.c_str()), 0);
        EXPECT_EQ(vyx_session_set("big", (big + "z").c_str()), -1);
        EXPECT_EQ(vyx_session_set("a", nullptr), 0);
        EXPECT_EQ(vyx_session_set("big", (big + "z").c_str()), 0);
    });
}

TEST_F(Session, RenewGivesANewIdForTheSameDataAndKillsTheOld)
{
    Answer first = request(dir.path(), "",
                           [] { vyx_session_set("cart", "3 apples"); });
    std::string renewed;
    // A sign-in: the id changes while the data stays, and a value set after the renewal goes to
    // the new file. Whoever knew the id from before the sign-in must not reach the signed-in
    // session with it, which the last request checks by sending the old cookie.
    Answer signin = request(dir.path(), cookie_for(first.id), [&] {
        ASSERT_EQ(vyx_session_renew(), 0);
        EXPECT_EQ(vyx_session_set("user", "ann"), 0);
    });
    ASSERT_EQ(signin.id.size(), 43u) << signin.head;
    EXPECT_NE(signin.id, first.id);
    EXPECT_FALSE(exists(dir.file(first.id)));
    request(dir.path(), cookie_for(signin.id), [] {
        EXPECT_STREQ(vyx_session_get("cart"), "3 apples");
        EXPECT_STREQ(vyx_session_get("user"), "ann");
    });
    Answer planted = request(dir.path(), cookie_for(first.id), [] {
        EXPECT_EQ(vyx_session_get("user"), nullptr);
    });
    EXPECT_NE(planted.id, first.id);
}

TEST_F(Session, EndRemovesTheFileAndDeletesTheCookie)
{
    Answer first = request(dir.path(), "",
                           [] { vyx_session_set("user", "ann"); });
    Answer out = request(dir.path(), cookie_for(first.id), [] {
        EXPECT_EQ(vyx_session_end(), 0);
        EXPECT_EQ(vyx_Session, nullptr);
        EXPECT_EQ(vyx_session_get("user"), nullptr);
        // Once ended, the session is closed for the rest of the request: reading gives null and
        // writing fails with code 11, the code that also comes when no session was ever started.
        EXPECT_EQ(vyx_session_set("user", "eve"), -1);
        EXPECT_EQ(vyxerrno, 11);
    });
    // A browser replaces a stored cookie only by one of the same name and path, so the deleting
    // line repeats Path=/ and then expires the cookie with Max-Age=0.
    EXPECT_EQ(out.head,
              "Set-Cookie: vyxsid=; Max-Age=0; Path=/; HttpOnly; "
              "SameSite=Lax\n");
    EXPECT_FALSE(exists(dir.file(first.id)));
}

TEST_F(Session, SaveReleasesTheLockAndLeavesDataReadable)
{
    Answer first = request(dir.path(), "", [&] {
        vyx_session_set("n", "1");
        // Saving early ends the writing part of the session. Values can still be read from memory,
        // but set and renew are refused, and the end of the request must not write again: the last
        // request still reads "1".
        ASSERT_EQ(vyx_session_save(), 0);
        EXPECT_STREQ(vyx_session_get("n"), "1");
        EXPECT_EQ(vyx_session_set("n", "2"), -1);
        EXPECT_EQ(vyxerrno, 11);
        EXPECT_EQ(vyx_session_renew(), -1);
        EXPECT_EQ(vyx_session_save(), 0) << "saving twice is harmless";
    });
    // A flock() belongs to the open file, not to the process. This new open() would therefore
    // conflict with a lock the library still held in this same process, and LOCK_NB turns that
    // into a failure at once instead of a hang.
    int fd = open(dir.file(first.id).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "lock still held";
    close(fd);
    request(dir.path(), cookie_for(first.id),
            [] { EXPECT_STREQ(vyx_session_get("n"), "1"); });
}

TEST_F(Session, RefusesWhatItCannotTrust)
{
    TempDir open_dir;
    // One mode per way for another user to write: by group (0770), by others (0702), and by
    // everyone with the sticky bit (01777). The sticky bit only limits deleting and renaming, so
    // it does not make the folder acceptable.
    const struct {
        mode_t mode;
        const char *detail; // part of vyx_errdetail()
    } folders[] = {
        {0770, "writable by group or others"},
        {0702, "writable by group or others"},
        {01777, "writable by group or others"},
    };
    for (const auto &f : folders) {
        ASSERT_EQ(chmod(open_dir.path().c_str(), f.mode), 0);
        Answer a = request(open_dir.path(), "");
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(vyxerrno, 1);
        EXPECT_NE(std::strstr(vyx_errdetail(), f.detail), nullptr)
            << vyx_errdetail();
        EXPECT_EQ(a.head, "") << "no cookie for a refused session";
    }
    chmod(open_dir.path().c_str(), 0700);
    Answer missing = request(dir.file("absent"), "");
    EXPECT_EQ(missing.rc, -1);
    EXPECT_EQ(vyxsyserr, ENOENT);
    // The two arrays run in parallel. One setting at a time is made negative and then put back to
    // 0, which stands for the default, so the error text must name exactly the setting at fault.
    int *settings[] = {&vyx_def_session_days, &vyx_def_session_idle,
                       &vyx_def_session_max};
    const char *names[] = {"vyx_def_session_days", "vyx_def_session_idle",
                           "vyx_def_session_max"};
    for (int i = 0; i < 3; ++i) {
        *settings[i] = -1;
        Answer a = request(dir.path(), "");
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(vyxsyserr, EINVAL);
        EXPECT_NE(std::strstr(vyx_errdetail(), names[i]), nullptr);
        *settings[i] = 0;
    }
    EXPECT_EQ(vyx_session_start(nullptr), -1);
    EXPECT_EQ(vyxerrno, 14);
    EXPECT_EQ(vyx_session_get("x"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_session_save(), -1);
    EXPECT_EQ(vyx_session_end(), -1);
}

TEST_F(Session, ExpiresWhenIdleOrTooOld)
{
    // A limit of 0 means the default, 1800 seconds idle and 86400 seconds in all. The two clocks
    // are separate: unused moves the file's times, age moves the creation time inside the file. In
    // the last row the session was just used, but 150 seconds exceed its maximum of 100.
    struct Case {
        int idle, max;
        long unused, age; // seconds since last use / since creation
        bool kept;
    } cases[] = {
        {0, 0, 1700, 0, true},
        {0, 0, 1900, 0, false}, // past the 1800 s default
        {60, 0, 90, 0, false},
        {0, 0, 0, 86000, true},
        {0, 0, 0, 86500, false}, // past the 86400 s default
        {0, 100, 0, 150, false}, // busy, yet too old
    };
    for (const Case &c : cases) {
        vyx_def_session_idle = c.idle;
        vyx_def_session_max = c.max;
        Answer first = request(dir.path(), "",
                               [] { vyx_session_set("k", "v"); });
        // This step must come before the ageing below, because writing the file sets its
        // modification time to now and would undo it.
        if (c.age) {
            // Write the file again with an earlier creation time.
            vyxlist *l = vyx_newlist();
            vyx_session_put(l, "k", 1, "v", 1);
            std::size_t n;
            char *text = vyx_session_format(l, std::time(nullptr) - c.age, &n);
            dir.write(first.id, std::string(text, n));
            std::free(text);
            vyx_session_clear(l);
            std::free(l);
        }
        if (c.unused)
            age(dir.file(first.id), c.unused);
        Answer next = request(dir.path(), cookie_for(first.id), [&] {
            EXPECT_EQ(vyx_session_get("k") != nullptr, c.kept)
                << c.unused << " " << c.age;
        });
        // A kept session writes no cookie and an expired one is answered with a new id, so head is
        // empty exactly when the session was kept.
        EXPECT_EQ(next.head.empty(), c.kept) << next.head;
    }
}

TEST_F(Session, SweepRemovesOnlyUnusedUnlockedFiles)
{
    // The skip only shifts where the sweep begins in the folder. 12345 is far beyond the handful
    // of files made here, and still both old files must go.
    for (unsigned skip : {0u, 3u, 12345u}) { // wherever it starts, it sees all
        char id[44];
        // Writes a valid file without pairs whose creation time is 0. The fresh one survives the
        // sweep all the same, so the sweep goes by the last use and not by the time in the file.
        auto make = [&](long unused) {
            vyx_session_newid(id);
            dir.write(id, "vyxsession 1 0\n");
            if (unused)
                age(dir.file(id), unused);
            return std::string(id);
        };
        std::string old1 = make(4000), old2 = make(4000), fresh = make(0),
                    held = make(4000);
        // The name a half-written save has: a dot, an id and ".tmp". The call to make() also
        // leaves a fresh session file of that id, which plays no part in the checks.
        std::string temp = cat(cat(".", make(0)), ".tmp");
        dir.write(temp, "half");
        age(dir.file(temp), 4000);
        dir.write("notes.txt", "");
        age(dir.file("notes.txt"), 4000);
        // The lock stands for a request at work. The file is as old as those that are removed, so
        // the lock alone keeps it; it has to be held until the sweep has returned.
        int fd = open(dir.file(held).c_str(), O_RDONLY);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        vyx_session_sweep(folder, skip, 1800);
        close(folder);
        close(fd);
        EXPECT_FALSE(exists(dir.file(old1)));
        EXPECT_FALSE(exists(dir.file(old2)));
        EXPECT_FALSE(exists(dir.file(temp)));
        EXPECT_TRUE(exists(dir.file(fresh)));
        EXPECT_TRUE(exists(dir.file(held))) << "a request holds it";
        EXPECT_TRUE(exists(dir.file("notes.txt"))) << "not the library's";
    }
}

TEST_F(Session, ABusySessionFailsAfterTheWaitInsteadOfStartingAnew)
{
    Answer first = request(dir.path(), "");
    int fd = open(dir.file(first.id).c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Shortens the wait for the test. Starting a new session instead of failing would replace the
    // visitor's cookie and lose the data behind the old id, so no cookie may be written here.
    vyx_session_wait_ms(100);
    Answer busy = request(dir.path(), cookie_for(first.id));
    EXPECT_EQ(busy.rc, -1);
    EXPECT_EQ(vyxsyserr, ETIMEDOUT);
    EXPECT_NE(std::strstr(vyx_errdetail(), "busy"), nullptr);
    EXPECT_EQ(busy.head, "");
    // Closing the only descriptor of this open file drops its lock, and the same cookie works
    // again.
    close(fd);
    EXPECT_EQ(request(dir.path(), cookie_for(first.id)).rc, 0);
}

// ---- the folder's descriptor ------------------------------------------------

// This process's descriptors open on path.
std::vector<int> descriptors_on(const std::string &path)
{
    // Each entry of /proc/self/fd is a link to what the descriptor has open. The comparison is
    // exact, so path must be absolute and free of links, and a folder since removed does not
    // match, because the kernel adds " (deleted)" to its name.
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    for (dirent *e; d && (e = readdir(d)) != nullptr;) {
        char target[4096];
        std::string link = cat("/proc/self/fd/", e->d_name);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            fds.push_back(std::atoi(e->d_name));
    }
    if (d)
        closedir(d);
    return fds;
}

TEST_F(Session, OneDescriptorPerProcessFollowsTheFolderNamed)
{
    TempDir other;
    chmod(other.path().c_str(), 0700);
    // The two folders take turns, so a descriptor left open at a change of folder would pile up to
    // several here. The last request names other, which is why that one is still open after the
    // loop.
    for (int i = 0; i < 5; ++i) {
        request(dir.path(), "", [] { vyx_session_set("k", "v"); });
        request(other.path(), "");
    }
    EXPECT_TRUE(descriptors_on(dir.path()).empty()) << "a change of folder";
    EXPECT_EQ(descriptors_on(other.path()).size(), 1u);
    Answer a = request(dir.path(), "");
    ASSERT_EQ(a.rc, 0);
    EXPECT_TRUE(exists(dir.file(a.id))) << "the folder named, not the kept one";
    EXPECT_TRUE(descriptors_on(other.path()).empty());
    std::vector<int> kept = descriptors_on(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    int flags = fcntl(kept[0], F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "not passed to exec";

    // A relative name names another folder after a chdir: never kept.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    // The relative name is opened for this request and closed with it, which leaves nothing open
    // on other, while the descriptor kept for dir is not given up for it.
    Answer rel = request(".", "");
    EXPECT_EQ(rel.rc, 0);
    EXPECT_TRUE(exists(other.file(rel.id)));
    EXPECT_TRUE(descriptors_on(other.path()).empty());
    EXPECT_EQ(descriptors_on(dir.path()).size(), 1u) << "an absolute one stays";
    ASSERT_EQ(chdir(cwd), 0);
    std::free(cwd);
}

// The program may close the kept descriptor (a daemon closing all) and
// open anything under its number; the folder may be made writable to others,
// or removed and made again. Each start sees it.
TEST_F(Session, TheKeptFolderIsCheckedAtEveryStart)
{
    Answer first = request(dir.path(), "", [] { vyx_session_set("n", "1"); });
    std::vector<int> kept = descriptors_on(dir.path());
    ASSERT_EQ(kept.size(), 1u);

    // Its number reused for another folder: sessions stay in dir, and the
    // program's descriptor stays open.
    TempDir decoy;
    chmod(decoy.path().c_str(), 0700);
    int d = open(decoy.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    // dup2() closes the library's descriptor and puts the decoy under the same number. Once d is
    // closed, that number is the decoy's only descriptor, so the comparison with kept further down
    // fails if the library closes it or opens another.
    ASSERT_EQ(dup2(d, kept[0]), kept[0]);
    close(d);
    request(dir.path(), cookie_for(first.id),
            [] { EXPECT_STREQ(vyx_session_get("n"), "1"); });
    Answer fresh = request(dir.path(), "");
    EXPECT_TRUE(exists(dir.file(fresh.id)));
    EXPECT_FALSE(exists(decoy.file(fresh.id)));
    EXPECT_EQ(descriptors_on(decoy.path()), kept) << "the program's own";
    close(kept[0]);

    // Closed and not reused.
    kept = descriptors_on(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    close(kept[0]);
    EXPECT_EQ(request(dir.path(), cookie_for(first.id)).rc, 0);

    ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
    Answer open_to_group = request(dir.path(), cookie_for(first.id));
    EXPECT_EQ(open_to_group.rc, -1);
    EXPECT_EQ(vyxsyserr, EPERM);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(request(dir.path(), cookie_for(first.id)).rc, 0);

    std::string path = dir.path();
    // The same path now leads to a different directory, while the kept descriptor still refers to
    // the removed one. The session file went with the old folder, so the old cookie gets a new id,
    // and its file must appear in the new folder.
    ASSERT_EQ(std::system(cat("rm -rf ", path).c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Answer again = request(path, cookie_for(first.id));
    EXPECT_EQ(again.rc, 0) << vyx_errdetail();
    EXPECT_TRUE(exists(dir.file(again.id))) << "the folder made again";
    EXPECT_EQ(descriptors_on(path).size(), 1u);
}

TEST_F(Session, LinkCountsAreTrustedOnlyWhereTheyTell)
{
    char shm[] = "/dev/shm/vyxtest-dir.XXXXXX";
    // Without a usable /dev/shm the string stays empty and its row is skipped.
    std::string on_tmpfs = mkdtemp(shm) ? shm : "";
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const struct {
        std::string folder;
        bool kept, links_tell;
    } cases[] = {
        {"/proc", true, false}, // no local disk's file system
        {".", false, false},    // relative: opened at each start
        {on_tmpfs, true, true},
    };
    for (const auto &c : cases) {
        if (c.folder.empty())
            continue;
        SessionFolder f;
        ASSERT_EQ(vyx_session_folder(c.folder.c_str(), &f), 0) << c.folder;
        EXPECT_EQ(f.kept, c.kept) << c.folder;
        EXPECT_EQ(f.links_tell, c.links_tell) << c.folder;
        // The switch must take the link count out of use even for a folder where it would tell, so
        // the folder is opened a second time under it. It is turned off again before the next row,
        // which expects the normal answer first.
        vyx_session_lookup_always(true);
        vyx_session_folder_done(&f);
        ASSERT_EQ(vyx_session_folder(c.folder.c_str(), &f), 0);
        EXPECT_FALSE(f.links_tell) << "a test's lookup by name";
        vyx_session_lookup_always(false);
        vyx_session_folder_done(&f);
    }
    ASSERT_EQ(chdir(cwd), 0);
    std::free(cwd);
    if (!on_tmpfs.empty())
        rmdir(on_tmpfs.c_str());
}

// ---- processes -------------------------------------------------------------

// Runs fn in a child with standard output thrown away; returns its wait
// status.
int in_child(const std::function<void()> &fn)
{
    // Text still in the buffer would be copied by fork() and written by both processes.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        fn();
        std::fflush(stdout);
        // Ends the child without running exit handlers and without returning into the test, where
        // it would go on as a second copy of the test program. _exit() does not flush stdio, hence
        // the call before it.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Session, TwentyProcessesLoseNoIncrement)
{
    Answer first = request(dir.path(), "", [] { vyx_session_set("n", "0"); });
    std::string cookie = cookie_for(first.id);
    constexpr int processes = 20, rounds = 50;
    std::fflush(stdout);
    std::vector<pid_t> pids;
    // All children are started before the first is waited for, so their rounds overlap and compete
    // for the one lock.
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            setenv("HTTP_COOKIE", cookie.c_str(), 1);
            setenv("REQUEST_METHOD", "GET", 1);
            // Failed starts are counted and become the exit status; with 50 rounds the count fits
            // its 8 bits.
            int bad = 0;
            for (int i = 0; i < rounds; ++i) {
                if (vyx_session_start(dir.path().c_str()) != 0) {
                    ++bad;
                    continue;
                }
                const char *n = vyx_session_get("n");
                // A missing value must not pass for a 0: the large negative number throws the
                // final count far off 20 * 50 = 1000.
                int v = n ? std::atoi(n) : -1000000;
                // A pause between read and write, where a missing lock
                // would let another process in.
                usleep(100);
                vyx_session_set("n", std::to_string(v + 1).c_str());
                vyx_freeall();
            }
            _exit(bad);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    request(dir.path(), cookie,
            [] { EXPECT_STREQ(vyx_session_get("n"), "1000"); });
}

// A request waiting for the lock holds a file that the holder's save may
// rename a new one over, or that an end may remove: it must take the file
// under the id then, by its link count or by a lookup by name.
TEST_F(Session, AWaiterTakesTheFileThatIsCurrentOnceItHasTheLock)
{
    for (bool lookup : {false, true}) {
        for (bool removed : {false, true}) {
            vyx_session_lookup_always(lookup);
            Answer first = request(dir.path(), "",
                                   [] { vyx_session_set("n", "old"); });
            std::string cookie = cookie_for(first.id);
            // The test itself plays the request that holds the session, so it decides what happens
            // to the file while the child waits.
            int fd = open(dir.file(first.id).c_str(), O_RDONLY);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                close(fd); // else its lock lives on in the child
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                setenv("HTTP_COOKIE", cookie.c_str(), 1);
                setenv("REQUEST_METHOD", "GET", 1);
                if (vyx_session_start(dir.path().c_str()) != 0)
                    _exit(3);
                const char *n = vyx_session_get("n");
                // The exit status tells the parent what was found: 0 the new value, 1 the old one,
                // 2 no value, 3 a failed start. Status 1 would mean that the child worked on the
                // file that is no longer under the id.
                _exit(!n ? 2 : std::strcmp(n, "new") == 0 ? 0 : 1);
            }
            usleep(200000); // the child waits for the lock meanwhile
            // Either way the file the child has open loses its last name and its link count falls
            // to 0, though it stays readable. rename() puts the finished new file in place in one
            // step, so the id never names a half-written one.
            if (removed) {
                unlink(dir.file(first.id).c_str());
            } else {
                vyxlist *l = vyx_newlist();
                vyx_session_put(l, "n", 1, "new", 3);
                std::size_t n;
                char *text = vyx_session_format(l, std::time(nullptr), &n);
                dir.write(".new", std::string(text, n));
                std::free(text);
                vyx_session_clear(l);
                std::free(l);
                ASSERT_EQ(rename(dir.file(".new").c_str(),
                                 dir.file(first.id).c_str()),
                          0);
            }
            // Releases the lock, and must come after the change above: a child let in earlier
            // would rightly read the old file.
            close(fd);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            // 0: the new data; 2: a new, empty session.
            EXPECT_EQ(WEXITSTATUS(status), removed ? 2 : 0)
                << (lookup ? "lookup" : "link count")
                << (removed ? ", removed" : ", replaced");
        }
    }
}

TEST_F(Session, AForkedChildStartsItsOwnSessionInTheKeptFolder)
{
    Answer first = request(dir.path(), "", [] { vyx_session_set("n", "1"); });
    ASSERT_EQ(descriptors_on(dir.path()).size(), 1u);
    std::string cookie = cookie_for(first.id);
    int status = in_child([&] {
        setenv("HTTP_COOKIE", cookie.c_str(), 1);
        setenv("REQUEST_METHOD", "GET", 1);
        // The child inherits the parent's descriptor of the folder and runs three full requests of
        // its own, taking the value from 1 to 4.
        for (int i = 0; i < 3; ++i) {
            if (vyx_session_start(dir.path().c_str()) != 0)
                _exit(1);
            const char *n = vyx_session_get("n");
            vyx_session_set("n",
                            std::to_string(std::atoi(n ? n : "0") + 1).c_str());
            vyx_freeall();
        }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    request(dir.path(), cookie,
            [] { EXPECT_STREQ(vyx_session_get("n"), "4"); });
    EXPECT_EQ(descriptors_on(dir.path()).size(), 1u);
}

TEST_F(Session, AKilledWorkerLeavesTheOldDataAndNoLock)
{
    Answer first = request(dir.path(), "", [] { vyx_session_set("n", "old"); });
    std::string cookie = cookie_for(first.id);
    int status = in_child([&] {
        setenv("HTTP_COOKIE", cookie.c_str(), 1);
        if (vyx_session_start(dir.path().c_str()) == 0) {
            vyx_session_set("n", "new");
            // SIGKILL cannot be caught, so nothing is saved and no cleanup runs. The kernel closes
            // the worker's descriptors, and that releases its lock.
            raise(SIGKILL);
        }
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    vyx_session_wait_ms(0); // the lock must be free at once
    Answer after = request(dir.path(), cookie,
                           [] { EXPECT_STREQ(vyx_session_get("n"), "old"); });
    EXPECT_EQ(after.rc, 0) << vyx_errdetail();
    EXPECT_EQ(after.head, "");
}

TEST_F(Session, AForkedChildNeverSavesItsParentsSession)
{
    Answer first = request(dir.path(), "", [] { vyx_session_set("n", "1"); });
    request(dir.path(), cookie_for(first.id), [&] {
        vyx_session_set("n", "parent");
        // The child has a copy of the open session and shares the parent's lock. in_child() waits
        // for it, so its vyx_freeall() is over before the parent's own one saves "parent".
        in_child([] {
            vyx_session_set("n", "child");
            vyx_freeall();
        });
    });
    request(dir.path(), cookie_for(first.id),
            [] { EXPECT_STREQ(vyx_session_get("n"), "parent"); });
}

// ---- the file format -------------------------------------------------------

TEST(SessionFile, ReadsOnlyWholeWellFormedFiles)
{
    // After the header with format number and creation time, a pair is a line with the lengths of
    // name and value, then both run together, then a line feed: "1 2\nabc\n" is the name "a" with
    // the value "bc".
    const struct {
        std::string text;
        int rc;
        int pairs;
    } cases[] = {
        {"vyxsession 1 5\n", 0, 0},
        {"vyxsession 1 5\n1 2\nabc\n", 0, 1},
        {"vyxsession 1 5\n1 2\nabc\n0 0\n\n", 0, 2},
        {"", -1, 0},
        {"vyxsession 2 5\n", -1, 0},            // another format
        {"vyxsession 1 \n", -1, 0},             // no time
        {"vyxsession 1 5", -1, 0},              // cut in the header
        {"vyxsession 1 5\n1 2\nab", -1, 1 - 1}, // cut in a value
        {"vyxsession 1 5\n1 2\nabcX", -1, 0},   // no line feed after it
        {"vyxsession 1 5\n1 2", -1, 0},         // cut in the lengths
        {"vyxsession 1 5\n1 -2\nabc\n", -1, 0}, // a sign
        {"vyxsession 1 5\n+1 2\nabc\n", -1, 0},
        {"vyxsession 1 5\n1  2\nabc\n", -1, 0},                 // two blanks
        {"vyxsession 1 5\n9999999 0\n", -1, 0},                 // seven digits
        {"vyxsession 1 5\n65537 0\n", -1, 0},                   // past the cap
        {"vyxsession 1 5\n1 0\na\n1 0\na\n", -1, 1},            // a name twice
        {std::string("vyxsession 1 5\n1 1\na\0\n", 23), -1, 0}, // a NUL
        {"vyxsession 1 99999999999999999999\n", -1, 0}, // time overflows
    };
    for (const auto &c : cases) {
        vyxlist *l = vyx_newlist();
        l->maxcount = 0;
        long long created = 0;
        std::size_t bytes = 0;
        EXPECT_EQ(vyx_session_parse(c.text.data(), c.text.size(), l, &created,
                                    &bytes),
                  c.rc)
            << c.text;
        // The pairs are compared for accepted files only. A refused one may have left pairs in the
        // list, so it is cleared in both cases.
        if (c.rc == 0) {
            EXPECT_EQ(l->count, c.pairs) << c.text;
        }
        vyx_session_clear(l);
        std::free(l);
    }
}

TEST(SessionFile, AnythingWrittenReadsBackAndEveryCutIsRefused)
{
    // A fixed seed gives the same rounds on each run with the same C library, so a failure can be
    // repeated.
    std::srand(7);
    for (int round = 0; round < 40; ++round) {
        vyxlist *l = vyx_newlist();
        l->maxcount = 0;
        std::vector<std::pair<std::string, std::string>> model;
        int pairs = std::rand() % 6;
        for (int i = 0; i < pairs; ++i) {
            // Numbered names cannot repeat, which matters because a file with a name twice is
            // refused. Values have 0 to 19 bytes, each from 1 to 255, and so include line feeds,
            // blanks and digits.
            std::string n = cat("n", std::to_string(i)), v;
            for (int k = std::rand() % 20; k > 0; --k)
                v += static_cast<char>(1 + std::rand() % 255);
            vyx_session_put(l, n.data(), n.size(), v.data(), v.size());
            model.emplace_back(n, v);
        }
        std::size_t n;
        char *text = vyx_session_format(l, 1700000000, &n);
        // The list is emptied and used again for reading, so what is compared below can only have
        // come from text.
        vyx_session_clear(l);
        long long created;
        std::size_t bytes;
        ASSERT_EQ(vyx_session_parse(text, n, l, &created, &bytes), 0);
        EXPECT_EQ(created, 1700000000);
        ASSERT_EQ(l->count, static_cast<int>(model.size()));
        // Walks list and model side by side, so the pairs must also come back in the order they
        // were written.
        vyxnode *m = l->head;
        for (const auto &[name, value] : model) {
            EXPECT_EQ(m->name, name);
            EXPECT_EQ(static_cast<const char *>(m->value), value);
            m = m->next;
        }
        vyx_session_clear(l);
        // Every proper prefix but the bare header is refused (a file cut
        // just after a pair's line feed is whole, so only those may pass).
        for (std::size_t cut = 0; cut < n; ++cut) {
            // A buffer of its own for each prefix lets a memory checker see a read past the cut,
            // which inside text would go unnoticed.
            std::vector<char> part(text, text + cut); // exactly cut bytes
            int rc = vyx_session_parse(part.data(), cut, l, &created, &bytes);
            if (rc == 0) {
                EXPECT_EQ(text[cut - 1], '\n');
            }
            // Needed after accepted and refused prefixes alike: pairs left over would make the
            // next prefix look as if it repeated their names.
            vyx_session_clear(l);
        }
        std::free(text);
        std::free(l);
    }
}

} // namespace
