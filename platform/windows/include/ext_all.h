// Extensions of the stand-in platform layer beyond its base: services, processes, pipes,
// console, event tracing, windows and messages, sessions, COM and small system queries.
#pragma once

#include "ext_com.h"
#include "ext_console.h"
#include "ext_evntprov.h"
#include "ext_misc.h"
#include "ext_pipe.h"
#include "ext_device.h"
#include "ext_process.h"
#include "ext_winsvc.h"
#include "ext_winuser.h"
#include "ext_wtsapi.h"
