// The fixture the list, index and lookup tests share: lists built from
// "a=1 b=2" texts, the cursor placed by number, and the list read back as
// text. Every test that changes a list checks the whole structure with
// EXPECT_SOUND afterwards.
#ifndef VYX_TESTS_LIST_SUPPORT_H
#define VYX_TESTS_LIST_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "list_check.h"
#include "support.h"

#define EXPECT_SOUND(l) EXPECT_EQ(vyxtest::check_list(l), "")

namespace vyxtest {

class ListTest : public FreshLibrary {
protected:
    struct ListDeleter {
        void operator()(vyxlist *l) const
        {
            vyx_freedata(l);
            std::free(l);
        }
    };
    using ListPtr = std::unique_ptr<vyxlist, ListDeleter>;

    // "n<i>"; formatted by hand because g++ 12 warns falsely on "n" + string.
    static std::string numbered(int i)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "n%d", i);
        return buf;
    }

    static const char *text(const void *v)
    {
        return static_cast<const char *>(v);
    }

    // "a=1 *b=2 c=3": the pairs in list order, the current one starred.
    static std::string describe(const vyxlist *l)
    {
        std::string s;
        for (const vyxnode *np = l->head; np; np = np->next) {
            if (!s.empty())
                s += ' ';
            if (np == l->cur)
                s += '*';
            s += np->name;
            s += '=';
            s += np->value ? text(np->value) : "";
        }
        return s;
    }

    // "1 3 2": the values along a duplicate chain.
    static std::string chain(const vyxnode *np)
    {
        std::string s;
        for (; np; np = np->dupe) {
            if (!s.empty())
                s += ' ';
            s += text(np->value);
        }
        return s;
    }

    static std::string joined(void **values, int count)
    {
        std::string s;
        for (int i = 0; i < count; ++i) {
            if (i)
                s += ' ';
            s += text(values[i]);
        }
        return s;
    }

    // Names and values must outlive the lists that point at them.
    const char *keep(std::string s)
    {
        return texts_.emplace_back(std::move(s)).c_str();
    }

    // Appends "a=1 b=2" pair by pair.
    void append(vyxlist *l, const std::string &pairs)
    {
        std::istringstream in(pairs);
        std::string pair;
        while (in >> pair) {
            auto eq = pair.find('=');
            ASSERT_EQ(vyx_insertnode(l, keep(pair.substr(0, eq)),
                                     const_cast<char *>(
                                         keep(pair.substr(eq + 1))),
                                     0),
                      0)
                << pair;
        }
    }

    ListPtr list(const std::string &pairs = "", int h_control = 0)
    {
        ListPtr l(vyx_newlist());
        l->hash.h_control = h_control;
        append(l.get(), pairs);
        return l;
    }

    // Names "n0" ... appended until count reaches n.
    void append_distinct(vyxlist *l, int n)
    {
        while (l->count < n) {
            const char *s = keep(numbered(l->count));
            ASSERT_EQ(vyx_insertnode(l, s, const_cast<char *>(s), 0), 0);
        }
    }

    int insert(vyxlist *l, const char *name, const char *value, int where = 0)
    {
        return vyx_insertnode(l, name, const_cast<char *>(value), where);
    }

    // Moves the cursor: k >= 0 the k-th node, -1 walked off the front,
    // -2 walked off the back.
    static void place_cursor(vyxlist *l, int k)
    {
        if (k == -1) {
            vyx_firstnode(l);
            vyx_prevnode(l);
        } else if (k == -2) {
            vyx_lastnode(l);
            vyx_nextnode(l);
        } else {
            vyx_firstnode(l);
            while (k-- > 0)
                vyx_nextnode(l);
        }
    }

private:
    std::deque<std::string> texts_;
};

} // namespace vyxtest

#endif
