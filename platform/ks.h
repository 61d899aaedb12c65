// Every kernel-streaming declaration the driver is written against, in one include.
#pragma once

#include "platform/ks_automation.h"
#include "platform/ks_guids.h"
#include "platform/ks_media.h"
#include "platform/ks_objects.h"
#include "platform/ks_types.h"
#include "platform/ks_video_properties.h"
