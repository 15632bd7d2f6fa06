// Plain-text dumps of the captured environment, of lists, of their hash
// buckets and of their hash statistics, for a program's own debugging. The
// formats are fixed: tools and people diff them.
#include <cstdio>
#include <cstring>

#include "core/internal.h"

namespace {

// Every value starts in this column, after a label of two blanks, the name
// and a colon.
constexpr int value_column = 22;

} // namespace

static const char *text_value(const vyxnode *np) noexcept
{
    // Insertion accepts a null value; it dumps as "(null)".
    return printable(static_cast<const char *>(np->value));
}

void vyx_dump(FILE *fw)
{
    std::fputs("Environment:\n", fw);
    vyx_dumpenv(fw);
    std::fputs("Form data:\n", fw);
    vyx_dumpform(fw);
    std::fputs("Hash stats:\n", fw);
    if (!vyx_Formdata) {
        set_error(Err::NotInit);
        return;
    }
    vyx_dumphstats(vyx_Formdata, fw);
}

void vyx_dumpenv(FILE *fw)
{
    if (!vyx_Env) {
        set_error(Err::NotInit);
        return;
    }
    for (const CgiVariable &var : cgi_table) {
        // The blank before CONTENT_TYPE's colon is part of its label as the
        // format fixes it.
        const char *colon = std::strcmp(var.name, "CONTENT_TYPE") == 0 ? " :"
                                                                       : ":";
        int label = 2 + static_cast<int>(std::strlen(var.name) +
                                         std::strlen(colon));
        const char *v = vyx_Env->*var.field;
        // Capture never leaves a field null, but a program may write one.
        std::fprintf(fw, "  %s%s%*s%s\n", var.name, colon,
                     value_column - 1 - label, "", v && *v ? v : "NULL");
    }
}

void vyx_dumpform(FILE *fw)
{
    if (!vyx_Formdata) {
        set_error(Err::NotInit);
        return;
    }
    vyx_dumpdata(vyx_Formdata, fw);
}

void vyx_dumpdata(const vyxlist *cdata, FILE *fw)
{
    VYX_ASSERT(cdata != nullptr);
    for (const vyxnode *np = cdata->head; np; np = np->next)
        std::fprintf(fw, "  %s: %s\n", printable(np->name), text_value(np));
}

void vyx_dumprawdata(const vyxlist *cdata, FILE *fw)
{
    VYX_ASSERT(cdata != nullptr);
    for (const vyxnode *np = cdata->head; np; np = np->next)
        std::fprintf(fw, "  %s: %p\n", printable(np->name), np->value);
}

void vyx_dumphstats(const vyxlist *cdata, FILE *fw)
{
    VYX_ASSERT(cdata != nullptr);
    const auto &h = cdata->hash;
    std::fprintf(fw,
                 "  h_control:    %d\n"
                 "  h_count:      %d\n"
                 "  h_collisions: %d\n"
                 "  h_used:       %d\n"
                 "  h_resize:     %d\n"
                 "  h_size:       %d\n"
                 "  h_table:      %s\n",
                 h.h_control, h.h_count, h.h_collisions, h.h_used, h.h_resize,
                 h.h_size, h.h_table ? "allocated" : "not allocated");
}

// Each non-empty bucket in order, its entries along the bucket chain, each
// followed by the further nodes of its name.
static void dump_buckets(const vyxlist *cdata, FILE *fw, bool raw) noexcept
{
    VYX_ASSERT(cdata != nullptr);
    const auto &h = cdata->hash;
    if (!h.h_table || h.h_size <= 0)
        return;
    for (int i = 0; i < h.h_size; ++i) {
        const vyxnode *entry = h.h_table[i];
        if (!entry)
            continue;
        std::fprintf(fw, "hash %d:\n", i);
        for (; entry; entry = entry->bucket) {
            if (raw)
                std::fprintf(fw, "  n/v: \"%s\", %p\n", printable(entry->name),
                             entry->value);
            else
                std::fprintf(fw, "  n/v: \"%s\", \"%s\"\n",
                             printable(entry->name), text_value(entry));
            for (const vyxnode *d = entry->dupe; d; d = d->dupe) {
                if (raw)
                    std::fprintf(fw, "    dupe: \"%s\", %p\n",
                                 printable(d->name), d->value);
                else
                    std::fprintf(fw, "    dupe: \"%s\", \"%s\"\n",
                                 printable(d->name), text_value(d));
            }
        }
    }
}

void vyx_dumphash(const vyxlist *cdata, FILE *fw)
{
    dump_buckets(cdata, fw, false);
}

void vyx_dumprawhash(const vyxlist *cdata, FILE *fw)
{
    dump_buckets(cdata, fw, true);
}
