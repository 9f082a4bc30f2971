#pragma once
// The antenna pattern model's whole interface in one include, for the tests and benchmarks.
// The window includes only the headers of the parts that it uses.

#include "model/attenuation.h"
#include "model/cache_file.h"
#include "model/enumeration.h"
#include "model/generation.h"
#include "model/half.h"
#include "model/library.h"
#include "model/memory_limits.h"
#include "model/pattern.h"
#include "model/pattern_table.h"
#include "model/search.h"
#include "model/threads.h"
