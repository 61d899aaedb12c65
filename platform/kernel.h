// Every kernel service the driver calls, in one include.
#pragma once

#include "platform/fpu.h"
#include "platform/io.h"
#include "platform/irql.h"
#include "platform/nt_types.h"
#include "platform/pool.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/timers.h"
