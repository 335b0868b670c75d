// A test whose network service is the stand-in of tests/support, bound through the
// program's own client, with the log captured; the binding is released at the end and
// every object of the service must be gone.
#pragma once

#include "bandwarden/logger.h"
#include "bandwarden/service_client.h"

#include "bw_test_util.h"
#include "support/brisant_service.h"

#include <gtest/gtest.h>

namespace bwtest {

class BoundService : public ::testing::Test {
protected:
    brisant_service service;

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!g_pLogger)
            start_logger("aperture");
        enable_log_capture();
        winplat::ext_test::trace_clear();
        service.set_present(true);
        ASSERT_GE(InitTallyerHelper(), 0);
    }
    void TearDown() override {
        DeInitTallyerHelper_internal();
        EXPECT_EQ(brisant_service::live_objects(), 0);
        CoUninitialize();
    }
};

} // namespace bwtest
