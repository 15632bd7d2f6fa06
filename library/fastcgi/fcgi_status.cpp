// The status page: the pool's figures, answered by the library for the path
// VYX_STATUS names, as JSON or, for ?openmetrics, the OpenMetrics text. The
// request never reaches the program. A family with a unit ends in it
// (vyx_start_time_seconds): scrapers refuse the whole page otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fastcgi/fcgi.h"

using namespace fcgi;

// The request's whole path, SCRIPT_NAME then PATH_INFO, must be the status
// path itself: a server that splits /vyx-status/x into SCRIPT_NAME
// /vyx-status and PATH_INFO /x passes such paths to the program's location,
// past the exact location that keeps the figures private.
bool fcgi::is_status_request(const char *status_path) noexcept
{
    if (!*status_path)
        return false;
    const char *name = std::getenv("SCRIPT_NAME");
    const char *info = std::getenv("PATH_INFO");
    name = name ? name : "";
    info = info ? info : "";
    std::size_t nl = std::strlen(name);
    return std::strncmp(status_path, name, nl) == 0 &&
           std::strcmp(status_path + nl, info) == 0;
}

void fcgi::answer_status(const Pool &pool) noexcept
{
    const char *q = std::getenv("QUERY_STRING");
    bool om = q && std::strcmp(q, "openmetrics") == 0;
    long active = count_active(pool), all = count_workers(pool);
    long idle = all - active;
    if (om) {
        std::printf(
            "Content-Type: application/openmetrics-text; "
            "version=1.0.0; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n\r\n");
        std::printf(
            "# TYPE vyx_start_time_seconds gauge\n"
            "# UNIT vyx_start_time_seconds seconds\n"
            "vyx_start_time_seconds %ld\n",
            pool.start_time);
        std::printf("# TYPE vyx_accepted counter\nvyx_accepted_total %ld\n",
                    pool.accepted.load());
        std::printf("# TYPE vyx_active gauge\nvyx_active %ld\n", active);
        std::printf("# TYPE vyx_idle gauge\nvyx_idle %ld\n", idle);
        std::printf("# TYPE vyx_max_active gauge\nvyx_max_active %ld\n",
                    pool.max_active.load());
        std::printf("# TYPE vyx_replaced counter\nvyx_replaced_total %ld\n",
                    pool.replaced.load());
        std::printf("# TYPE vyx_timed_out counter\nvyx_timed_out_total %ld\n",
                    pool.timed_out.load());
        std::printf("# EOF\n");
        return;
    }
    std::printf(
        "Content-Type: application/json\r\nCache-Control: no-store"
        "\r\n\r\n");
    std::printf(
        "{\"start_time\": %ld, \"accepted\": %ld, \"active\": %ld, "
        "\"idle\": %ld, \"max_active\": %ld, \"replaced\": %ld, "
        "\"timed_out\": %ld}\n",
        pool.start_time, pool.accepted.load(), active, idle,
        pool.max_active.load(), pool.replaced.load(), pool.timed_out.load());
}
