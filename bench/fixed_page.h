/* The page both programs of the FastCGI floor comparison answer to every
 * request: fixed_page.c through the library, fcgi_floor.c without it. Its
 * head is what vyx_content_header("text/html") writes, so that the two
 * answers are the same bytes (bench/fastcgi.sh checks that they are). */
#ifndef VYX_BENCH_FIXED_PAGE_H
#define VYX_BENCH_FIXED_PAGE_H

#define FIXED_PAGE_HEAD "Content-type: text/html\n\n"
#define FIXED_PAGE_BODY                                                        \
    "<!DOCTYPE html>\n<html><head><title>Fixed</title></head>\n"               \
    "<body><p>The same page for every request, so that what is measured "      \
    "is the way it travels.</p></body></html>\n"

#endif
