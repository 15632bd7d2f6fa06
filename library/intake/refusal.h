// The details of vyx_init()'s refusals (refusal.cpp), for request.cpp.
#ifndef VYX_REFUSAL_H
#define VYX_REFUSAL_H

// Each sets the detail of the code just set.

// CONTENT_TYPE refused with code 12: the setting that would read it, or
// what its boundary lacks.
void vyx_refuse_type() noexcept;

// REQUEST_METHOD refused with code 4: the methods read and the setting for
// the others.
void vyx_refuse_method(const char *method) noexcept;

// Code 13 while reading the form: the parser's detail (or the list's
// limit) and the setting behind that limit.
void vyx_name_the_count() noexcept;

#endif
