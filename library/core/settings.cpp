// The vyx_def_ settings, each at its default (the list is VYX_SETTINGS).
#include "core/internal.h"

#define VYX_DEFINE_SETTING(type, name, value) type vyx_def_##name = value;
VYX_SETTINGS(VYX_DEFINE_SETTING)
#undef VYX_DEFINE_SETTING
