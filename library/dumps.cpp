// Plain-text dumps of the captured environment, of lists, of their hash
// buckets and of their hash statistics, for a program's own debugging. The
// formats are fixed: tools and people diff them.
#include <array>
#include <cstdio>
#include <string_view>

#include "internal.h"

namespace {

// Prints library state to a stream the caller supplies, without changing the lists it walks.
// vyx_dump chains the environment, form and statistics sections; those that read vyx_Env or
// vyx_Formdata record Err::NotInit when the global is null, while functions handed a list assert
// that it is there. The environment section is driven by a table checked at compile time. List
// dumps follow the next links from head, and both bucket dumps share one walker that differs only
// in how a value is shown.
struct EnvLine {
    std::string_view label;  // padded so that every value starts in column 22
    // A pointer to member names a field without naming a record, so the table stays constant and
    // is applied to whatever record vyx_Env holds at dump time.
    const char *vyxEnv::*field;
};

// Record order. The blank before CONTENT_TYPE's colon is part of its label
// as the format fixes it.
constexpr std::array<EnvLine, 26> env_lines = {{
    {"  AUTH_TYPE:         ", &vyxEnv::auth_type},
    {"  CONTENT_LENGTH:    ", &vyxEnv::content_length},
    {"  CONTENT_TYPE :     ", &vyxEnv::content_type},
    {"  DOCUMENT_ROOT:     ", &vyxEnv::document_root},
    {"  GATEWAY_INTERFACE: ", &vyxEnv::gateway_interface},
    {"  HTTP_ACCEPT:       ", &vyxEnv::http_accept},
    {"  HTTP_COOKIE:       ", &vyxEnv::http_cookie},
    {"  HTTP_PRAGMA:       ", &vyxEnv::http_pragma},
    {"  HTTP_USER_AGENT:   ", &vyxEnv::http_user_agent},
    {"  PATH_INFO:         ", &vyxEnv::path_info},
    {"  PATH_TRANSLATED:   ", &vyxEnv::path_translated},
    {"  QUERY_STRING:      ", &vyxEnv::query_string},
    {"  REMOTE_ADDR:       ", &vyxEnv::remote_addr},
    {"  REMOTE_HOST:       ", &vyxEnv::remote_host},
    {"  REMOTE_IDENT:      ", &vyxEnv::remote_ident},
    {"  REMOTE_PORT:       ", &vyxEnv::remote_port},
    {"  REMOTE_USER:       ", &vyxEnv::remote_user},
    {"  REQUEST_METHOD:    ", &vyxEnv::request_method},
    {"  REQUEST_URI:       ", &vyxEnv::request_uri},
    {"  SCRIPT_FILENAME:   ", &vyxEnv::script_filename},
    {"  SCRIPT_NAME:       ", &vyxEnv::script_name},
    {"  SERVER_ADMIN:      ", &vyxEnv::server_admin},
    {"  SERVER_NAME:       ", &vyxEnv::server_name},
    {"  SERVER_PORT:       ", &vyxEnv::server_port},
    {"  SERVER_PROTOCOL:   ", &vyxEnv::server_protocol},
    {"  SERVER_SOFTWARE:   ", &vyxEnv::server_software},
}};
// A field added to vyxEnv without a row here, or a row without a field, stops the build.
static_assert(sizeof(vyxEnv) == env_lines.size() * sizeof(const char *),
              "every field of the record is dumped");

constexpr bool labels_aligned()
{
    // For instance, "  AUTH_TYPE:" takes 12 characters and needs 9 blanks to reach 21;
    // GATEWAY_INTERFACE, the longest name, leaves room for just one.
    for (const auto &l : env_lines)
        if (l.label.size() != 21)
            return false;
    return true;
}
static_assert(labels_aligned(), "values start in column 22");

} // namespace

// Reads the value as a terminated string, so it fits only lists whose values are text; the raw
// dumps serve other values.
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
    // vyx_dumphstats asserts its list, so a missing form list has to be caught here. The headings
    // are printed even when their section has no data.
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
    for (const auto &l : env_lines) {
        const char *v = vyx_Env->*l.field;
        // Capture never leaves a field null, but a program may write one.
        std::fwrite(l.label.data(), 1, l.label.size(), fw);
        // An empty value prints as NULL too, so an unset variable and one set to nothing look
        // alike.
        std::fprintf(fw, "%s\n", v && *v ? v : "NULL");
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

// Prints the value's address and never follows it, so values of any type can be dumped.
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
    // The counters are printed as stored, nothing is recomputed. The table is shown as a state,
    // not an address, which would differ between runs.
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
    // A list without an index prints nothing and is not an error.
    if (!h.h_table || h.h_size <= 0)
        return;
    for (int i = 0; i < h.h_size; ++i) {
        const vyxnode *entry = h.h_table[i];
        if (!entry)
            continue;
        std::fprintf(fw, "hash %d:\n", i);
        // The bucket links join entries of different names; further nodes of a name hang off its
        // entry through dupe and are reached only by the inner loop. If bucket 3 chains a, then b,
        // and a has one duplicate, the lines are "hash 3:", a, its dupe, then b.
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
