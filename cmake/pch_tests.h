// Precompiled for the core's test programs: the core's set and the test
// framework.
#pragma once

#include "pch_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
